/*
 * Checks how values and JSON-like text become document maps, and what is done with those maps and
 * with faults on the way to MongoDB. Text or a map goes in as a Value and comes back as an
 * optional DocHolder: an empty optional means refused, with the reason in a string, while a holder
 * whose map is null means accepted without a document. DocumentOf is stricter about the kinds it
 * takes and puts the caller's name for the argument before the reason. The stamping tests rely on
 * maps being shared, so a change made through a holder shows in the caller's own map.
 */
#include "pushstats/mongodb/document.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <regex>

#include "pushstats/mongodb/bson.h"
#include "pushstats/mongodb/fault.h"
#include "support/log_capture.h"

namespace pushstats::mongodb {
namespace {

using pushstats::common::DocMap;
using pushstats::common::NewDoc;
using pushstats::common::ObjectId;
using pushstats::common::Value;

// Dereferenced without a check while statics are initialised, so the literal must remain 24 hex
// digits; the 23-digit row below shows that a shorter one spells no id.
const ObjectId kId = *ObjectId::FromHex("5f1e2d3c4b5a69788796a5b4");

// Compares addresses, not contents: an equal copy would fail here.
TEST(ObjToMQ, MapsAreSharedNotCopied) {
  auto mine = NewDoc({{"a", Value(1)}});
  const auto holder = ObjToM(Value(mine));
  ASSERT_TRUE(holder && holder->map);
  EXPECT_EQ(holder->map.get(), mine.get());
}

TEST(ObjToMQ, TextForms) {
  struct Case {
    const char* name;
    const char* text;
    // Matters for text under "_id": with true, 24 hex digits become an ObjectId; with false, the
    // same digits stay text.
    bool isQuery;
    const char* key;  // the key checked; null when the text is refused
    Value want;       // its value, or for a refused text:
    const char* why;  // the reason given
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The number rows pin the boundary at 2^53 = 9007199254740992. An integer up to it becomes a
  // double; 9007199254740993, which a double cannot hold, becomes an int64; past the int64 range
  // the text is refused. Written with a fraction, 9007199254740993.0 is a double again and rounds
  // to 9007199254740992.
  const Case cases[] = {
      {"hex id as query", "{'_id':'5f1e2d3c4b5a69788796a5b4'}", true, "_id", Value(kId), nullptr},
      {"upper-case hex id", "{'_id':'5F1E2D3C4B5A69788796A5B4'}", true, "_id", Value(kId), nullptr},
      {"hex id not a query", "{'_id':'5f1e2d3c4b5a69788796a5b4'}", false, "_id",
       Value("5f1e2d3c4b5a69788796a5b4"), nullptr},
      {"text id that spells none stays text", "{'_id':'nope'}", true, "_id", Value("nope"), nullptr},
      {"23 hex digits stay text", "{'_id':'5f1e2d3c4b5a69788796a5b'}", true, "_id", Value("5f1e2d3c4b5a69788796a5b"), nullptr},
      {"numeric id untouched", "{'_id':5}", true, "_id", Value(5.0), nullptr},
      {"numbers are doubles", "{'age':5}", true, "age", Value(5.0), nullptr},
      {"2^53 is still a double", "{'n':9007199254740992}", true, "n", Value(9007199254740992.0), nullptr},
      {"beyond 2^53 an int64", "{'n':9007199254740993}", true, "n", Value(std::int64_t{9007199254740993}), nullptr},
      {"below -2^53 an int64", "{'n':-9007199254740993}", true, "n", Value(std::int64_t{-9007199254740993}), nullptr},
      {"int64 max", "{'n':9223372036854775807}", true, "n", Value(kMax), nullptr},
      {"int64 min", "{'n':-9223372036854775808}", true, "n", Value(kMin), nullptr},
      {"a fraction stays a double", "{'n':9007199254740993.0}", true, "n", Value(9007199254740992.0), nullptr},
      {"an exponent stays a double", "{'n':1e20}", true, "n", Value(1e20), nullptr},
      {"null is absent", "{'a':null}", true, "a", Value(), nullptr},
      {"arrays are lists", "{'a':[1,'x']}", true, "a", Value(pushstats::common::List{Value(1.0), Value("x")}), nullptr},
      {"booleans", "{'a':true}", true, "a", Value(true), nullptr},
      {"repeated key: the last value", "{'a':1,'a':2}", true, "a", Value(2.0), nullptr},
      {"one past int64 max", "{'n':9223372036854775808}", true, nullptr, {},
       "text holds 9223372036854775808, an integer beyond the 64-bit range"},
      {"one past int64 min", "{'n':[-9223372036854775809]}", true, nullptr, {},
       "text holds -9223372036854775809, an integer beyond the 64-bit range"},
      {"beyond uint64", "{'n':{'$gt':99999999999999999999}}", false, nullptr, {},
       "text holds 99999999999999999999, an integer beyond the 64-bit range"},
      {"apostrophe inside a value", "{'name':'O'Hara'}", true, nullptr, {}, "text is not a JSON object"},
      {"not JSON", "ymd=2025-03-05", true, nullptr, {}, "text is not a JSON object"},
      {"empty text", "", true, nullptr, {}, "text is not a JSON object"},
      {"bare null", "null", true, nullptr, {}, "text is not a JSON object"},
      {"array", "[1,2]", true, nullptr, {}, "text is not a JSON object"},
      {"number", "5", true, nullptr, {}, "text is not a JSON object"},
      {"trailing text", "{'a':1} x", true, nullptr, {}, "text is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts non-empty so that a refusal which leaves the reason unset fails the comparison below.
    std::string why = "stale";
    const std::optional<DocHolder> holder = ObjToMQ(Value(c.text), c.isQuery, &why);
    // An ASSERT leaves the whole test, so the rows after a mismatch do not run; going on would
    // dereference an empty optional or pass a null key.
    ASSERT_EQ(holder.has_value(), c.key != nullptr) << why;
    if (!holder) {
      EXPECT_EQ(why, c.why);
      continue;
    }
    ASSERT_TRUE(holder->map);
    const Value& got = holder->map->at(c.key);
    // The kind is compared apart from the value, so that a 5 of the wrong numeric type fails with
    // the name of the kind received.
    EXPECT_EQ(got.v.index(), c.want.v.index()) << "kind " << pushstats::common::KindName(got);
    EXPECT_EQ(got, c.want);
  }
}

TEST(ObjToMQ, TextKeepsItsKeyOrder) {
  const auto holder = ObjToM(Value("{'c':1,'a':{'z':1,'y':2},'b':3,'a2':4,'c':5}"));
  ASSERT_TRUE(holder && holder->map);
  std::vector<std::string> keys;
  for (const auto& [key, value] : *holder->map) keys.push_back(key);
  // Five pairs leave four keys: the second "c" replaces the value, 1 by 5, but does not move the
  // key to the end.
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "a", "b", "a2"})) << "a repeated key keeps its first place";
  EXPECT_EQ(holder->map->at("c"), Value(5.0));
  EXPECT_EQ(holder->map->at("a").doc()->begin()->first, "z");
}

TEST(ObjToMQ, IdsUnderOperatorsFollowTheSameRule) {
  // ObjToM is given no query flag, yet the ids here are expected to be converted as ObjToMQ does
  // for a query.
  const auto holder = ObjToM(Value(
      "{'_id':{'$in':['5f1e2d3c4b5a69788796a5b4','zzz',5],'$gt':'5F1E2D3C4B5A69788796A5B4','$lt':'x',"
      "'$not':{'$eq':'5f1e2d3c4b5a69788796a5b4'},'$exists':true},'other':'5f1e2d3c4b5a69788796a5b4'}"));
  ASSERT_TRUE(holder && holder->map);
  // A plain pointer into a map that the holder keeps alive, so the holder must outlive it.
  const DocMap* ops = holder->map->at("_id").doc();
  ASSERT_NE(ops, nullptr);
  // List elements are judged one by one: the first becomes an id, "zzz" stays text and 5 becomes a
  // double.
  EXPECT_EQ(ops->at("$in"), Value(pushstats::common::List{Value(kId), Value("zzz"), Value(5.0)}));
  EXPECT_EQ(ops->at("$gt"), Value(kId));
  EXPECT_EQ(ops->at("$lt"), Value("x")) << "text that spells no id is no all-zero id";
  // The rule reaches through nested operators, here _id, then $not, then $eq.
  EXPECT_EQ(ops->at("$not").doc()->at("$eq"), Value(kId));
  EXPECT_EQ(ops->at("$exists"), Value(true));
  EXPECT_EQ(holder->map->at("other"), Value("5f1e2d3c4b5a69788796a5b4")) << "only under _id";
}

TEST(ObjToMQ, OtherKindsHoldNone) {
  // Success with a null map: a caller has to test the map as well as the optional before using it.
  for (const Value& v : {Value(), Value(5), Value(pushstats::common::Null{}), Value(pushstats::common::List{})}) {
    const auto holder = ObjToM(v);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->map, nullptr);
  }
}

