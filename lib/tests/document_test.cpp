/*
 * Checks how a caller's Value becomes a document map for MongoDB, and what is reported when it
 * cannot. ObjToM and ObjToMQ take a map as it is or parse JSON-like text that may use single
 * quotes, and hand back a DocHolder. DocumentOf does the same but refuses other kinds and names
 * its argument in the error, while autoUpdateTime stamps a holder that is already filled. Refusals
 * arrive as a kInvalidArgument status, not as an exception, and many messages are compared word
 * for word, so new wording in the library has to be matched here.
 */
#include "pushstats/mongodb/document.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <regex>
#include <stdexcept>

#include "pushstats/mongodb/bson.h"
#include "pushstats/mongodb/fault.h"
#include "support/log_capture.h"

namespace pushstats::mongodb {
namespace {

using pushstats::common::DocMap;
using pushstats::common::NewDoc;
using pushstats::common::ObjectId;
using pushstats::common::Value;

// The optional is dereferenced unchecked, which holds because the literal has exactly 24 hex
// digits.
const ObjectId kId = *ObjectId::FromHex("5f1e2d3c4b5a69788796a5b4");

TEST(ObjToMQ, MapsAreSharedNotCopied) {
  auto mine = NewDoc({{"a", Value(1)}});
  const auto holder = ObjToM(Value(mine));
  ASSERT_TRUE(holder.ok() && holder->map);
  // The pointers are compared, not the contents: a change made through the holder would show in
  // the caller's map. That is why autoUpdateTime has to copy before it stamps.
  EXPECT_EQ(holder->map.get(), mine.get());
}

TEST(ObjToMQ, TextForms) {
  // One row serves both outcomes: a null key marks text that must be refused, and then why holds
  // the full message and want is ignored.
  struct Case {
    const char* name;
    const char* text;
    bool isQuery;
    const char* key;  // the key checked; null when the text is refused
    Value want;       // its value, or for a refused text:
    const char* why;  // the reason given
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Integers in text become doubles as long as a double holds them exactly. 9007199254740992
  // (2^53) is a double, and 9007199254740993 becomes an int64 because a double would round it to
  // the former. Written with ".0" it is a double again and does round. Integers beyond int64 are
  // refused instead of losing digits. Byte positions in messages count from 1 in the caller's own
  // text: in {'name':'O'Hara'} the second apostrophe, byte 11, closes the text, so parsing stops
  // at the H, byte 12.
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
      {"an escaped apostrophe", "{'s':'it\\'s'}", true, "s", Value("it's"), nullptr},
      {"a double quote inside single quotes", "{'s':'say \"hi\"'}", true, "s", Value("say \"hi\""), nullptr},
      {"an apostrophe inside double quotes", "{\"s\":\"O'Hara\"}", true, "s", Value("O'Hara"), nullptr},
      {"typed int32", "{'n':{'$numberInt':'-7'}}", true, "n", Value(std::int32_t{-7}), nullptr},
      {"typed int64", "{'n':{'$numberLong':'7'}}", true, "n", Value(std::int64_t{7}), nullptr},
      {"typed ObjectId anywhere", "{'ref':{'$oid':'5F1E2D3C4B5A69788796A5B4'}}", false, "ref", Value(kId), nullptr},
      {"typed int32 beyond its range", "{'n':{'$numberInt':'2147483648'}}", true, nullptr, {},
       "text holds a {\"$numberInt\": ...} that is not one key holding a 32-bit integer in decimal text"},
      {"typed form with more keys", "{'n':{'$numberLong':'1','x':1}}", true, nullptr, {},
       "text holds a {\"$numberLong\": ...} that is not one key holding a 64-bit integer in decimal text"},
      {"typed form alone", "{'$oid':'5f1e2d3c4b5a69788796a5b4'}", true, nullptr, {},
       "text is a single typed value, not a document"},
      {"an unescaped apostrophe ends the text", "{'name':'O'Hara'}", true, nullptr, {},
       "text stops parsing at byte 12 ({'name':'O'H): syntax error while parsing object - invalid literal; "
       "expected '}'"},
      {"a number beyond doubles", "{'n':1e400}", true, nullptr, {},
       "text stops parsing at byte 10 ({'n':1e400): number overflow parsing '1e400'"},
      {"not JSON", "ymd=2025-03-05", true, nullptr, {},
       "text stops parsing at byte 1 (y): syntax error while parsing value - invalid literal"},
      {"empty text", "", true, nullptr, {},
       "text stops parsing at byte 1 (): syntax error while parsing value - unexpected end of input; expected '[', "
       "'{', or a literal"},
      {"bare null", "null", true, nullptr, {}, "text is JSON but not an object"},
      {"array", "[1,2]", true, nullptr, {}, "text is JSON but not an object"},
      {"number", "5", true, nullptr, {}, "text is JSON but not an object"},
      {"trailing text", "{'a':1} x", true, nullptr, {},
       "text stops parsing at byte 9 ({'a':1} x): syntax error while parsing value - invalid literal; "
       "expected end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const common::StatusOr<DocHolder> holder = ObjToMQ(Value(c.text), c.isQuery);
    // This has to be an ASSERT: the lines below read either the map or the error message, and each
    // exists in just one of the two outcomes.
    ASSERT_EQ(holder.ok(), c.key != nullptr) << holder.status().ToString();
    if (!holder.ok()) {
      EXPECT_TRUE(holder.status().Is(common::LibraryCode::kInvalidArgument));
      EXPECT_EQ(holder.status().message(), c.why);
      continue;
    }
    ASSERT_TRUE(holder->map);
    const Value& got = holder->map->at(c.key);
    // The kind is checked by itself because the rows turn on it: 5 in text must arrive as a
    // double, and {'$numberInt':'-7'} as an int32.
    EXPECT_EQ(got.v.index(), c.want.v.index()) << "kind " << pushstats::common::KindName(got);
    EXPECT_EQ(got, c.want);
  }
}

// A NUL byte would end the parser's input: text after a complete document is not dropped.
TEST(ObjToMQ, ANulByteIsRefusedWherever) {
  // The lengths are spelled out because a string made from a bare literal would end at the first
  // NUL. The first text is 7 + 1 + 7 = 15 bytes, and its first 7 are a complete document, so a
  // parser that stops at the NUL would report success. The others put the NUL between two keys and
  // inside a string.
  for (const std::string& text : {std::string("{\"a\":1}\0{\"b\":2}", 15), std::string("{\"a\":1,\0\"b\":2}", 14),
                                  std::string("{\"a\":\"x\0y\"}", 11)}) {
    const common::StatusOr<DocHolder> holder = ObjToMQ(Value(text), true);
    ASSERT_FALSE(holder.ok());
    EXPECT_TRUE(holder.status().Is(common::LibraryCode::kInvalidArgument));
    EXPECT_NE(holder.status().message().find("NUL byte"), std::string::npos) << holder.status().message();
  }
}

// Typed forms other than $numberInt, $numberLong and $oid would be read as plain maps that
// compare with nothing; a map that opens with one is refused, at any depth. $regex stays
// the query operator it is.
TEST(ObjToMQ, OtherTypedFormsAreRefusedAtAnyDepth) {
  const char* const refused[] = {"$date",   "$numberDouble", "$numberDecimal", "$regularExpression", "$binary",
                                 "$uuid",   "$timestamp",    "$minKey",        "$maxKey",            "$symbol",
                                 "$code",   "$dbPointer",    "$undefined"};
  // Where the form stands: in a field condition, in a list under an operator, at the top.
  const char* const places[] = {"{'t':{'$gte':%}}", "{'$or':[{'a':1},{'t':{'$in':[1,%]}}]}", "%"};
  for (const char* key : refused) {
    for (const char* place : places) {
      std::string text = place;
      // With "$date" in the first place this yields
      // {'t':{'$gte':{'$date':'2023-01-01T00:00:00Z','x':1}}}. The extra key x shows that the
      // opening key is enough for the refusal, even if the map does not have the exact shape of a
      // typed form.
      text.replace(text.find('%'), 1, std::string("{'") + key + "':'2023-01-01T00:00:00Z','x':1}");
      SCOPED_TRACE(text);
      const auto sent = ObjToMQ(Value(text), true);
      EXPECT_FALSE(sent.ok());
      EXPECT_EQ(sent.status().message(), std::string("text holds {\"") + key +
                         "\": ...}, a typed form that text does not read: text reads only $numberInt, $numberLong "
                         "and $oid; pass such a value as a Value or as BSON instead");
    }
  }
  const auto regex = ObjToMQ(Value("{'name':{'$regex':'^a','$options':'i'}}"), true);
  ASSERT_TRUE(regex.ok() && regex->map) << regex.status().ToString();
  // The pointer leads into the map that regex holds, so it is valid only while regex lives.
  const DocMap* condition = regex->map->at("name").doc();
  ASSERT_NE(condition, nullptr);
  EXPECT_EQ(condition->at("$regex"), Value("^a"));
  EXPECT_EQ(condition->at("$options"), Value("i"));
}

TEST(ObjToMQ, TextKeepsItsKeyOrder) {
  // The key c comes twice: its value is the later 5, but its place stays the first. The inner map
  // lists z before y, so a container that sorts its keys would fail at that level too.
  const auto holder = ObjToM(Value("{'c':1,'a':{'z':1,'y':2},'b':3,'a2':4,'c':5}"));
  ASSERT_TRUE(holder && holder->map);
  std::vector<std::string> keys;
  for (const auto& [key, value] : *holder->map) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "a", "b", "a2"})) << "a repeated key keeps its first place";
  EXPECT_EQ(holder->map->at("c"), Value(5.0));
  EXPECT_EQ(holder->map->at("a").doc()->begin()->first, "z");
}

