// What a read does after a failure, and which users it selects, in memory: which failures
// are read again and how often; the threads of a read by day when some cannot start; and
// the binding times the user read selects on the store, held against the rules for values
// the test store cannot hold (decimal128, NaN) and at every edge of a window. The reads
// against real stores are in reads_test.cpp and fault_test.cpp.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "pushstats/mongodb/bson.h"
#include "stats_job/core/stop_flag.h"
#include "stats_job/reads/bindings.h"
#include "stats_job/reads/checks.h"
#include "stats_job/reads/queries.h"
#include "stats_job/reads/retry.h"
#include "support/log_capture.h"

namespace stats {
namespace {

TEST(IsTransient, TheStoresPassingFailuresOnly) {
  using pushstats::common::ErrorDomain;
  const struct {
    Status failure;
    bool transient;
  } cases[] = {
      {Status(ErrorDomain::kDriver, 4, "Failed to read 4 bytes: socket error or timeout"), true},
      {Status(ErrorDomain::kDriver, 13053, "No suitable servers found"), true},
      {Status(ErrorDomain::kServer, 43, "cursor id 7360917362181346000 not found"), true},
      {Status(ErrorDomain::kServer, 11602, "interrupted due to repl state change"), true},
      {Status(ErrorDomain::kDriver, 11, "Authentication failed."), false},
      {Status(ErrorDomain::kServer, 2, "unknown operator: $foo"), false},
      {Error(Code::kReadFailed, "a record is corrupt: socket error or timeout"), false},
      {Error(Code::kStopped, "stopped by SIGTERM"), false},
      {Status::Ok(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTransient(c.failure), c.transient) << c.failure.message();
}

// A unit that fails `failures` times with `error`, then succeeds; what it read before each
// failure is `read`.
struct Flaky {
  int failures;
  Status failure{pushstats::common::ErrorDomain::kDriver, 4, "Failed to read 4 bytes: socket error or timeout"};
  int calls = 0;
  Status operator()(std::int64_t& read) {
    read = 100 * ++calls;
    return calls <= failures ? failure : Status::Ok();
  }
};

TEST(WithRetries, ReadsAgainOnlyWhatMayPass) {
  const RetryPolicy policy{4, std::chrono::milliseconds(1), 20};
  const auto never = [] { return false; };
  struct Case {
    const char* name;
    Flaky unit;
    bool ok;
    int calls;
  };
  const Case cases[] = {
      {"no failure", {0}, true, 1},
      {"two transient failures", {2}, true, 3},
      {"a failure that lasts", {10}, false, 4},
      {"a refused login", {10, Status(pushstats::common::ErrorDomain::kDriver, 11, "Authentication failed.")}, false, 1},
      {"the library's refusal",
       {10, Status(pushstats::common::ErrorDomain::kLibrary,
                   static_cast<std::int32_t>(pushstats::common::LibraryCode::kDeadlineExceeded), "deadline passed")},
       false, 1},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    RetryLog log(policy.perRead);
    const std::string logged = testing_support::Logged([&] {
      const Status s = WithRetries(policy, log, "the read of 2025-03-05", "2025-03-05", never, std::ref(c.unit));
      EXPECT_EQ(s.ok(), c.ok) << s.message();
    });
    EXPECT_EQ(c.unit.calls, c.calls);
    const std::vector<Retry> retries = log.retries();
    ASSERT_EQ(retries.size(), static_cast<std::size_t>(c.calls - 1));
    for (std::size_t i = 0; i < retries.size(); ++i) {
      EXPECT_EQ(retries[i], (Retry{"2025-03-05", static_cast<int>(i) + 2, c.unit.failure.message()}));
    }
    if (!retries.empty()) {
      EXPECT_NE(logged.find("retry: the read of 2025-03-05 failed after 100 records (Failed to read 4 bytes: socket "
                            "error or timeout); it is read again from its start in 0.0 s (attempt 2 of 4)"),
                std::string::npos) << logged;
    }
  }
}

TEST(WithRetries, TheReadsBudgetAndAStopEndIt) {
  const RetryPolicy policy{4, std::chrono::milliseconds(1), 3};
  RetryLog log(policy.perRead);
  Flaky first{2}, second{10};
  testing_support::Logged([&] {
    EXPECT_TRUE(WithRetries(policy, log, "a", "a", [] { return false; }, std::ref(first)).ok());
    // One retry left in the read's budget: the second unit fails after it.
    EXPECT_FALSE(WithRetries(policy, log, "b", "b", [] { return false; }, std::ref(second)).ok());
  });
  EXPECT_EQ(second.calls, 2);
  EXPECT_EQ(log.retries().size(), 3u);

  // Another unit's failure (or a stop signal) ends the unit without a further attempt.
  RetryLog fresh(policy.perRead);
  Flaky third{10};
  EXPECT_FALSE(WithRetries(policy, fresh, "c", "c", [] { return true; }, std::ref(third)).ok());
  EXPECT_EQ(third.calls, 1);
  EXPECT_TRUE(fresh.retries().empty());
}

// A transient failure that a stop keeps from being read again ends as stopped when a stop
// signal came, before the wait or during it; another unit's failure leaves the unit's own.
TEST(WithRetries, AStopSignalEndsAUnitAsStopped) {
  const struct {
    const char* name;
    int signal;          // the stop signal that comes, or 0 for another unit's failure
    bool duringTheWait;  // else before the first retry's wait
    bool stopped;
  } cases[] = {
      {"a signal before the wait", SIGTERM, false, true},
      {"a signal during the wait", SIGINT, true, true},
      {"another unit's failure before the wait", 0, false, false},
      {"another unit's failure during the wait", 0, true, false},
  };
  const RetryPolicy policy{4, std::chrono::milliseconds(60'000), 20};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestStop(0);
    RetryLog log(policy.perRead);
    Flaky unit{10};
    std::atomic<bool> ending{false};
    const auto stop = [&] {
      // Asked once after the failure, then while waiting: during the wait it turns.
      if (!c.duringTheWait) ending = true;
      if (c.duringTheWait && unit.calls == 1 && !ending.exchange(true)) return false;
      if (c.signal != 0) RequestStop(c.signal);
      return ending.load();
    };
    Status s;
    testing_support::Logged([&] { s = WithRetries(policy, log, "a", "a", stop, std::ref(unit)); });
    EXPECT_EQ(unit.calls, 1);
    EXPECT_EQ(Is(s, Code::kStopped), c.stopped) << s.message();
    if (c.stopped) {
      EXPECT_EQ(s.message(), std::string("stopped by ") + SignalName(c.signal));
    }
    EXPECT_EQ(log.retries().size(), c.duringTheWait ? 1u : 0u);
  }
  RequestStop(0);
}

// Threads that cannot be started leave the work to those that could, or to the caller;
// every unit of the shared queue is done once, and nothing ends the process.
TEST(RunOnThreads, ThreadsThatCannotStart) {
  for (const int startable : {0, 1, 2, 4}) {
    SCOPED_TRACE(startable);
    std::atomic<int> next{0}, done{0};
    constexpr int kUnits = 200;
    const auto work = [&] {
      while (next++ < kUnits) ++done;
    };
    int started = 0;
    const ThreadStarter start = [&](const std::function<void()>& w) {
      if (started++ == startable) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::jthread(w);
    };
    std::size_t ran = 0;
    const std::string logged = testing_support::Logged([&] { ran = RunOnThreads(4, work, start); });
    EXPECT_EQ(done, kUnits);
    EXPECT_EQ(ran, static_cast<std::size_t>(std::max(startable, 1)));
    EXPECT_EQ(logged.find("could not be started") != std::string::npos, startable < 4) << logged;
  }
}

// The user read selects on the store the users whose binding time may put them in the
// window: every value whose day the rules put in the window is selected, with the store's
// rules (numbers compared by value whatever their kind, text always, anything else never
// unless every user is). Values the test store refuses (decimal128, NaN) are here only.
class BindTimeSelectionTest : public testing::Test {
 protected:
  // The day number the rules give a user with a phone and this binding time.
  static std::int32_t RulesDay(const std::function<void(bson_t*)>& bound, const DayIndex& days) {
    pushstats::mongodb::BsonDocument user;
    bson_oid_t oid;
    bson_oid_init_from_string(&oid, "5f1e2d3c4b5a69788796a5b4");
    BSON_APPEND_OID(user.get(), "_id", &oid);
    BSON_APPEND_UTF8(user.get(), "s_phone", "13800000000");
    bound(user.get());
    PhoneBindings bindings;
    EXPECT_TRUE(AddUserRecord(*user.get(), days, bindings));
    return bindings.DayOf("5f1e2d3c4b5a69788796a5b4");
  }

  // Whether the store's filter takes the value: a number by its value (nothing for NaN).
  static bool Selected(const BindTimeSelection& s, std::optional<double> number, bool text) {
    if (s.everyone || text) return true;
    if (!number || std::isnan(*number)) return false;
    const auto in = [&](CreateTimeBounds b) {
      return *number >= static_cast<double>(b.from) && *number < static_cast<double>(b.to);
    };
    return in(s.seconds) || in(s.millis);
  }
};

TEST_F(BindTimeSelectionTest, EveryTimeTheRulesCountIsSelected) {
  const Window windows[] = {
      {{1970, 1, 1}, {1970, 1, 1}},      // the epoch's day: every user
      {{1970, 1, 4}, {1970, 1, 4}},      // near it, with negative bounds widened
      kDefaultWindow,
      {{2025, 3, 5}, {2025, 3, 5}},      // one night
      {{5138, 11, 16}, {5138, 11, 17}},  // where times of 12 digits start (read as milliseconds)
      {{9999, 12, 31}, {9999, 12, 31}},
  };
  for (const Window& window : windows) {
    SCOPED_TRACE(WindowText(window));
    DayTable table;
    ASSERT_TRUE(table.Build(window).ok());
    const DayIndex days(table);
    const BindTimeSelection selection = SelectBindTimes(window);
    const CreateTimeBounds b = WindowBounds(window);
    EXPECT_EQ(selection.everyone, window.first.year == 1970 && window.first.day == 1);

    std::vector<std::int64_t> integers = {0, -1, 1, std::numeric_limits<std::int64_t>::max(),
                                          std::numeric_limits<std::int64_t>::min(), 99'999'999'999, 100'000'000'000,
                                          -100'000'000'000};
    for (const std::int64_t edge : {b.from, b.to}) {
      for (const std::int64_t d : std::vector<std::int64_t>{-kSecondsPerDay - 1, -1, 0, 1, kSecondsPerDay}) {
        integers.push_back(edge + d);
        for (const std::int64_t ms : {-1000, -999, -1, 0, 1, 999, 1000}) integers.push_back((edge + d) * 1000 + ms);
      }
    }
    int counted = 0;
    for (const std::int64_t n : integers) {
      SCOPED_TRACE(n);
      const bool inWindow = days.HoldsDayNumber(RulesDay([&](bson_t* u) { BSON_APPEND_INT64(u, "l_bindphonetime", n); }, days));
      counted += inWindow;
      if (inWindow) {
        EXPECT_TRUE(Selected(selection, static_cast<double>(n), false));
      }
      for (const double fraction : {-0.5, 0.5}) {
        const double d = static_cast<double>(n) + fraction;
        if (days.HoldsDayNumber(RulesDay([&](bson_t* u) { BSON_APPEND_DOUBLE(u, "l_bindphonetime", d); }, days))) {
          EXPECT_TRUE(Selected(selection, d, false)) << d;
        }
      }
      if (days.HoldsDayNumber(RulesDay([&](bson_t* u) { BSON_APPEND_UTF8(u, "l_bindphonetime", std::to_string(n).c_str()); }, days))) {
        EXPECT_TRUE(Selected(selection, std::nullopt, true));
      }
    }
    EXPECT_GT(counted, 0) << "the edges include times of the window";

    // Decimal128 and NaN read as 0 by the rules: the epoch's day, which only a window that
    // selects every user reaches. The store compares a decimal by its value.
    bson_decimal128_t dec;
    for (const std::int64_t n : {b.from, b.from * 1000, std::int64_t{0}}) {
      bson_decimal128_from_string(std::to_string(n).c_str(), &dec);
      if (days.HoldsDayNumber(RulesDay([&](bson_t* u) { BSON_APPEND_DECIMAL128(u, "l_bindphonetime", &dec); }, days))) {
        EXPECT_TRUE(Selected(selection, static_cast<double>(n), false));
      }
    }
    const bool nanCounts =
        days.HoldsDayNumber(RulesDay([&](bson_t* u) { BSON_APPEND_DOUBLE(u, "l_bindphonetime", std::nan("")); }, days));
    if (nanCounts) {
      EXPECT_TRUE(Selected(selection, std::nan(""), false));
    }
  }
}

// The selection is what makes a night cheap: a binding a year before a nightly window, in
// either unit, is not read.
TEST_F(BindTimeSelectionTest, ANightSelectsItsDaysOnly) {
  const BindTimeSelection night = SelectBindTimes({{2025, 3, 5}, {2025, 3, 5}});
  EXPECT_FALSE(night.everyone);
  const std::int64_t yearBefore = WindowBounds({{2024, 3, 5}, {2024, 3, 5}}).from;
  EXPECT_FALSE(Selected(night, static_cast<double>(yearBefore), false));
  EXPECT_FALSE(Selected(night, static_cast<double>(yearBefore) * 1000, false));
  EXPECT_EQ(night.seconds.to - night.seconds.from, 5 * kSecondsPerDay);
}

// An index serves a read when its key leads with the read's fields in order, each ordering
// its values, over the whole collection.
TEST(HasIndexLeadingWith, TheKeysThatServeARange) {
  const std::vector<std::string_view> time{"create_time"}, users{"i_appid", "l_bindphonetime"};
  const struct {
    const char* name;
    IndexKey index;
    bool servesTime, servesUsers;
  } cases[] = {
      {"_id", {{{"_id", true}}}, false, false},
      {"create_time", {{{"create_time", true}}}, true, false},
      {"create_time, then userid", {{{"create_time", true}, {"userid", true}}}, true, false},
      {"userid, then create_time", {{{"userid", true}, {"create_time", true}}}, false, false},
      {"create_time hashed", {{{"create_time", false}}}, false, false},
      {"create_time, partial", {{{"create_time", true}}, true}, false, false},
      {"i_appid, then l_bindphonetime", {{{"i_appid", true}, {"l_bindphonetime", true}}}, false, true},
      {"and more", {{{"i_appid", true}, {"l_bindphonetime", true}, {"_id", true}}}, false, true},
      {"i_appid alone", {{{"i_appid", true}}}, false, false},
      {"the other way round", {{{"l_bindphonetime", true}, {"i_appid", true}}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HasIndexLeadingWith({c.index}, time), c.servesTime);
    EXPECT_EQ(HasIndexLeadingWith({c.index}, users), c.servesUsers);
    EXPECT_EQ(HasIndexLeadingWith({{{{"_id", true}}}, c.index}, users), c.servesUsers) << "among others";
  }
}

}  // namespace
}  // namespace stats
