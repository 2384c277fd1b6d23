// The job's per-record rules on in-memory documents; the store round trip is in the
// end-to-end tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <set>

#include <fmt/format.h>

#include "pushstats/date/date.h"
#include "support/hostile.h"
#include "stats_job/reads/bindings.h"
#include "stats_job/write/join.h"
#include "stats_job/reads/tally.h"
#include "support/oracles.h"
#include "support/unit_samples.h"

namespace stats {
namespace {

using pushstats::common::DocMap;
using pushstats::common::Value;


// Hands back a document by value. In calls such as *Bson(doc).get() the temporary lives until the
// end of the full expression, so the callee can read it, but a reference to it must not be kept
// past that statement.
pushstats::mongodb::BsonDocument Bson(const DocMap& doc) {
  auto bson = pushstats::mongodb::ToBson(doc);
  EXPECT_TRUE(bson.ok()) << bson.status().ToString();
  return std::move(*bson);
}

// Builds a day table over the default window before each test. GoogleTest makes a new fixture
// object per test, so counts never carry over from one test to the next.
class TallyTest : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the bodies can rely on a built
  // table.
  void SetUp() override { ASSERT_TRUE(table.Build(kDefaultWindow).ok()); }
  // Turns a time into the day key the table is addressed by, so the tests name a moment and not a
  // formatted string. The time has to fall on a day of the window.
  Result& Day(std::int64_t t) { return table.at(pushstats::date::FormatDateByInt64(t, pushstats::date::kDayLayout)); }
  // Folds the outcome to a yes or no: false covers a day outside the table as well as a corrupt
  // record. Tests that must tell these apart compare the RecordOutcome themselves.
  bool Tally(const DocMap& doc) {
    return testing_support::TallyPushRecord(*Bson(doc).get(), DayIndex(table)) == RecordOutcome::kCounted;
  }
  DayTable table;
};

// Both flags are read as loosely typed numbers cut to whole ones. isnewestbid makes a push Ztn
// only when it comes to exactly 1, so 1.9 does and 2 does not. The user has no phone when hasphone
// comes to 0, so 0.5 gives no phone while 2.5 and -3 give one. A boolean, non-numeric text or an
// absent hasphone also ends as no phone, and " 1" with its leading blank does not pass for 1.
TEST_F(TallyTest, KindAndPhoneByLooseValue) {
  struct Case {
    const char* name;
    Value isnewestbid, hasphone;
    bool ztn, noPhone;
  };
  const Case cases[] = {
      {"int32 1", Value(1), Value(0), true, true},
      {"double 1.0", Value(1.0), Value(), true, true},
      {"text 1", Value("1"), Value("0"), true, true},
      {"int64 1", Value(std::int64_t{1}), Value(true), true, true},
      {"double 1.9 truncates", Value(1.9), Value(0.5), true, true},
      {"2", Value(2), Value(1), false, false},
      {"absent", Value(), Value(-3), false, false},
      {"non-numeric text", Value("yes"), Value("x"), false, true},
      {"text with blank", Value(" 1"), Value(2.5), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A table per case, because the checks expect counts of exactly 0 or 1 for the same user and
    // day.
    DayTable fresh;
    ASSERT_TRUE(fresh.Build(kDefaultWindow).ok());
    DocMap doc{{"userid", Value(kUser)}, {"create_time", Value::Int(kMarch5)}};
    // An absent Value leaves the key out of the document altogether, so the case covers a field
    // that is not there and not one holding null.
    if (!c.isnewestbid.absent()) doc["isnewestbid"] = c.isnewestbid;
    if (!c.hasphone.absent()) doc["hasphone"] = c.hasphone;
    ASSERT_EQ(testing_support::TallyPushRecord(*Bson(doc).get(), DayIndex(fresh)), RecordOutcome::kCounted);
    const Result& r = fresh.at(pushstats::date::FormatDateByInt64(kMarch5, pushstats::date::kDayLayout));
    EXPECT_EQ(r[PushKind::kZtn].PushCount, c.ztn ? 1 : 0);
    EXPECT_EQ(r[PushKind::kZtt].PushCount, c.ztn ? 0 : 1);
    // The user is looked up under the expected kind only; the two counts above already show that
    // the push did not land under the other one.
    const PushedUsers& pushed = c.ztn ? r[PushKind::kZtn].PushPerson : r[PushKind::kZtt].PushPerson;
    EXPECT_TRUE(pushed.Contains(kUser));
    EXPECT_EQ(pushed.ContainsNoPhone(kUser), c.noPhone);
  }
}

// PushCount counts records while PushPerson is a set of users: three pushes of one user on one day
// give a count of 3 and a size of 1. With no hasphone field the user is also the single no-phone
// entry.
TEST_F(TallyTest, RepeatsCountButUsersStayOnce) {
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Tally({{"userid", Value(kUser)}, {"create_time", Value::Int(kMarch5)},
                       {"isnewestbid", Value(1)}}));
  }
  // Milliseconds count for the same day as seconds.
  ASSERT_TRUE(Tally({{"userid", Value(kUser)}, {"create_time", Value(kMarch5 * 1000)},
                     {"isnewestbid", Value(1)}}));
  const Result& r = Day(kMarch5);
  EXPECT_EQ(r[PushKind::kZtn].PushCount, 3);
  EXPECT_EQ(r[PushKind::kZtn].PushPerson.Size(), 1u);
  EXPECT_EQ(r[PushKind::kZtn].PushPerson.NoPhoneSize(), 1u);
}