TEST(ObjToMQ, IdsUnderOperatorsFollowTheSameRule) {
  // Under _id the rule goes through operators, lists and nested maps and looks at each text
  // separately. In the $in list the hex text becomes an id, 'zzz' stays text and 5 stays a number.
  // The same hex under "other" is left alone, since there it may be ordinary text.
  const auto holder = ObjToM(Value(
      "{'_id':{'$in':['5f1e2d3c4b5a69788796a5b4','zzz',5],'$gt':'5F1E2D3C4B5A69788796A5B4','$lt':'x',"
      "'$not':{'$eq':'5f1e2d3c4b5a69788796a5b4'},'$exists':true},'other':'5f1e2d3c4b5a69788796a5b4'}"));
  ASSERT_TRUE(holder && holder->map);
  const DocMap* ops = holder->map->at("_id").doc();
  ASSERT_NE(ops, nullptr);
  EXPECT_EQ(ops->at("$in"), Value(pushstats::common::List{Value(kId), Value("zzz"), Value(5.0)}));
  EXPECT_EQ(ops->at("$gt"), Value(kId));
  EXPECT_EQ(ops->at("$lt"), Value("x")) << "text that spells no id is no all-zero id";
  EXPECT_EQ(ops->at("$not").doc()->at("$eq"), Value(kId));
  EXPECT_EQ(ops->at("$exists"), Value(true));
  EXPECT_EQ(holder->map->at("other"), Value("5f1e2d3c4b5a69788796a5b4")) << "only under _id";
}

