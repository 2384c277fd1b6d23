// The grouped read's rules on in-memory documents: a group of the store's counts as the
// records of its key do on the record path, and values that the store groups together get
// one answer from the rules. The reads against the stores are in grouped_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "pushstats/date/date.h"
#include "stats_job/reads/grouped_read.h"
#include "support/hostile.h"
#include "support/oracles.h"
#include "support/unit_samples.h"

namespace stats {
namespace {

using pushstats::mongodb::BsonDocument;
using testing_support::FieldAppender;
using testing_support::HostileKind;


const std::string& March5() {
  static const std::string key = pushstats::date::FormatDateByInt64(kMarch5, pushstats::date::kDayLayout);
  return key;
}

// One day's record as the summary and the join see it, with the members of the user.
struct Seen {
  std::array<std::tuple<std::int64_t, std::size_t, std::size_t>, kPushKindCount> counts;  // pushes, no-phone, users
  std::array<std::pair<bool, bool>, kPushKindCount> user;  // pushed, pushed without a phone

  friend bool operator==(const Seen&, const Seen&) = default;
};

Seen SeenOf(const Result& r, const std::string& user) {
  Seen seen;
  for (const PushKind kind : kPushKinds) {
    seen.counts[IndexOf(kind)] = {r[kind].PushCount, r[kind].PushPerson.NoPhoneSize(), r[kind].PushPerson.Size()};
    seen.user[IndexOf(kind)] = {r[kind].PushPerson.Contains(user), r[kind].PushPerson.ContainsNoPhone(user)};
  }
  return seen;
}

// The record fields and the group key fields they become.
struct KeyField {
  const char* record;
  const char* key;
  FieldAppender ordinary;
};

const std::vector<KeyField>& KeyFields() {
  static const std::vector<KeyField> fields = {
      {"userid", "u", [](bson_t* b, const char* k) { BSON_APPEND_UTF8(b, k, kUser); }},
      {"isnewestbid", "n", [](bson_t* b, const char* k) { BSON_APPEND_INT32(b, k, 1); }},
      {"hasphone", "h", [](bson_t* b, const char* k) { BSON_APPEND_INT32(b, k, 0); }},
  };
  return fields;
}

// A record of 2025-03-05 whose field `hostile` holds kind (absent when kind is null).
BsonDocument Record(const char* hostile, const HostileKind* kind) {
  BsonDocument doc;
  BSON_APPEND_INT64(doc.get(), "create_time", kMarch5);
  for (const KeyField& f : KeyFields()) {
    if (std::string_view(f.record) != hostile) {
      f.ordinary(doc.get(), f.record);
    } else if (kind) {
      kind->append(doc.get(), f.record);
    }
  }
  return doc;
}

// The group the store makes of `records` such records: the same values under the key.
BsonDocument Group(const char* hostile, const HostileKind* kind, std::int32_t records) {
  BsonDocument doc, key;
  for (const KeyField& f : KeyFields()) {
    if (std::string_view(f.record) != hostile) {
      f.ordinary(key.get(), f.key);
    } else if (kind) {
      kind->append(key.get(), f.key);
    }
  }
  BSON_APPEND_DOCUMENT(doc.get(), "_id", key.get());
  BSON_APPEND_INT32(doc.get(), "c", records);
  return doc;
}

DayTable FreshTable() {
  DayTable table;
  EXPECT_TRUE(table.Build(kDefaultWindow).ok());
  return table;
}

// A group of n counts as its n records do on the record path, whatever each key field
// holds, an absent field included.
TEST(GroupedRules, AGroupCountsAsItsRecords) {
  std::vector<HostileKind> kinds = testing_support::HostileKinds();
  for (const KeyField& field : KeyFields()) {
    for (std::size_t k = 0; k <= kinds.size(); ++k) {
      const HostileKind* kind = k < kinds.size() ? &kinds[k] : nullptr;
      SCOPED_TRACE(std::string(field.record) + " as " + (kind ? kind->name : "absent"));
      DayTable records = FreshTable(), groups = FreshTable();
      const BsonDocument record = Record(field.record, kind);
      for (int i = 0; i < 3; ++i) ASSERT_EQ(testing_support::TallyPushRecord(*record.get(), DayIndex(records)), RecordOutcome::kCounted);
      EXPECT_EQ(AddGroup(*Group(field.record, kind, 3).get(), groups.at(March5())), std::optional<std::int64_t>(3));
      const std::string user = std::string_view(field.record) == "userid" && kind ? kind->text.value_or("") : kUser;
      EXPECT_EQ(SeenOf(groups.at(March5()), user), SeenOf(records.at(March5()), user));
    }
  }
}

// The store groups values by equality: numbers of every kind by value, a symbol with the
// text it spells. Numbers of the kinds the rules read get one answer, so they may share a
// group; a decimal128 and a symbol do not, which is why the days' aggregations leave their
// records to the one-by-one read.
TEST(GroupedRules, ValuesTheStoreGroupsTogether) {
  const auto appender = [](auto append) { return FieldAppender(append); };
  bson_decimal128_t one, zero;
  bson_decimal128_from_string("1", &one);
  bson_decimal128_from_string("0", &zero);
  struct Case {
    const char* field;
    const char* name;
    std::vector<FieldAppender> equal;  // values the store puts in one group
    bool oneAnswer;
  };
  const Case cases[] = {
      {"isnewestbid", "1, 1.0, NumberLong 1",
       {appender([](bson_t* b, const char* k) { BSON_APPEND_INT32(b, k, 1); }),
        appender([](bson_t* b, const char* k) { BSON_APPEND_DOUBLE(b, k, 1.0); }),
        appender([](bson_t* b, const char* k) { BSON_APPEND_INT64(b, k, 1); })},
       true},
      {"hasphone", "0, -0.0, NumberLong 0",
       {appender([](bson_t* b, const char* k) { BSON_APPEND_INT32(b, k, 0); }),
        appender([](bson_t* b, const char* k) { BSON_APPEND_DOUBLE(b, k, -0.0); }),
        appender([](bson_t* b, const char* k) { BSON_APPEND_INT64(b, k, 0); })},
       true},
      {"hasphone", "2, 2.0, NumberLong 2",
       {appender([](bson_t* b, const char* k) { BSON_APPEND_INT32(b, k, 2); }),
        appender([](bson_t* b, const char* k) { BSON_APPEND_DOUBLE(b, k, 2.0); }),
        appender([](bson_t* b, const char* k) { BSON_APPEND_INT64(b, k, 2); })},
       true},
      {"isnewestbid", "1 and NumberDecimal 1",
       {appender([](bson_t* b, const char* k) { BSON_APPEND_INT32(b, k, 1); }),
        appender([one](bson_t* b, const char* k) { BSON_APPEND_DECIMAL128(b, k, &one); })},
       false},
      {"hasphone", "1 and NumberDecimal 1",
       {appender([](bson_t* b, const char* k) { BSON_APPEND_INT32(b, k, 1); }),
        appender([one](bson_t* b, const char* k) { BSON_APPEND_DECIMAL128(b, k, &one); })},
       false},
      {"userid", "text and the symbol spelling it",
       {appender([](bson_t* b, const char* k) { BSON_APPEND_UTF8(b, k, kUser); }),
        appender([](bson_t* b, const char* k) { BSON_APPEND_SYMBOL(b, k, kUser); })},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + ": " + c.name);
    std::vector<Seen> seen;
    for (const FieldAppender& append : c.equal) {
      const HostileKind kind{"value", append, false, std::nullopt};
      DayTable table = FreshTable();
      ASSERT_EQ(testing_support::TallyPushRecord(*Record(c.field, &kind).get(), DayIndex(table)), RecordOutcome::kCounted);
      seen.push_back(SeenOf(table.at(March5()), kUser));
    }
    const bool same = std::all_of(seen.begin(), seen.end(), [&](const Seen& s) { return s == seen.front(); });
    EXPECT_EQ(same, c.oneAnswer);
  }
}

TEST(GroupedRules, AGroupWithoutKeyOrCountAddsNothing) {
  const auto group = [](std::function<void(bson_t*)> fill) {
    BsonDocument doc;
    fill(doc.get());
    return doc;
  };
  BsonDocument key;
  BSON_APPEND_UTF8(key.get(), "u", kUser);
  const struct {
    const char* name;
    BsonDocument doc;
  } cases[] = {
      {"no key", group([](bson_t* b) { BSON_APPEND_INT32(b, "c", 2); })},
      {"a key that is no document", group([](bson_t* b) {
         BSON_APPEND_UTF8(b, "_id", kUser);
         BSON_APPEND_INT32(b, "c", 2);
       })},
      {"no count", group([&](bson_t* b) { BSON_APPEND_DOCUMENT(b, "_id", key.get()); })},
      {"a count of 0", group([&](bson_t* b) {
         BSON_APPEND_DOCUMENT(b, "_id", key.get());
         BSON_APPEND_INT32(b, "c", 0);
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DayTable table = FreshTable();
    EXPECT_EQ(AddGroup(*c.doc.get(), table.at(March5())), std::nullopt);
    EXPECT_EQ(SeenOf(table.at(March5()), kUser), SeenOf(FreshTable().at(March5()), kUser));
  }
}

}  // namespace
}  // namespace stats