// A numeric userid and a lacking one both fall to the empty id, so two records leave one user, "".
// The times are given as text and as a double, and both still reach the March 5 record.
TEST_F(TallyTest, UserIdThatIsNotTextCountsAsEmpty) {
  ASSERT_TRUE(Tally({{"userid", Value(12345)}, {"create_time", Value("1741176000")}}));
  ASSERT_TRUE(Tally({{"create_time", Value(static_cast<double>(kMarch5))}}));
  const Result& r = Day(kMarch5);
  EXPECT_EQ(r[PushKind::kZtt].PushCount, 2);
  EXPECT_EQ(r[PushKind::kZtt].PushPerson.Size(), 1u);
  EXPECT_TRUE(r[PushKind::kZtt].PushPerson.ContainsNoPhone(""));
}

TEST_F(TallyTest, DayOutsideTheTableIsReported) {
  // 1700000000 is in November 2023, long before the window, so there is no day record to count it
  // in.
  EXPECT_FALSE(Tally({{"userid", Value(kUser)}, {"create_time", Value::Int(1700000000)}}));
  EXPECT_FALSE(Tally({{"userid", Value(kUser)}}));  // no time: the epoch's day
}

TEST_F(TallyTest, CorruptRecordIsReported) {
  // A string element whose length runs past the document.
  const std::uint8_t corrupt[] = {0x12, 0, 0, 0, 0x02, 'a', 0, 0x40, 0, 0, 0, 'x', 0, 0, 0, 0, 0, 0};
  bson_t view;
  // bson_init_static looks only at the length prefix and the closing zero byte, both of which are
  // right here. The string's claimed length of 0x40, 64 bytes inside an 18-byte document, comes to
  // light only when the elements are read.
  ASSERT_TRUE(bson_init_static(&view, corrupt, sizeof corrupt));
  EXPECT_EQ(testing_support::TallyPushRecord(view, DayIndex(table)), RecordOutcome::kCorrupt);
  PhoneBindings bindings;
  // The user reader reports the same damage through a false return; it has no RecordOutcome.
  EXPECT_FALSE(AddUserRecord(view, DayIndex(table), bindings));
}

