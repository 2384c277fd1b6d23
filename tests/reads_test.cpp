// The reads in this process against the local stores: the user read that selects on the
// store the users who may have bound a phone in the window, against the read of every user
// of the application, over hostile users; the evidence its counts give; and every read
// after a connection cut in its middle, against the same read undisturbed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pushstats/mongodb/bson.h"
#include "stats_job/reads/bindings.h"
#include "stats_job/reads/checks.h"
#include "stats_job/reads/grouped_read.h"
#include "stats_job/reads/push_reads.h"
#include "stats_job/reads/queries.h"
#include "support/fault_proxy.h"
#include "support/hostile.h"
#include "support/job_fixture.h"
#include "support/log_capture.h"

namespace {

using pushstats::common::DocMap;
using pushstats::common::List;
using pushstats::common::ObjectId;
using pushstats::common::Value;
using pushstats::mongodb::BsonDocument;
using pushstats::mongodb::MongodbSim;
using testing_support::FaultProxy;
using testing_support::Id;
using testing_support::JobTest;
using testing_support::kDay;
using testing_support::kMarch5;
using testing_support::Uid;

// Short waits between attempts: the tests count retries, not seconds.
const stats::RetryPolicy kQuick{4, std::chrono::milliseconds(10), 20};

class ReadsTest : public JobTest {
 protected:
  void SetUp() override {
    // Local days, as the job requires: UTC+8 throughout.
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    JobTest::SetUp();
  }

  MongodbSim Handle(bool push, const std::string& addr = "") const {
    MongodbSim handle = push ? testing_support::PushHandle(*env_) : testing_support::MainHandle(*env_);
    if (!addr.empty()) handle.MongodbAddr = addr;
    handle.InitPool();
    EXPECT_TRUE(handle.C);
    return handle;
  }

  // user id -> day number of the users whose binding day the rules put in the window, as a
  // read of the users gives them.
  static std::map<std::string, std::int32_t> BoundInWindow(const stats::PhoneBindings& bindings,
                                                           const stats::DayIndex& days) {
    std::map<std::string, std::int32_t> bound;
    bindings.ForEach(
        [&](const stats::PackedId& id, std::int32_t day) {
          if (!days.HoldsDayNumber(day)) return;
          std::string hex;
          for (const std::uint8_t byte : id.bytes) hex += fmt::format("{:02x}", byte);
          bound[hex] = day;
        },
        [&](std::string_view id, std::int32_t day) {
          if (days.HoldsDayNumber(day)) bound[std::string(id)] = day;
        });
    return bound;
  }

