#include "pushstats/mongodb/document.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "pushstats/mongodb/fault.h"
#include "support/log_capture.h"

namespace pushstats::mongodb {
namespace {

using pushstats::common::DocMap;
using pushstats::common::NewDoc;
using pushstats::common::ObjectId;
using pushstats::common::Value;

const ObjectId kId = *ObjectId::FromHex("5f1e2d3c4b5a69788796a5b4");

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
    bool isQuery;
    bool wantHolder;
    Value wantId;   // the expected "_id", when checked
    const char* key;
    Value want;     // the expected value of key, when checked
  };
  const Case cases[] = {
      {"hex id as query", "{'_id':'5f1e2d3c4b5a69788796a5b4'}", true, true, Value(kId), nullptr, {}},
      {"upper-case hex id", "{'_id':'5F1E2D3C4B5A69788796A5B4'}", true, true, Value(kId), nullptr, {}},
      {"hex id not a query", "{'_id':'5f1e2d3c4b5a69788796a5b4'}", false, true,
       Value("5f1e2d3c4b5a69788796a5b4"), nullptr, {}},
      {"id that spells none", "{'_id':'nope'}", true, true, Value(ObjectId()), nullptr, {}},
      {"numeric id untouched", "{'_id':5}", true, true, Value(5.0), nullptr, {}},
      {"numbers are doubles", "{'age':5}", true, true, {}, "age", Value(5.0)},
      {"null is absent", "{'a':null}", true, true, {}, "a", Value()},
      {"arrays are lists", "{'a':[1,'x']}", true, true, {}, "a", Value(pushstats::common::List{Value(1.0), Value("x")})},
      {"booleans", "{'a':true}", true, true, {}, "a", Value(true)},
      {"apostrophe inside a value", "{'name':'O'Hara'}", true, false, {}, nullptr, {}},
      {"not JSON", "ymd=2025-03-05", true, false, {}, nullptr, {}},
      {"empty text", "", true, false, {}, nullptr, {}},
      {"bare null", "null", true, false, {}, nullptr, {}},
      {"array", "[1,2]", true, false, {}, nullptr, {}},
      {"number", "5", true, false, {}, nullptr, {}},
      {"list under an _id operator", "{'_id':{'$in':['5f1e2d3c4b5a69788796a5b4']}}", true, false, {}, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<DocHolder> holder;
    testing_support::Logged([&] { holder = ObjToMQ(Value(c.text), c.isQuery); });
    ASSERT_EQ(holder.has_value(), c.wantHolder);
    if (!holder) continue;
    ASSERT_TRUE(holder->map);
    if (!c.wantId.absent()) {
      EXPECT_EQ(holder->map->at("_id"), c.wantId);
    }
    if (c.key) {
      EXPECT_EQ(holder->map->at(c.key), c.want);
    }
  }
}

TEST(ObjToMQ, OperatorMapUnderIdHoldsObjectIds) {
  const auto holder = ObjToM(Value("{'_id':{'$gt':'5f1e2d3c4b5a69788796a5b4','$lt':'x'}}"));
  ASSERT_TRUE(holder && holder->map);
  const DocMap* ops = holder->map->at("_id").doc();
  ASSERT_NE(ops, nullptr);
  EXPECT_EQ(ops->at("$gt"), Value(kId));
  EXPECT_EQ(ops->at("$lt"), Value(ObjectId()));
}

TEST(ObjToMQ, OtherKindsHoldNone) {
  for (const Value& v : {Value(), Value(5), Value(pushstats::common::Null{}), Value(pushstats::common::List{})}) {
    const auto holder = ObjToM(v);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->map, nullptr);
  }
}

TEST(ObjToMQ, FaultIsLoggedWithItsFrames) {
  std::optional<DocHolder> holder;
  const std::string log = testing_support::Logged(
      [&] { holder = ObjToM(Value("{'_id':{'$in':['5f1e2d3c4b5a69788796a5b4']}}")); });
  EXPECT_FALSE(holder.has_value());
  EXPECT_NE(log.find("_id operator value is list, not text"), std::string::npos) << log;
#ifdef __GNUC__
#ifndef __clang__
  // A build with debug information names this very file among the frames.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(document_test\.cpp,\d+\n)"))) << log;
#endif
#endif
}

TEST(AutoUpdateTime, StampsOnlyTheUserCollection) {
  for (const char* coll : {"user", "users", "User"}) {
    SCOPED_TRACE(coll);
    auto set = NewDoc({{"a", Value(1)}});
    DocHolder ue{NewDoc({{"$set", Value(set)}})};
    const std::int64_t before = std::time(nullptr);
    autoUpdateTime("kelp", coll, ue);
    if (std::string_view(coll) == "user") {
      // The caller's own "$set" map gains the stamp, as a 64-bit integer.
      const auto* stamp = set->at("auto_updatetime").get<std::int64_t>();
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
  const DocMap* parsed = textSet.map->at("$set").doc();
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->at("a"), Value(1.0));
  EXPECT_TRUE(parsed->contains("auto_updatetime"));

  DocHolder none;
  EXPECT_THROW(autoUpdateTime("kelp", "user", none), Fault);
}

TEST(BsonIdToSId, ByKind) {
  EXPECT_EQ(BsonIdToSId(Value(kId)), "5f1e2d3c4b5a69788796a5b4");
  EXPECT_EQ(BsonIdToSId(Value("any text")), "any text");
  EXPECT_EQ(BsonIdToSId(Value(42)), "");
  EXPECT_EQ(BsonIdToSId(Value()), "");
}

}  // namespace
}  // namespace pushstats::mongodb