// A user gets a binding only with a non-empty text phone: s_phone first, then s_m_phone if s_phone
// gives none. The binding is kept under the text of _id, and its day comes from l_bindphonetime,
// in seconds or milliseconds.
TEST(AddUserRecord, PhoneAndBindingDay) {
  DayTable table;
  ASSERT_TRUE(table.Build(kDefaultWindow).ok());
  // The same id in binary form. The cases expect to find it again under its hex text, which is how
  // the userid of a push spells it and what lets the two be joined.
  const auto id = *pushstats::common::ObjectId::FromHex(kUser);
  struct Case {
    const char* name;
    DocMap doc;
    bool added;
    std::string wantId;
    std::int64_t wantTime;
  };
  const Case cases[] = {
      {"s_phone",
       {{"_id", Value(id)}, {"s_phone", Value("138")}, {"l_bindphonetime", Value(std::int64_t{kMarch5})}},
       true, kUser, kMarch5},
      {"s_m_phone when s_phone is empty",
       {{"_id", Value(id)}, {"s_phone", Value("")}, {"s_m_phone", Value("139")},
        {"l_bindphonetime", Value(kMarch5 * 1000)}},
       true, kUser, kMarch5},
      {"numeric s_phone is no phone", {{"_id", Value(id)}, {"s_phone", Value(138)}, {"s_m_phone", Value("")}},
       false, "", 0},
      {"no phone fields", {{"_id", Value(id)}}, false, "", 0},
      {"text id kept", {{"_id", Value("custom")}, {"s_phone", Value("1")}}, true, "custom", 0},
      {"numeric id is the empty id", {{"_id", Value(7)}, {"s_m_phone", Value("1")}}, true, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneBindings bindings;
    // True says that the document could be read, not that a binding was added: the cases without a
    // phone return true as well. The size of bindings tells the two apart.
    ASSERT_TRUE(AddUserRecord(*Bson(c.doc).get(), DayIndex(table), bindings));
    ASSERT_EQ(bindings.Size(), c.added ? 1u : 0u);
    if (c.added) {
      // Without a binding time the day is the epoch's, never a day of the window.
      EXPECT_EQ(bindings.DayOf(c.wantId),
                DayNumber(pushstats::date::FormatDateByInt64(c.wantTime, pushstats::date::kDayLayout)));
    }
  }
}

// The index must find exactly the record that formatting the day key finds, around every
// local midnight of the window and beyond both ends (the zone's clock change included).
TEST(DayIndex, AgreesWithTheDayKeyEverywhere) {
  DayTable table;
  ASSERT_TRUE(table.Build(kDefaultWindow).ok());
  // Made after Build, since the index answers from the days the table holds.
  const DayIndex index(table);
  // The sweep starts before the window and ends after it, so times with no day record are compared
  // too; there both lookups must give the same answer for a day that is not found.
  const std::time_t from = LocalMidnight({2025, 2, 14});
  const std::time_t to = LocalMidnight({2025, 4, 7});
  std::vector<std::time_t> times;
  // Half-hour steps meet each local hour of each day, including the hours around a clock change,
  // where a day is not 86400 seconds long.
  for (std::time_t t = from; t < to; t += 1800) times.push_back(t);
  for (const auto& [day, record] : table) {
    // The second before, at and after each midnight, where an index that rounds the wrong way
    // would pick the neighbouring day.
    for (const std::time_t t : {day.midnight - 1, day.midnight, day.midnight + 1}) times.push_back(t);
  }
  for (const std::time_t t : times) {
    const std::string key = pushstats::date::FormatDate(t, pushstats::date::kDayLayout);
    EXPECT_EQ(index.Find(t), table.Find(key)) << t;
    // The day number is the key's digits as one integer, 20250305 for "2025-03-05". It has to
    // agree outside the window too, because bindings may fall on any day.
    EXPECT_EQ(index.DayNumberOf(t), DayNumber(key)) << t;
  }
}

// The rate is records over elapsed seconds, 4096 / 2.0 = 2048. An estimate of 0 is treated like
// none at all, so both print the short line.
TEST(Progress, ShowsTheEstimateOnlyWhenTheStoreGaveOne) {
  EXPECT_EQ(Progress("user", std::nullopt).Line(4096, 2.0), "user: 4096 records read, 2048 records/s");
  EXPECT_EQ(Progress("user", 0).Line(4096, 2.0), "user: 4096 records read, 2048 records/s");
  EXPECT_EQ(Progress("subrecommend_log", 16384).Line(4096, 2.0),
            "subrecommend_log: 4096 records read (the collection holds about 16384), 2048 records/s")
      << "no share of the collection: a read narrowed to a window returns a part of it";
}

// Join fills Phone for each day and kind with the no-phone users whose binding day is that same
// day. On March 5, "a" counts once under each kind it was pushed in. "b" adds nothing: it was
// pushed on the 5th but bound on the 6th, a day on which it has no push.
TEST(Join, CountsNoPhoneUsersBoundOnThatVeryDay) {
  DayTable table;
  ASSERT_TRUE(table.Build(kDefaultWindow).ok());
  Result& march5 = table.at("2025-03-05");
  Result& march6 = table.at("2025-03-06");
  // The second argument of Add is true for a push without a phone.
  march5[PushKind::kZtn].PushPerson.Add("a", true);
  march5[PushKind::kZtt].PushPerson.Add("a", true);
  march6[PushKind::kZtt].PushPerson.Add("a", true);   // pushed on two days: counts only on the binding day
  march5[PushKind::kZtt].PushPerson.Add("b", true);   // bound on the next day
  march5[PushKind::kZtn].PushPerson.Add("c", false);  // pushed with a phone: never counted
  PhoneBindings bindings;
  bindings.Set("a", 20250305);
  bindings.Set("b", 20250306);
  bindings.Set("c", 20250305);
  Join(table, bindings);
  EXPECT_EQ(march5[PushKind::kZtn].Phone, 1);
  EXPECT_EQ(march5[PushKind::kZtt].Phone, 1);
  EXPECT_EQ(march6[PushKind::kZtt].Phone, 0);
  EXPECT_EQ(march6[PushKind::kZtn].Phone, 0);
}

}  // namespace
}  // namespace stats