  // The users that a query of the main store reads into bindings.
  stats::PassStats ReadWith(MongodbSim& store, const stats::DayIndex& days, stats::PhoneBindings& bindings,
                            const std::function<pushstats::mongodb::MgoSess&(pushstats::mongodb::MgoSess&)>& query) {
    pushstats::mongodb::MgoSess sess = store.GetMgoConn();
    pushstats::mongodb::MgoIter it = query(sess).Iter();
    stats::Progress progress("test", std::nullopt);
    stats::PassStats read;
    EXPECT_TRUE(stats::ReadPhoneBindings(it, days, progress, bindings, read).ok());
    return read;
  }
};

// Users of application 2 with a phone and a binding time of every kind the store holds,
// around both bounds of each window in seconds and in milliseconds, at the 12-digit edge,
// as text of several forms, absent; others without a phone, of another application, with
// ids that are not ObjectIds. The users each window's read selects bind the days the read
// of every user gives them, user by user.
TEST_F(ReadsTest, SelectedUsersBindAsEveryUserDoes) {
  const stats::Window windows[] = {
      stats::kDefaultWindow,
      {{2025, 3, 5}, {2025, 3, 5}},
      {{5138, 11, 16}, {5138, 11, 16}},
      {{1970, 1, 1}, {1970, 1, 2}},
  };
  std::vector<std::function<void(bson_t*, const char*)>> times;
  const auto number = [&](std::int64_t n) {
    times.push_back([n](bson_t* b, const char* k) { BSON_APPEND_INT64(b, k, n); });
    if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max()) {
      times.push_back([n](bson_t* b, const char* k) { BSON_APPEND_INT32(b, k, static_cast<std::int32_t>(n)); });
    }
    for (const double fraction : {0.0, -0.5, 0.5}) {
      times.push_back([n, fraction](bson_t* b, const char* k) { BSON_APPEND_DOUBLE(b, k, static_cast<double>(n) + fraction); });
    }
    for (const std::string& text : {std::to_string(n), "+" + std::to_string(n), "00" + std::to_string(n),
                                   std::to_string(n) + " ", std::to_string(n) + "\n"}) {
      times.push_back([text](bson_t* b, const char* k) { BSON_APPEND_UTF8(b, k, text.c_str()); });
    }
    times.push_back([n](bson_t* b, const char* k) {
      bson_t list;
      bson_append_array_begin(b, k, -1, &list);
      BSON_APPEND_INT64(&list, "0", n);
      bson_append_array_end(b, &list);
    });
  };
  for (const stats::Window& window : windows) {
    const stats::CreateTimeBounds b = stats::WindowBounds(window);
    for (const std::int64_t edge : {b.from, b.to}) {
      for (const std::int64_t d : std::vector<std::int64_t>{-kDay - 1, -kDay, -1, 0, 1, kDay - 1}) {
        number(edge + d);
        for (const std::int64_t ms : {-1, 0, 1, 999}) number((edge + d) * 1000 + ms);
      }
    }
  }
  for (const std::int64_t n : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{99'999'999'999},
                               std::int64_t{100'000'000'000}, std::int64_t{-100'000'000'000},
                               std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    number(n);
  }
  times.push_back(nullptr);  // absent
  for (const testing_support::HostileKind& kind : testing_support::HostileKinds()) times.push_back(kind.append);

  main_->Drop("kelp", "user");
  std::vector<BsonDocument> users;
  for (const auto& time : times) {
    // The same time for a user with a phone, one with its second phone, one without a phone,
    // one of another application and one whose _id is text.
    for (int variant = 0; variant < 5; ++variant) {
      BsonDocument& user = users.emplace_back();
      const int n = static_cast<int>(users.size());
      if (variant == 4) {
        BSON_APPEND_UTF8(user.get(), "_id", ("text-" + std::to_string(n)).c_str());
      } else {
        bson_oid_t oid;
        bson_oid_init_from_data(&oid, Id(100000 + n).bytes().data());
        BSON_APPEND_OID(user.get(), "_id", &oid);
      }
      BSON_APPEND_INT32(user.get(), "i_appid", variant == 3 ? 3 : 2);
      if (variant == 1) {
        BSON_APPEND_UTF8(user.get(), "s_phone", "");
        BSON_APPEND_UTF8(user.get(), "s_m_phone", "139");
      } else if (variant != 2) {
        BSON_APPEND_UTF8(user.get(), "s_phone", "138");
      }
      if (time) time(user.get(), "l_bindphonetime");
    }
  }
  // Kinds the store refuses are left out here; retry_test.cpp holds them against the rules.
  EXPECT_GT(main_->InsertRawMany("kelp", "user", users), static_cast<std::int64_t>(users.size()) * 9 / 10);
  MongodbSim store = Handle(false);
  for (const stats::Window& window : windows) {
    SCOPED_TRACE(stats::WindowText(window));
    stats::DayTable table;
    ASSERT_TRUE(table.Build(window).ok());
    const stats::DayIndex days(table);
    stats::PhoneBindings every, selected;
    const stats::PassStats all = ReadWith(store, days, every, [](auto& s) -> auto& { return stats::UserQuery(s); });
    const stats::BindTimeSelection selection = stats::SelectBindTimes(window);
    const stats::PassStats some =
        ReadWith(store, days, selected, [&](auto& s) -> auto& { return stats::UserQuery(s, selection); });
    const auto want = BoundInWindow(every, days);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(BoundInWindow(selected, days), want);
    if (!selection.everyone) {
      EXPECT_LT(some.read, all.read);
    }
  }
}

// The evidence of the user read: where the users it selected show none, the store's counts
// tell "no user has a phone" and "none has a readable binding time" from "nobody bound a
// phone in the window", as the read of every user does.
TEST_F(ReadsTest, TheEvidenceOfTheUsersIsTheStoresWhole) {
  const auto user = [](int i, DocMap fields) {
    fields["_id"] = Value(Id(i));
    fields["i_appid"] = Value(2);
    return fields;
  };
  const std::int64_t yearBefore = kMarch5 - 365 * kDay;
  struct Case {
    const char* name;
    std::vector<DocMap> users;
    stats::UserEvidence want;
  };
  const Case cases[] = {
      {"bound a year before, in both units",
       {user(1, {{"s_phone", Value("1")}, {"l_bindphonetime", Value::Int(yearBefore)}}),
        user(2, {{"s_phone", Value("1")}, {"l_bindphonetime", Value(yearBefore * 1000)}}),
        user(3, {{"s_m_phone", Value("1")}, {"l_bindphonetime", Value(static_cast<double>(yearBefore))}}),
        user(4, {{"s_phone", Value("1")}})},
       {4, 3, 1}},
      {"phones without a readable binding time",
       {user(1, {{"s_phone", Value("1")}}), user(2, {{"s_phone", Value("1")}, {"l_bindphonetime", Value("soon")}}),
        user(3, {{"s_phone", Value("1")}, {"l_bindphonetime", Value(List{Value::Int(kMarch5)})}}),
        user(4, {{"s_phone", Value(List{Value("1")})}, {"l_bindphonetime", Value::Int(yearBefore)}})},
       {3, 0, 1}},
      {"no phone", {user(1, {{"s_phone", Value("")}, {"l_bindphonetime", Value::Int(yearBefore)}}),
                    user(2, {{"s_phone", Value(138)}})}, {0, 0, 0}},
  };
  MongodbSim store = Handle(false);
  const stats::Window night{{2025, 3, 5}, {2025, 3, 5}};
  stats::DayTable table;
  ASSERT_TRUE(table.Build(night).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    main_->Drop("kelp", "user");
    main_->Insert("kelp", "user", c.users);
    stats::PhoneBindings bindings;
    stats::PassStats users;
    stats::UserEvidence evidence;
    const stats::Status s = stats::ReadUserBindings(store, night, stats::DayIndex(table), bindings, users, evidence);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_LT(users.read, static_cast<std::int64_t>(c.users.size()));
    EXPECT_EQ(users.inStore, static_cast<std::int64_t>(c.users.size()));
    EXPECT_EQ((std::tuple{evidence.withPhone, evidence.readable, evidence.absent}),
              (std::tuple{c.want.withPhone, c.want.readable, c.want.absent}));
  }
}

// Every read after its connection is cut between two batches: the unit is read again, once,
// and the counts equal those of the same read undisturbed.
TEST_F(ReadsTest, ACutConnectionCostsOneRetry) {
  // More users than a batch who may have bound a phone in the window.
  std::vector<DocMap> users;
  for (int i = 0; i < 250; ++i) {
    users.push_back({{"_id", Value(Id(5000 + i))}, {"i_appid", Value(2)}, {"s_phone", Value("1")},
                     {"l_bindphonetime", Value::Int(kMarch5 + i)}});
  }
  main_->Insert("kelp", "user", users);
  using Read = std::function<stats::Status(MongodbSim&, stats::DayTable&, stats::PassStats&, std::int64_t&)>;
  const auto push = [](auto read) -> Read {
    return [read](MongodbSim& store, stats::DayTable& table, stats::PassStats& pass, std::int64_t& withPhone) {
      stats::PushReadStats stats;
      const stats::Status s = read(store, table, stats);
      pass = stats.records;
      withPhone = 0;
      return s;
    };
  };
  const struct {
    const char* name;
    bool pushStore;
    Read read;
  } cases[] = {
      {"the window with one cursor", true, push([](MongodbSim& store, stats::DayTable& table, stats::PushReadStats& s) {
         return stats::ReadPushLogWindow(store, table, stats::DayIndex(table), s, {}, kQuick);
       })},
      {"day by day, two at once", true, push([](MongodbSim& store, stats::DayTable& table, stats::PushReadStats& s) {
         return stats::ReadPushLogByDay(store, table, stats::DayIndex(table), 2, s, {}, kQuick);
       })},
      {"grouped, four at once", true, push([](MongodbSim& store, stats::DayTable& table, stats::PushReadStats& s) {
         return stats::ReadPushLogGrouped(store, table, stats::DayIndex(table), 4, s, {}, kQuick);
       })},
      {"the users", false, [](MongodbSim& store, stats::DayTable& table, stats::PassStats& pass, std::int64_t& withPhone) {
         stats::PhoneBindings bindings;
         stats::UserEvidence evidence;
         const stats::Status s =
             stats::ReadUserBindings(store, stats::kDefaultWindow, stats::DayIndex(table), bindings, pass, evidence, {}, kQuick);
         withPhone = static_cast<std::int64_t>(bindings.Size());
         return s;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = [&](const std::string& addr, stats::PassStats& pass, std::int64_t& withPhone) {
      stats::DayTable table;
      EXPECT_TRUE(table.Build(stats::kDefaultWindow).ok());
      MongodbSim store = Handle(c.pushStore, addr);
      const stats::Status s = c.read(store, table, pass, withPhone);
      EXPECT_TRUE(s.ok()) << s.message();
      std::vector<std::int64_t> numbers;
      for (const auto& entry : table) {
        for (const stats::KindTally& tally : entry.result->kinds) {
          numbers.insert(numbers.end(), {tally.PushCount, static_cast<std::int64_t>(tally.PushPerson.NoPhoneSize()),
                                         static_cast<std::int64_t>(tally.PushPerson.Size())});
        }
        numbers.push_back(entry.result->TextUserPushes);
      }
      return numbers;
    };
    stats::PassStats calm, cut;
    std::int64_t calmPhones = 0, cutPhones = 0;
    const std::vector<std::int64_t> want = run("", calm, calmPhones);
    FaultProxy proxy(c.pushStore ? env_->push_addr : env_->main_addr);
    proxy.Arm("getMore", FaultProxy::Mode::kCut);
    std::vector<std::int64_t> got;
    const std::string logged = testing_support::Logged([&] { got = run(proxy.Addr(), cut, cutPhones); });
    ASSERT_TRUE(proxy.Triggered());
    EXPECT_EQ(got, want);
    EXPECT_EQ(cut.read, calm.read);
    EXPECT_EQ(cut.ledger.counted(), calm.ledger.counted());
    EXPECT_EQ(cut.ledger.Held(), calm.ledger.Held());
    EXPECT_EQ(cutPhones, calmPhones);
    ASSERT_EQ(cut.retries.size(), 1u) << logged;
    EXPECT_EQ(cut.retries[0].attempt, 2);
    EXPECT_FALSE(cut.retries[0].cause.empty());
    EXPECT_NE(logged.find("retry: "), std::string::npos) << logged;
  }
}

// A day whose every attempt is cut, among four days at once, fails the read after its last
// attempt and ends the others: the error names the day.
TEST_F(ReadsTest, ADayThatKeepsFailingEndsTheOthers) {
  FaultProxy proxy(env_->push_addr);
  proxy.Arm("getMore", FaultProxy::Mode::kCut, {}, 0, kQuick.attempts);
  MongodbSim store = Handle(true, proxy.Addr());
  stats::DayTable table;
  ASSERT_TRUE(table.Build(stats::kDefaultWindow).ok());
  stats::PushReadStats grouped;
  stats::Status s = stats::Status::Ok();
  testing_support::Logged([&] { s = stats::ReadPushLogGrouped(store, table, stats::DayIndex(table), 4, grouped, {}, kQuick); });
  EXPECT_EQ(proxy.Fired(), kQuick.attempts);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.message().starts_with("the aggregation of 2025-03-20 failed: ")) << s.message();
  EXPECT_EQ(grouped.records.retries.size(), static_cast<std::size_t>(kQuick.attempts - 1));
  EXPECT_LT(grouped.days, 46);
}

// The checks name each input collection that lacks the index its read needs, with the
// command that creates it, until it exists; a read day by day is told how many scans it
// costs without one.
TEST_F(ReadsTest, TheChecksNameTheIndexesTheReadsLack) {
  MongodbSim push = Handle(true), main = Handle(false);
  stats::DayTable table;
  ASSERT_TRUE(table.Build(stats::kDefaultWindow).ok());
  const auto warnings = [&](bool byDay) {
    pushstats::mongodb::MgoSess sess = push.GetMgoConn();
    stats::StatisticsDocuments documents;
    std::vector<stats::IndexWarning> found;
    testing_support::Logged([&] {
      const stats::Status s = stats::Preflight(push, main, sess, table, testing_support::kDefaultTarget.collection,
                                               byDay, documents, found);
      EXPECT_TRUE(s.ok()) << s.message();
    });
    push.DestoryMongoConn(sess);
    return found;
  };
  std::vector<stats::IndexWarning> lacking = warnings(false);
  ASSERT_EQ(lacking.size(), 2u);
  EXPECT_EQ(lacking[0], (stats::IndexWarning{"push.subrecommend_log", "no index leads with create_time",
                                             "the read of the window scans the whole collection",
                                             "db.getSiblingDB(\"push\").subrecommend_log.createIndex({create_time: 1})"}));
  EXPECT_EQ(lacking[1], (stats::IndexWarning{"kelp.user", "no index leads with i_appid, then l_bindphonetime",
                                             "the user read scans every user to select those who may have bound a "
                                             "phone in the window",
                                             "db.getSiblingDB(\"kelp\").user.createIndex({i_appid: 1, "
                                             "l_bindphonetime: 1})"}));
  EXPECT_EQ(warnings(true)[0].effect, "each of the 46 days' reads scans the whole collection");
  // An index that leads with another field serves neither.
  push_->CreateIndex("push", "subrecommend_log", {"userid", "create_time"});
  main_->CreateIndex("kelp", "user", {"i_appid"});
  EXPECT_EQ(warnings(false).size(), 2u);
  push_->CreateIndex("push", "subrecommend_log", {"create_time"});
  main_->CreateIndex("kelp", "user", {"i_appid", "l_bindphonetime"});
  EXPECT_TRUE(warnings(true).empty());
}

}  // namespace