// The id rule holds at every depth of text: logical operators, $elemMatch, paths that end
// in _id, and the $match stages of a pipeline (a stage is read as a query too).
TEST(ObjToMQ, IdsAtEveryDepth) {
  const std::string hex = "5f1e2d3c4b5a69788796a5b4";
  struct Case {
    const char* name;
    std::string text;
    // For {'$or':[{'a':1},{'_id':...}]} the path is "$or", "1", "_id", where "1" is the index of
    // the second list element.
    std::vector<std::string> path;  // keys and list indexes down to the value
  };
  const Case cases[] = {
      {"$or", "{'$or':[{'a':1},{'_id':'" + hex + "'}]}", {"$or", "1", "_id"}},
      {"$and", "{'$and':[{'_id':{'$ne':'" + hex + "'}}]}", {"$and", "0", "_id", "$ne"}},
      {"$nor", "{'$nor':[{'_id':'" + hex + "'}]}", {"$nor", "0", "_id"}},
      {"$not", "{'_id':{'$not':{'$eq':'" + hex + "'}}}", {"_id", "$not", "$eq"}},
      {"$elemMatch", "{'items':{'$elemMatch':{'_id':'" + hex + "'}}}", {"items", "$elemMatch", "_id"}},
      {"a path ending in _id", "{'items._id':'" + hex + "'}", {"items._id"}},
      {"a $match stage", "{'$match':{'$or':[{'_id':'" + hex + "'}]}}", {"$match", "$or", "0", "_id"}},
      {"a $lookup's pipeline", "{'$lookup':{'from':'x','pipeline':[{'$match':{'_id':'" + hex + "'}}],'as':'y'}}",
       {"$lookup", "pipeline", "0", "$match", "_id"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto holder = ObjToM(Value(c.text));
    ASSERT_TRUE(holder && holder->map);
    // Starts at the root and steps down one level per path entry. It shares the holder's map, so
    // nothing is copied at this point.
    Value at(holder->map);
    for (const std::string& step : c.path) {
      const DocMap* doc = at.doc();
      // A map is entered by key, and anything else is taken to be a list with the step read as its
      // index. The child is first made a value of its own, because it is reached through what at
      // holds, and overwriting at directly could destroy the source in the middle of the
      // assignment.
      Value next = doc ? doc->at(step) : at.get<pushstats::common::List>()->at(std::stoul(step));
      at = std::move(next);
    }
    EXPECT_EQ(at, Value(kId));
  }
  // The counterpart to the table: valid hex under "ref" must stay text even inside $or, and "$ref"
  // under a $group's _id must stay text because it spells no id.
  const auto other = ObjToM(Value("{'$or':[{'ref':'" + hex + "'}],'$group':{'_id':'$ref'}}"));
  ASSERT_TRUE(other && other->map);
  EXPECT_EQ(other->map->at("$or").get<pushstats::common::List>()->at(0).doc()->at("ref"), Value(hex))
      << "only under id keys";
  EXPECT_EQ(other->map->at("$group").doc()->at("_id"), Value("$ref"));
}

// Text documents through the library against libbson's own JSON reader on the same
// document written as JSON: the same BSON, byte for byte. Numbers of text are doubles, so
// the JSON writes them with a point; integers beyond 2^53 and the typed forms are integers
// on both sides.
TEST(ObjToMQ, TextGivesTheBsonOfTheSameJson) {
  struct Case {
    const char* name;
    const char* text;
    bool isQuery;
    const char* json;
  };
  // The json column states the expected kinds outright: 5 in the text is written 5.0, so that
  // libbson reads a double as well, and hex under _id is written as {"$oid": ...} in the row that
  // is read as a query.
  const Case cases[] = {
      {"escaped apostrophe", R"({'s':'it\'s'})", false, R"({"s":"it's"})"},
      {"double quotes inside single quotes", R"({'s':'say "hi" \"twice\"'})", false, R"({"s":"say \"hi\" \"twice\""})"},
      {"apostrophe in JSON", R"({"s":"O'Hara"})", false, R"({"s":"O'Hara"})"},
      {"mixed quotes and escaped keys", R"({'it\'s':"x'y",'b':'x"y'})", false, R"({"it's":"x'y","b":"x\"y"})"},
      {"every JSON escape", R"({'s':'\b\f\n\r\t\/\\\u00e9\ud83d\ude00\u0000end'})", false,
       R"({"s":"\b\f\n\r\t\/\\\u00e9\ud83d\ude00\u0000end"})"},
      {"numbers", "{'n':5,'f':1.5,'e':1e3,'m':-12}", false, R"({"n":5.0,"f":1.5,"e":1000.0,"m":-12.0})"},
      {"beyond 2^53", "{'big':9007199254740993}", false, R"({"big":{"$numberLong":"9007199254740993"}})"},
      {"typed forms", "{'i':{'$numberInt':'1'},'l':{'$numberLong':'-2'},'o':{'$oid':'5f1e2d3c4b5a69788796a5b4'}}",
       false, R"({"i":{"$numberInt":"1"},"l":{"$numberLong":"-2"},"o":{"$oid":"5f1e2d3c4b5a69788796a5b4"}})"},
      {"structure", "{'a':[{'b':null},true,false,'x',[]],'c':{}}", false,
       R"({"a":[{"b":null},true,false,"x",[]],"c":{}})"},
      {"ids in a query", "{'$or':[{'_id':'5f1e2d3c4b5a69788796a5b4'},{'_id':'x'}]}", true,
       R"({"$or":[{"_id":{"$oid":"5f1e2d3c4b5a69788796a5b4"}},{"_id":"x"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto holder = ObjToMQ(Value(c.text), c.isQuery);
    // Both the parse and the conversion are asserted with their status printed, so a failure shows
    // which of the two steps refused the text.
    ASSERT_TRUE(holder.ok() && holder->map) << holder.status().ToString();
    const auto bson = ToBson(*holder->map);
    ASSERT_TRUE(bson.ok()) << bson.status().ToString();
    bson_error_t error;
    // A length of -1 makes libbson take the text up to its terminating NUL. On bad JSON it returns
    // null and fills in error, which is why the pointer is checked before any bytes are read.
    const BsonDocument reference(bson_new_from_json(reinterpret_cast<const std::uint8_t*>(c.json), -1, &error));
    ASSERT_NE(reference.get(), nullptr) << error.message;
    // Equal bytes mean equal key order and equal number types too, which a comparison of DocMaps
    // would not show, as those compare equal in any order.
    EXPECT_EQ(bson->bytes(), reference.bytes());
  }
}

// These kinds give success with a null map, not an error, so ok() alone does not mean that there
// is a document to use. DocumentOf is the stricter way in.
TEST(ObjToMQ, OtherKindsHoldNone) {
  for (const Value& v : {Value(), Value(5), Value(pushstats::common::Null{}), Value(pushstats::common::List{})}) {
    const auto holder = ObjToM(v);
    ASSERT_TRUE(holder.ok());
    EXPECT_EQ(holder->map, nullptr);
  }
}

TEST(ObjToMQ, NestingBeyondTheLimitIsRefused) {
  // Builds balanced empty lists, so nested(3) is [[[]]]. With the limit of 128 that the message
  // names, 127 lists inside the object make exactly 128 levels and pass, and one more list makes
  // 129 and is refused. The message is fixed text, so it has to change along with kMaxDepth.
  const auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
  };
  // The object is the first level, the outermost list the second.
  EXPECT_TRUE(ObjToM(Value("{'a':" + nested(kMaxDepth - 1) + "}")).ok());
  const auto deeper = ObjToM(Value("{'a':" + nested(kMaxDepth) + "}"));
  EXPECT_EQ(deeper.status().message(), "text nests deeper than 128 levels");
}

TEST(DocumentOf, RefusesWhatIsNoDocumentNamingIt) {
  struct Case {
    const char* name;
    Value v;
    const char* why;  // null: accepted
  };
  // An absent value passes, while an explicit null is refused. A reference to no map has a message
  // of its own, since its kind alone would read as a document. For {'a' the text is 4 bytes long
  // and the error is at byte 5, where the input ends.
  const Case cases[] = {
      {"map", Value(NewDoc({{"a", Value(1)}})), nullptr},
      {"text", Value("{'a':1}"), nullptr},
      {"absent", Value(), nullptr},
      {"int32", Value(5), "filter is int32, not a document"},
      {"list", Value(pushstats::common::List{}), "filter is list, not a document"},
      {"null", Value(pushstats::common::Null{}), "filter is null, not a document"},
      {"reference to no map", Value(pushstats::common::DocMapPtr()), "filter is a document reference that holds no document"},
      {"malformed text", Value("{'a'"),
       "filter text stops parsing at byte 5 ({'a'): syntax error while parsing object separator - unexpected end of "
       "input; expected ':'"},
      {"number out of range", Value("{'a':-99999999999999999999}"),
       "filter text holds -99999999999999999999, an integer beyond the 64-bit range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument becomes the first word of each message, so the parser's "text stops
    // parsing" turns into "filter text stops parsing".
    const common::StatusOr<DocHolder> holder = DocumentOf(c.v, "filter", true);
    EXPECT_EQ(holder.ok(), c.why == nullptr);
    if (c.why) {
      EXPECT_TRUE(holder.status().Is(common::LibraryCode::kInvalidArgument));
      EXPECT_EQ(holder.status().message(), c.why);
    }
  }
}

TEST(Catch, LogsTheFaultThenItsFrames) {
  common::Status fault;
  const std::string log = testing_support::Logged([&] {
    try {
      throw std::runtime_error("a fault deep inside");
    } catch (...) {
      // current_exception() gives the exception only while its handler is running, so the call has
      // to be made inside the catch block. The status is kept outside to be checked once the log
      // has been captured.
      fault = Catch(std::current_exception());
    }
  });
  EXPECT_TRUE(fault.Is(common::LibraryCode::kFault));
  EXPECT_EQ(fault.message(), "a fault deep inside");
  EXPECT_TRUE(log.find("a fault deep inside\n") != std::string::npos) << log;
#ifdef __GNUC__
#ifndef __clang__
  // A build with debug information names this very file among the frames.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(document_test\.cpp,\d+\n)"))) << log;
#endif
#endif
  // A null exception pointer stands for no failure and gives an ok status.
  EXPECT_TRUE(Catch(nullptr).ok());
}

TEST(AutoUpdateTime, StampsOnlyTheUserCollectionInACopy) {
  // The name has to match exactly: neither the plural nor a different letter case gets the stamp.
  for (const char* coll : {"user", "users", "User"}) {
    SCOPED_TRACE(coll);
    // Handles to both caller maps are kept, so that each level can be checked afterwards. Copying
    // the outer map alone would not do, because the copy would share this inner map and the stamp
    // would show up in the caller's document.
    auto set = NewDoc({{"a", Value(1)}});
    const auto update = NewDoc({{"$set", Value(set)}});
    DocHolder ue{update};
    // Taken before the call, so the stamp can be equal or later but not earlier, even if the
    // second changes in between. Both count whole seconds.
    const std::int64_t before = std::time(nullptr);
    ASSERT_TRUE(autoUpdateTime("kelp", coll, ue).ok());
    EXPECT_FALSE(set->contains("auto_updatetime")) << "the caller's maps are not changed";
    EXPECT_EQ(update->at("$set").doc(), set.get());
    if (std::string_view(coll) == "user") {
      // get returns null for any other kind, so the check that follows also fixes the stamp as an
      // int64.
      const auto* stamp = ue.map->at("$set").doc()->at("auto_updatetime").get<std::int64_t>();
      ASSERT_NE(stamp, nullptr);
      EXPECT_GE(*stamp, before);
      EXPECT_EQ(ue.map->at("$set").doc()->at("a"), Value(1));
    } else {
      // The shared pointers are compared: without a stamp to add, the holder keeps the caller's
      // own map.
      EXPECT_EQ(ue.map, update);
    }
  }
  // A map with no operator keys replaces the whole document, so the stamp goes in beside its
  // fields. A "$set" added here would mix a field with an operator.
  DocHolder replacement{NewDoc({{"a", Value(1)}})};
  ASSERT_TRUE(autoUpdateTime("kelp", "user", replacement).ok());
  EXPECT_TRUE(replacement.map->contains("auto_updatetime"));
  EXPECT_FALSE(replacement.map->contains("$set")) << "a replacement has no operators";
}

// A missing "$set" is made for the stamp. One that is there but holds no document is
// refused, as the store refuses it elsewhere: the stamp in its place would make the
// update a success that writes the stamp alone.
TEST(AutoUpdateTime, AddsSetWhenMissingAndRefusesOneThatHoldsNoDocument) {
  // The update already has an operator, so it is no replacement and the stamp needs a "$set" of
  // its own. A size of 1 shows that nothing from "$inc" has slipped into it.
  DocHolder noSet{NewDoc({{"$inc", Value(NewDoc({{"n", Value(1)}}))}})};
  ASSERT_TRUE(autoUpdateTime("kelp", "user", noSet).ok());
  const DocMap* set = noSet.map->at("$set").doc();
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->size(), 1u);
  EXPECT_TRUE(set->contains("auto_updatetime"));

  const struct {
    const char* name;
    Value set;
    const char* kind;
  } refused[] = {
      {"a number", Value(5), "int32"},
      {"text, even text of a document", Value("{'a':1}"), "text"},
      {"a list", Value(pushstats::common::List{Value(1)}), "list"},
      {"null", Value(pushstats::common::Null{}), "null"},
      {"absent", Value(), "absent"},
      {"a reference to no map", Value(pushstats::common::DocMapPtr()), "a reference that holds no document"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // The valid "$inc" beside the bad "$set" shows that one good operator does not save the
    // update: it is refused as a whole.
    const auto update = NewDoc({{"$inc", Value(NewDoc({{"n", Value(1)}}))}, {"$set", c.set}});
    DocHolder ue{update};
    const common::Status status = autoUpdateTime("kelp", "user", ue);
    EXPECT_TRUE(status.Is(common::LibraryCode::kInvalidArgument));
    EXPECT_EQ(status.message(), std::string("update's \"$set\" is ") + c.kind + ", not a document of fields to set");
    // The holder must still point to the caller's map after a refusal. The call for "users" below
    // uses the same holder again and relies on that.
    EXPECT_EQ(ue.map, update) << "nothing stamped";
    // Elsewhere the store judges it.
    EXPECT_TRUE(autoUpdateTime("kelp", "users", ue).ok());
  }

  // An empty holder has no map to stamp, so it is refused with a status instead of being
  // dereferenced.
  DocHolder none;
  EXPECT_TRUE(autoUpdateTime("kelp", "user", none).Is(common::LibraryCode::kInvalidArgument));
}

// An ObjectId gives its hex and text passes through unchecked, even if it spells no id. Other
// kinds give empty text, so a numeric id such as 42 cannot be told from an absent one by the
// result.
TEST(BsonIdToSId, ByKind) {
  EXPECT_EQ(BsonIdToSId(Value(kId)), "5f1e2d3c4b5a69788796a5b4");
  EXPECT_EQ(BsonIdToSId(Value("any text")), "any text");
  EXPECT_EQ(BsonIdToSId(Value(42)), "");
  EXPECT_EQ(BsonIdToSId(Value()), "");
}

}  // namespace
}  // namespace pushstats::mongodb