namespace stats {
namespace {

using testing_support::HostileKind;
using testing_support::HostileKinds;
using testing_support::RecordWith;

// Puts a value of each odd kind into one push field at a time, with the list giving ordinary
// values for the others. Any effect on the tally therefore comes from the one field under test.
TEST(HostileRecords, PushFieldsOfEveryKind) {
  for (const char* field : {"userid", "create_time", "isnewestbid", "hasphone"}) {
    for (const HostileKind& kind : HostileKinds()) {
      SCOPED_TRACE(std::string(field) + " as " + kind.name);
      const pushstats::mongodb::BsonDocument doc = RecordWith(field, kind, {
          {"userid", [](bson_t* b, const char* k) { BSON_APPEND_UTF8(b, k, kUser); }},
          {"create_time", [](bson_t* b, const char* k) { BSON_APPEND_INT32(b, k, static_cast<std::int32_t>(kMarch5)); }},
          {"isnewestbid", [](bson_t* b, const char* k) { BSON_APPEND_INT32(b, k, 1); }},
          {"hasphone", [](bson_t* b, const char* k) { BSON_APPEND_INT32(b, k, 0); }},
      });
      DayTable table;
      ASSERT_TRUE(table.Build(kDefaultWindow).ok());
      const bool counted = testing_support::TallyPushRecord(*doc.get(), DayIndex(table)) == RecordOutcome::kCounted;
      // Compared as string_view because == on two const char* would compare addresses and not the
      // text.
      if (std::string_view(field) == "create_time") {
        EXPECT_FALSE(counted) << "no such value is a time of the window";
        // With the time unusable there is no day record to look at, so the checks below do not
        // apply.
        continue;
      }
      ASSERT_TRUE(counted);
      const Result& r = table.at(pushstats::date::FormatDateByInt64(kMarch5, pushstats::date::kDayLayout));
      if (std::string_view(field) == "isnewestbid") {
        EXPECT_EQ(r[PushKind::kZtt].PushCount, 1) << "only a value converting to 1 is Ztn";
      } else if (std::string_view(field) == "hasphone") {
        // isnewestbid keeps its ordinary 1 here, so the user is looked for under Ztn;
        // numberNonZero says whether the odd value reads as having a phone.
        EXPECT_EQ(r[PushKind::kZtn].PushPerson.NoPhoneSize(), kind.numberNonZero ? 0u : 1u);
      } else {
        // A kind that carries text is kept as that very id; any other kind becomes the empty id.
        // The size of 1 shows that no second entry was made for it.
        const std::string id = kind.text.value_or("");
        EXPECT_TRUE(r[PushKind::kZtn].PushPerson.Contains(id));
        EXPECT_EQ(r[PushKind::kZtn].PushPerson.Size(), 1u);
      }
    }
  }
}

// An odd value in one user field never makes the whole record unreadable. It costs the binding
// only in s_phone; in l_bindphonetime it changes the day, and in _id it changes the user the
// binding belongs to.
TEST(HostileRecords, UserFieldsOfEveryKind) {
  for (const char* field : {"_id", "s_phone", "l_bindphonetime"}) {
    for (const HostileKind& kind : HostileKinds()) {
      SCOPED_TRACE(std::string(field) + " as " + kind.name);
      const pushstats::mongodb::BsonDocument doc = RecordWith(field, kind, {
          {"_id", [](bson_t* b, const char* k) {
             bson_oid_t oid;
             bson_oid_init_from_string(&oid, kUser);
             BSON_APPEND_OID(b, k, &oid);
           }},
          {"s_phone", [](bson_t* b, const char* k) { BSON_APPEND_UTF8(b, k, "138"); }},
          {"l_bindphonetime", [](bson_t* b, const char* k) { BSON_APPEND_INT64(b, k, kMarch5); }},
      });
      DayTable table;
      ASSERT_TRUE(table.Build(kDefaultWindow).ok());
      PhoneBindings bindings;
      ASSERT_TRUE(AddUserRecord(*doc.get(), DayIndex(table), bindings));
      if (std::string_view(field) == "s_phone") {
        // The list has no s_m_phone, so there is no second phone to fall back on when s_phone is
        // not text.
        EXPECT_EQ(bindings.Size(), kind.text ? 1u : 0u) << "only text is a phone";
      } else if (std::string_view(field) == "l_bindphonetime") {
        ASSERT_EQ(bindings.Size(), 1u);
        // The binding stays, but it must not land on March 5 by accident, since Join would then
        // count it for that day.
        EXPECT_NE(bindings.DayOf(kUser), DayNumber(pushstats::date::FormatDateByInt64(kMarch5, pushstats::date::kDayLayout)));
      } else {
        ASSERT_EQ(bindings.Size(), 1u);
        if (std::string_view(kind.name) == "object id") {
          // DayOf differing from 0 serves as the test that a binding exists under this id.
          EXPECT_NE(bindings.DayOf(kUser), 0);
        } else if (!kind.text) {
          EXPECT_NE(bindings.DayOf(""), 0) << "ids of other kinds are the empty id";
        }
      }
    }
  }
}

}  // namespace
}  // namespace stats