TEST(ObjToMQ, NestingBeyondTheLimitIsRefused) {
  // Builds balanced empty lists: nested(2) gives "[[]]".
  const auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
  };
  std::string why;
  // The object is the first level, the outermost list the second.
  EXPECT_TRUE(ObjToM(Value("{'a':" + nested(kMaxDepth - 1) + "}"), &why)) << why;
  // The object plus kMaxDepth lists is one level too many.
  EXPECT_FALSE(ObjToM(Value("{'a':" + nested(kMaxDepth) + "}"), &why));
  // The limit is spelled out in the expected text, so changing kMaxDepth means changing this line
  // too.
  EXPECT_EQ(why, "text nests deeper than 128 levels");
}

TEST(DocumentOf, RefusesWhatIsNoDocumentNamingIt) {
  struct Case {
    const char* name;
    Value v;
    const char* why;  // null: accepted
  };
  // An absent value is accepted whereas an explicit Null is refused. For bad text the reason is
  // the one ObjToMQ gives with "filter " in front.
  const Case cases[] = {
      {"map", Value(NewDoc({{"a", Value(1)}})), nullptr},
      {"text", Value("{'a':1}"), nullptr},
      {"absent", Value(), nullptr},
      {"int32", Value(5), "filter is int32, not a document"},
      {"list", Value(pushstats::common::List{}), "filter is list, not a document"},
      {"null", Value(pushstats::common::Null{}), "filter is null, not a document"},
      {"reference to no map", Value(pushstats::common::DocMapPtr()), "filter is a document reference that holds no document"},
      {"malformed text", Value("{'a'"), "filter text is not a JSON object"},
      {"number out of range", Value("{'a':-99999999999999999999}"),
       "filter text holds -99999999999999999999, an integer beyond the 64-bit range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const std::optional<DocHolder> holder = DocumentOf(c.v, "filter", true, &why);
    EXPECT_EQ(holder.has_value(), c.why == nullptr);
    if (c.why) {
      EXPECT_EQ(why, c.why);
    }
  }
}

TEST(Catch, LogsTheFaultThenItsFrames) {
  std::string text;
  const std::string log = testing_support::Logged([&] {
    try {
      throw Fault("update holds no document to stamp");
    } catch (...) {
      // The exception has to be taken inside the handler; outside it std::current_exception()
      // returns null, the case checked at the end of this test.
      text = Catch(std::current_exception());
    }
  });
  EXPECT_EQ(text, "update holds no document to stamp");
  // The newline belongs to the match: the message must end its line, with the frames after it.
  EXPECT_TRUE(log.find("update holds no document to stamp\n") != std::string::npos) << log;
#ifdef __GNUC__
#ifndef __clang__
  // A build with debug information names this very file among the frames.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(document_test\.cpp,\d+\n)"))) << log;
#endif
#endif
  EXPECT_EQ(Catch(nullptr), "");
}

TEST(AutoUpdateTime, StampsOnlyTheUserCollection) {
  // "users" and "User" show that the name must match in full and in case.
  for (const char* coll : {"user", "users", "User"}) {
    SCOPED_TRACE(coll);
    // Kept in a variable of its own so that the test can look at the map without going through the
    // holder.
    auto set = NewDoc({{"a", Value(1)}});
    DocHolder ue{NewDoc({{"$set", Value(set)}})};
    // Read before the call, so the stamp cannot be smaller even if the second changes in between.
    const std::int64_t before = std::time(nullptr);
    autoUpdateTime("kelp", coll, ue);
    // Wrapped in a string_view because comparing a const char* with a literal would compare
    // pointers.
    if (std::string_view(coll) == "user") {
      // The caller's own "$set" map gains the stamp, as a 64-bit integer.
      const auto* stamp = set->at("auto_updatetime").get<std::int64_t>();
      // Null would mean that the stamp was stored as another kind, such as a 32-bit integer.
      ASSERT_NE(stamp, nullptr);
      EXPECT_GE(*stamp, before);
      EXPECT_EQ(ue.map->at("$set").doc(), set.get());
    } else {
      EXPECT_FALSE(set->contains("auto_updatetime"));
    }
  }
}

TEST(AutoUpdateTime, AddsSetWhenMissingAndAcceptsText) {
  DocHolder noSet{NewDoc({{"$inc", Value(NewDoc({{"n", Value(1)}}))}})};
  autoUpdateTime("kelp", "user", noSet);
  const DocMap* set = noSet.map->at("$set").doc();
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->size(), 1u);
  EXPECT_TRUE(set->contains("auto_updatetime"));

  DocHolder textSet{NewDoc({{"$set", Value("{'a':1}")}})};
  autoUpdateTime("kelp", "user", textSet);
  // Text has been replaced by a parsed map inside the update; had it stayed text there would be no
  // map to add the stamp to.
  const DocMap* parsed = textSet.map->at("$set").doc();
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->at("a"), Value(1.0));
  EXPECT_TRUE(parsed->contains("auto_updatetime"));

  // A holder without a map, as ObjToM returns for a number, has nowhere to put the stamp, so the
  // call throws.
  DocHolder none;
  EXPECT_THROW(autoUpdateTime("kelp", "user", none), Fault);
}

// Text is passed through without a check that it spells an id, and a kind that is neither id nor
// text gives an empty string instead of an error.
TEST(BsonIdToSId, ByKind) {
  EXPECT_EQ(BsonIdToSId(Value(kId)), "5f1e2d3c4b5a69788796a5b4");
  EXPECT_EQ(BsonIdToSId(Value("any text")), "any text");
  EXPECT_EQ(BsonIdToSId(Value(42)), "");
  EXPECT_EQ(BsonIdToSId(Value()), "");
}

}  // namespace
}  // namespace pushstats::mongodb