namespace stats {
namespace {

using testing_support::HostileKind;
using testing_support::HostileKinds;



// The direct reading of a document's bytes against libbson's walk: the same verdict on
// whether it is whole, and the same fields when it is.
template <class Fields>
void ExpectSameReading(const bson_t& doc, bool (*direct)(const bson_t&, Fields&),
                       bool (*byIter)(const bson_t&, Fields&)) {
  Fields a, b;
  const bool whole = byIter(doc, b);
  ASSERT_EQ(direct(doc, a), whole);
  // For a broken document only the verdict has to match: the two readers may stop at different
  // points and leave different fields filled.
  if (whole) {
    EXPECT_TRUE(a == b);
  }
}

// Every field of both record kinds as a value of every kind; then the records (and one
// with a key the readers do not know) with each byte in turn set to values that make
// other types, broken sizes and lost NULs.
TEST(RecordFields, DirectReadingAgreesWithLibbsonsWalk) {
  // The closure holds the pointer and not a copy of the text, so pass only strings that outlive
  // the lists, such as literals.
  const auto text = [](const char* value) {
    return [value](bson_t* b, const char* k) { BSON_APPEND_UTF8(b, k, value); };
  };
  const auto int32 = [](std::int32_t value) {
    return [value](bson_t* b, const char* k) { BSON_APPEND_INT32(b, k, value); };
  };
  // std::function gives the differently typed lambdas one element type. The order of the list is
  // the order in which the fields are written to each document.
  const std::vector<std::pair<const char*, std::function<void(bson_t*, const char*)>>> push = {
      {"userid", text(kUser)}, {"create_time", int32(static_cast<std::int32_t>(kMarch5))},
      {"isnewestbid", int32(1)}, {"hasphone", int32(0)}};
  const std::vector<std::pair<const char*, std::function<void(bson_t*, const char*)>>> user = {
      {"_id", [](bson_t* b, const char* k) {
         bson_oid_t oid;
         bson_oid_init_from_string(&oid, kUser);
         BSON_APPEND_OID(b, k, &oid);
       }},
      {"s_phone", text("138")},
      {"s_m_phone", text("")},
      {"l_bindphonetime", int32(static_cast<std::int32_t>(kMarch5))}};
  std::vector<pushstats::mongodb::BsonDocument> docs;
  // Gives one document per field and kind, with that field odd and its three neighbours ordinary,
  // all push documents before all user documents. The choice of documents further down relies on
  // this order.
  for (const auto* fields : {&push, &user}) {
    for (const auto& [field, ignored] : *fields) {
      for (const HostileKind& kind : HostileKinds()) {
        pushstats::mongodb::BsonDocument doc;
        for (const auto& [name, append] : *fields) {
          (name == std::string_view(field) ? kind.append : append)(doc.get(), name);
        }
        docs.push_back(std::move(doc));
      }
    }
  }
  for (const auto* fields : {&push, &user}) {
    pushstats::mongodb::BsonDocument doc;
    // The unknown key goes first, so both readers must step over its value correctly before they
    // reach a field of their own.
    BSON_APPEND_INT32(doc.get(), "a_key_of_no_interest", 7);
    for (const auto& [name, append] : *fields) append(doc.get(), name);
    // After these two appends the push document holds userid twice and the user document holds _id
    // twice, the second time as null, so both readers must settle a repeated key alike.
    BSON_APPEND_UTF8(doc.get(), "userid", "repeated: the last one counts");
    BSON_APPEND_NULL(doc.get(), "_id");
    docs.push_back(std::move(doc));
  }
  for (const pushstats::mongodb::BsonDocument& doc : docs) {
    // Each document goes through both pairs of readers, so each pair also sees records of the
    // other kind, made up largely of keys it does not read.
    ExpectSameReading<PushFields>(*doc.get(), ReadPushFields, ReadPushFieldsByIter);
    ExpectSameReading<UserFields>(*doc.get(), ReadUserFields, ReadUserFieldsByIter);
  }

  // One element of each type the direct reading knows, ending on a key shorter than a word.
  pushstats::mongodb::BsonDocument everyType;
  BSON_APPEND_BOOL(everyType.get(), "hasphone", true);
  BSON_APPEND_DOUBLE(everyType.get(), "isnewestbid", 1.5);
  BSON_APPEND_INT64(everyType.get(), "create_time", kMarch5);
  BSON_APPEND_NULL(everyType.get(), "s_phone");
  BSON_APPEND_UTF8(everyType.get(), "userid", kUser);
  BSON_APPEND_INT32(everyType.get(), "l_bindphonetime", 5);
  BSON_APPEND_BOOL(everyType.get(), "x", false);
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, kUser);
  BSON_APPEND_OID(everyType.get(), "_id", &oid);
  docs.push_back(std::move(everyType));

  const std::uint8_t values[] = {0x00, 0x01, 0x02, 0x03, 0x07, 0x08, 0x09, 0x0A, 0x10, 0x12, 0x13, 0x7F, 0x80, 0xFF};
  // With K kinds there are 8K + 3 documents. Index 0 is a push record, half the size is 4K + 1 and
  // so a user record, and the last three are the push and user records with the unknown key, then
  // everyType. Adding documents elsewhere in the list shifts this choice.
  for (std::size_t d : {std::size_t{0}, docs.size() / 2, docs.size() - 3, docs.size() - 2, docs.size() - 1}) {
    const std::vector<std::uint8_t> original(bson_get_data(docs[d].get()), bson_get_data(docs[d].get()) + docs[d].get()->len);
    // Each byte is tried with 28 values, so a document of 4096 bytes would already mean over
    // 114,000 variants.
    if (original.size() > 4096) continue;
    // The four length bytes and the closing zero are left alone, because bson_init_static would
    // refuse the document if either were changed. The damage has to reach the readers themselves.
    for (std::size_t at = 4; at + 1 < original.size(); ++at) {
      for (int delta : {-1, 1}) {
        for (const std::uint8_t value : values) {
          std::vector<std::uint8_t> bytes = original;
          // The first pass sets the byte to the listed value, the second moves it up by that value
          // plus one, modulo 256. So 0x00 makes 0x10 into 0x11, and 0xFF gives the original byte
          // back, which checks the undamaged document as well.
          bytes[at] = delta < 0 ? value : static_cast<std::uint8_t>(original[at] + delta + value);
          bson_t view;
          ASSERT_TRUE(bson_init_static(&view, bytes.data(), bytes.size()));
          SCOPED_TRACE(testing::Message() << "document " << d << ", byte " << at << " = " << int{bytes[at]});
          ExpectSameReading<PushFields>(view, ReadPushFields, ReadPushFieldsByIter);
          ExpectSameReading<UserFields>(view, ReadUserFields, ReadUserFieldsByIter);
          // A fatal assertion in ExpectSameReading leaves only that function, so the loops must be
          // stopped here or one fault would be reported thousands of times.
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

// Push records of a few users (some ids not ObjectIds), kinds, phones and days, a few
// outside the window.
std::vector<pushstats::mongodb::BsonDocument> SomePushRecords(std::size_t n, std::uint64_t seed) {
  // The sequence of mt19937_64 is fixed by the standard, so a seed gives the same draws on every
  // run and a failure can be repeated.
  std::mt19937_64 rng(seed);
  std::vector<std::string> users;
  // The shift leaves 56 bits, at most 14 hex digits, padded with zeros to the 24 of an ObjectId.
  for (int i = 0; i < 40; ++i) users.push_back(fmt::format("{:024x}", rng() >> 8));
  // Ids that cannot simply be packed as an ObjectId: the empty one, plain text, and 24 hex digits
  // in upper case, which would come back in lower case if only the bytes were kept.
  for (const char* other : {"", "user-1", "5F1E2D3C4B5A69788796A5B4"}) users.emplace_back(other);
  const std::int64_t from = LocalMidnight(kDefaultWindow.first) - 86400;
  // The times run from about a day before the window to about a day after it, so some records have
  // no day to be counted in.
  const std::int64_t span = (kDefaultWindow.Days() + 2) * 86400;
  std::vector<pushstats::mongodb::BsonDocument> records;
  for (std::size_t i = 0; i < n; ++i) {
    pushstats::mongodb::BsonDocument doc;
    if (rng() % 50 == 0) {
      // A number for an id, about once in fifty, which ends up with the pushes of the empty user.
      BSON_APPEND_INT64(doc.get(), "userid", 42);
    } else {
      BSON_APPEND_UTF8(doc.get(), "userid", users[rng() % users.size()].c_str());
    }
    BSON_APPEND_INT64(doc.get(), "create_time", from + static_cast<std::int64_t>(rng() % span));
    switch (rng() % 4) {
      case 0: BSON_APPEND_INT32(doc.get(), "isnewestbid", 1); break;
      case 1: BSON_APPEND_UTF8(doc.get(), "isnewestbid", "1"); break;
      case 2: BSON_APPEND_INT32(doc.get(), "isnewestbid", 0); break;
      default: break;
    }
    if (rng() % 3 != 0) BSON_APPEND_INT32(doc.get(), "hasphone", static_cast<std::int32_t>(rng() % 2));
    records.push_back(std::move(doc));
  }
  return records;
}

// Everything a day table tells of its pushes, for comparing two of them.
std::vector<std::string> Contents(const DayTable& table, const std::vector<pushstats::mongodb::BsonDocument>& records) {
  std::set<std::string> users;
  for (const auto& doc : records) {
    PushFields fields;
    ReadPushFields(*doc.get(), fields);
    users.emplace(fields.text[PushRecord::kUserid]);
  }
  std::vector<std::string> out;
  for (const auto& [day, record] : table) {
    for (const PushKind kind : kPushKinds) {
      const KindTally& tally = (*record)[kind];
      out.push_back(fmt::format("{} {} {} {} {}", day.key, NamesOf(kind).prefix, tally.PushCount,
                                tally.PushPerson.Size(), tally.PushPerson.NoPhoneSize()));
      for (const std::string& user : users) {
        if (tally.PushPerson.Contains(user)) {
          out.push_back(fmt::format("  {} {}", user, tally.PushPerson.ContainsNoPhone(user)));
        }
      }
    }
  }
  return out;
}

// The batched tally gives what adding each record at once gives: within one buffer of
// waiting pushes, and over several (the buffer filled and sorted into its tables twice on
// the way).
TEST(PushTally, BatchesCountAsRecordByRecord) {
  for (const std::size_t n : {std::size_t{3000}, 2 * PushTally::kBuffered + 777}) {
    SCOPED_TRACE(n);
    const auto records = SomePushRecords(n, 11);
    DayTable oneByOne, batched;
    for (DayTable* t : {&oneByOne, &batched}) ASSERT_TRUE(t->Build(kDefaultWindow).ok());
    const DayIndex oneByOneIndex(oneByOne), batchedIndex(batched);
    PushTally tally(batchedIndex);
    for (const auto& doc : records) {
      // The outcome is known as each record is added, although a counted push may still be waiting
      // in the buffer.
      ASSERT_EQ(tally.AddRecord(*doc.get()), testing_support::TallyPushRecord(*doc.get(), oneByOneIndex));
    }
    // Moves the last, partly filled buffer into the table. Without it the comparison below would
    // lack those pushes.
    tally.Flush();
    EXPECT_EQ(Contents(batched, records), Contents(oneByOne, records));
  }
}

// A window of a whole year holds memory for the days that have pushes only.
TEST(PushTally, MemoryFollowsTheEntriesNotTheWindow) {
  DayTable table;
  // 2024 is a leap year, so these dates span 365 days, of which only two receive pushes.
  ASSERT_TRUE(table.Build({{2024, 1, 1}, {2024, 12, 30}}).ok());
  const DayIndex index(table);
  PushTally tally(index);
  for (const std::int64_t t : {1709640000, 1732970000}) {  // 2024-03-05 and 2024-11-30 in either zone
    // One id in ObjectId form and one plain text, so both sorts of entry take part in the memory
    // figure.
    for (const char* user : {kUser, "text id"}) {
      // The document is gone at the end of this statement while its push may wait until Flush, so
      // a waiting push must not point into it.
      ASSERT_EQ(tally.AddRecord(*Bson({{"userid", Value(user)}, {"create_time", Value::Int(t)}}).get()),
                RecordOutcome::kCounted);
    }
  }
  tally.Flush();
  std::size_t bytes = 0, daysWithMemory = 0;
  for (const auto& [day, record] : table) {
    std::size_t dayBytes = 0;
    for (const KindTally& kind : record->kinds) dayBytes += kind.PushPerson.MemoryBytes();
    bytes += dayBytes;
    daysWithMemory += dayBytes > 0;
  }
  EXPECT_EQ(daysWithMemory, 2u);
  EXPECT_LT(bytes, 4096u);
}

// The cached binding days against the formatted day key and the index, in zones with clock
// changes (one of half an hour), around them, and far from the window.
TEST(BindingDays, AgreeWithTheIndexEverywhere) {
  const char* saved = std::getenv("TZ");
  // Copied at once, because the pointer from getenv may no longer be good after setenv changes the
  // variable.
  const std::string savedZone = saved ? saved : "";
  for (const char* zone : {"Asia/Shanghai", "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata", "UTC"}) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    // Makes the C library take up the new zone. The table, index and cache have to be built after
    // it, since their midnights are local ones.
    tzset();
    DayTable table;
    ASSERT_TRUE(table.Build(kDefaultWindow).ok());
    const DayIndex index(table);
    BindingDays days(index);
    // Times around the epoch, at both ends of four-digit years, and so far out that the year no
    // longer fits a calendar struct. What the formatted key gives there is the measure; the other
    // two must follow it.
    std::vector<std::int64_t> times = {0, -1, 86399, 86400, -86401, kMarch5, kMarch5 * 1000 / 1000,
                                       -30610224000 - 1,   // 0999-12-31/1000-01-01 around UTC midnight
                                       -30610224000 + 50000, 253402300799, 253402300800 + 40000,  // 9999/10000
                                       std::int64_t{1} << 40, -(std::int64_t{1} << 40), INT64_MAX, INT64_MIN};
    // Every quarter of an hour through both of 2025's clock changes in the northern and
    // southern zones, and random times of three centuries.
    for (std::int64_t t = 1740787200; t < 1746057600; t += 900) times.push_back(t);     // March and April
    for (std::int64_t t = 1759276800; t < 1764547200; t += 900) times.push_back(t);     // October and November
    std::mt19937_64 rng(3);
    // The cast comes before the subtraction, so the result can go negative: from -3,000,000,000 to
    // just under 6,000,000,000, roughly 1874 to 2160.
    for (int i = 0; i < 3000; ++i) times.push_back(static_cast<std::int64_t>(rng() % 9'000'000'000) - 3'000'000'000);
    for (const std::int64_t t : times) {
      const std::int32_t want =
          DayNumber(pushstats::date::FormatDate(static_cast<std::time_t>(t), pushstats::date::kDayLayout));
      ASSERT_EQ(days.DayNumberOf(t), want) << t;
      // Asks again at once, so that an answer taken from the cache is checked as well as the one
      // that filled it.
      ASSERT_EQ(days.DayNumberOf(t), want) << t << " (cached)";
      ASSERT_EQ(index.DayNumberOf(t), want) << t;
    }
  }
  if (saved) {
    setenv("TZ", savedZone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The join, which looks each binding up among its day's no-phone users, counts what
// CountBoundOn counts from the other side.
TEST(Join, AgreesWithCountingEachTableAgainstTheBindings) {
  DayTable table;
  ASSERT_TRUE(table.Build(kDefaultWindow).ok());
  std::mt19937_64 rng(5);
  std::vector<std::string> users;
  for (int i = 0; i < 3000; ++i) users.push_back(fmt::format("{:024x}", rng() >> 8));
  for (int i = 0; i < 20; ++i) users.push_back(fmt::format("text-{}", i));
  users.emplace_back("");
  std::vector<Result*> records;
  for (const auto& [day, record] : table) records.push_back(record.get());
  for (int i = 0; i < 30000; ++i) {
    Result& day = *records[rng() % records.size()];
    // Two adds in three are without a phone. The same user often comes up again on other days,
    // under the other kind or with the other flag.
    day[rng() % 2 ? PushKind::kZtn : PushKind::kZtt].PushPerson.Add(users[rng() % users.size()], rng() % 3 != 0);
  }
  PhoneBindings bindings;
  for (const std::string& user : users) {
    // About a quarter of the users stay without a binding, so pushes with nothing to match are
    // covered.
    if (rng() % 4 == 0) continue;
    // Days of the window mostly, some the day before it or after it.
    const std::int64_t slot = static_cast<std::int64_t>(rng() % (records.size() + 2)) - 1;
    const std::int32_t day = slot < 0 ? 20250216 : slot >= static_cast<std::int64_t>(records.size())
                                                        ? 20250404
                                                        : (table.begin() + slot)->day.number;
    bindings.Set(user, day);
  }
  Join(table, bindings);
  std::int64_t total = 0;
  for (const auto& [day, record] : table) {
    for (const KindTally& tally : record->kinds) {
      // Counts in the opposite direction, going through a table's users and asking for their
      // bindings, so a mistake in Join's lookup is unlikely to be repeated here.
      EXPECT_EQ(tally.Phone, testing_support::CountBoundOn(bindings, tally.PushPerson, day.number)) << day.key;
      total += tally.Phone;
    }
  }
  // Keeps the agreement from being empty: if nothing matched, each comparison would be 0 against 0
  // and still pass.
  EXPECT_GT(total, 100);
}

}  // namespace
}  // namespace stats

namespace stats {
namespace {

// Every field of both record kinds as a value of every kind, the kinds the test store
// refuses among them: each record lands in its pass's ledger exactly once, counted or held
// under a reason about the field that holds the odd kind.
TEST(Ledger, EveryRecordOnceUnderOneOutcome) {
  const auto text = [](const char* value) {
    return [value](bson_t* b, const char* k) { BSON_APPEND_UTF8(b, k, value); };
  };
  const auto int32 = [](std::int32_t value) {
    return [value](bson_t* b, const char* k) { BSON_APPEND_INT32(b, k, value); };
  };
  for (const char* field : {"userid", "create_time", "isnewestbid", "hasphone"}) {
    for (const testing_support::HostileKind& kind : testing_support::HostileKinds()) {
      SCOPED_TRACE(std::string(field) + " as " + kind.name);
      const pushstats::mongodb::BsonDocument doc = testing_support::RecordWith(
          field, kind, {{"userid", text(kUser)}, {"create_time", int32(static_cast<std::int32_t>(kMarch5))},
                        {"isnewestbid", int32(1)}, {"hasphone", int32(0)}});
      DayTable table;
      ASSERT_TRUE(table.Build(kDefaultWindow).ok());
      const DayIndex days(table);
      PushTally tally(days);
      tally.AddRecord(*doc.get());
      const Ledger& ledger = tally.ledger();
      // The ledger is complete without Flush, since the outcome is entered as the record is added.
      // A sum of 1 rules out a record entered twice as well as one entered nowhere.
      ASSERT_EQ(ledger.counted() + ledger.Held(), 1);
      const std::vector<Ledger::Line> lines = ledger.Lines();
      // Only held records have lines, so an empty list means the record was counted. Otherwise
      // there is exactly one line, and index 0 is it.
      if (lines.empty()) continue;  // a kind the field is read by as it is
      EXPECT_TRUE(RowOf(lines[0].reason).name.starts_with(field)) << RowOf(lines[0].reason).name;
      ASSERT_NE(lines[0].example, nullptr);
      // For a push the example carries a filter, by which someone can find the record in the store
      // again.
      EXPECT_FALSE(lines[0].example->find.absent()) << "a filter to look the example up by";
    }
  }
  for (const char* field : {"_id", "s_phone", "l_bindphonetime"}) {
    for (const testing_support::HostileKind& kind : testing_support::HostileKinds()) {
      SCOPED_TRACE(std::string(field) + " as " + kind.name);
      const pushstats::mongodb::BsonDocument doc = testing_support::RecordWith(
          field, kind, {{"_id", [](bson_t* b, const char* k) {
                           bson_oid_t oid;
                           bson_oid_init_from_string(&oid, kUser);
                           BSON_APPEND_OID(b, k, &oid);
                         }},
                        {"s_phone", text("138")},
                        {"l_bindphonetime", [](bson_t* b, const char* k) { BSON_APPEND_INT64(b, k, kMarch5); }}});
      DayTable table;
      ASSERT_TRUE(table.Build(kDefaultWindow).ok());
      PhoneBindings bindings;
      Ledger ledger;
      // The ledger is an optional last argument. The return value is true for a held record too,
      // so only the ledger shows that something was odd.
      ASSERT_TRUE(AddUserRecord(*doc.get(), DayIndex(table), bindings, &ledger));
      ASSERT_EQ(ledger.counted() + ledger.Held(), 1);
      const std::vector<Ledger::Line> lines = ledger.Lines();
      if (lines.empty()) continue;
      const std::string_view name = RowOf(lines[0].reason).name;
      // Reasons for user records do not begin with the field's name as those for pushes do, so
      // each field is matched by a piece of text its reasons contain.
      const std::string_view about = std::string_view(field) == "_id"               ? "id_"
                                     : std::string_view(field) == "s_phone"         ? "phone"
                                                                                    : "bind_time";
      EXPECT_NE(name.find(about), std::string_view::npos) << name;
      ASSERT_NE(lines[0].example, nullptr);
      EXPECT_FALSE(lines[0].example->id.empty()) << "the user's own _id";
    }
  }
}

}  // namespace
}  // namespace stats
