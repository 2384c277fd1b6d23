// The grouped push-log read (--group-on-store) against the local stores: the built job both
// ways on the same data, document by document; failures and stop signals in one day of
// several read at once; and the read itself in this process, where the sanitizers see its
// threads.
#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>

#include "pushstats/mongodb/mongodb.h"
#include "stats_job/reads/grouped_read.h"
#include "stats_job/reads/queries.h"
#include "stats_job/program/stop_signal.h"
#include "support/fault_proxy.h"
#include "support/job_fixture.h"

namespace {

using nlohmann::json;
using pushstats::common::DocMap;
using pushstats::common::List;
using pushstats::common::Value;
using testing_support::FaultProxy;
using testing_support::ExpectSameOutcome;
using testing_support::Has;
using testing_support::JobRun;
using testing_support::JobTest;
using testing_support::kDay;
using testing_support::kDefaultTarget;
using testing_support::kMarch5;
using testing_support::LinesWith;
using testing_support::RunJob;
using testing_support::ReadReport;
using testing_support::ReportPath;
using testing_support::RunOutcome;
using testing_support::Uid;

using GroupedJob = JobTest;

// The record path, then the grouped read one day at a time and four at once, on the same
// data; the counts they write, document by document, and everything the run tells.
TEST_F(GroupedJob, BothWaysGiveTheSameDocuments) {
  struct Case {
    const char* name;
    std::function<void()> data;
    std::optional<std::int64_t> groups;  // the groups the store sends, when the data fixes them
    std::vector<std::string> args;        // of both runs
  };
  const Case cases[] = {
      {"the job tests' records", [] {}, std::nullopt, {}},
      // One user pushed with isnewestbid 1, 1.0 and NumberLong 1 and hasphone 0, 0.0 and
      // NumberLong 0, another with 0 in the same kinds: the store makes one group of each,
      // and the rules give each group the answer they give each of its records.
      {"equal numbers of several kinds", [&] {
         push_->Drop("push", "subrecommend_log");
         std::vector<DocMap> log;
         const Value kinds[] = {Value(1), Value(1.0), Value(std::int64_t{1})};
         const Value zeros[] = {Value(0), Value(0.0), Value(std::int64_t{0})};
         for (int i = 0; i < 3; ++i) {
           log.push_back(Push(Value(Uid(1)), Value::Int(kMarch5 + i), kinds[i], zeros[(i + 1) % 3]));
           log.push_back(Push(Value(Uid(2)), Value::Int(kMarch5 + i), zeros[i], zeros[i]));
         }
         push_->Insert("push", "subrecommend_log", log);
       }, 2, {"--allow-empty"}},  // the other days have no push at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seed();
    c.data();
    const RunOutcome records = RunAndCollect(c.args);
    for (const char* parallel : {"1", "4"}) {
      SCOPED_TRACE(std::string("--parallel ") + parallel);
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"--group-on-store", "--parallel", parallel});
      const RunOutcome grouped = RunAndCollect(args);
      ExpectSameOutcome(records, grouped);
      const json& pass = grouped.report["passes"]["push_log"];
      EXPECT_EQ(pass["read_one_by_one"], 0);
      EXPECT_EQ(LinesWith(grouped.run.output, " grouped by the store: ").size(), 47u) << "a line per day and one after";
      if (c.groups) {
        EXPECT_EQ(pass["groups"], *c.groups);
      }
    }
  }
}

// A day's aggregation that fails at every attempt, among four days at once, ends the read:
// nothing is written, and the day, the error and each retry are named. The wire breaks
// before the second batch of the one day that has one, at each of its four attempts.
TEST_F(GroupedJob, ADayThatKeepsFailingWritesNothing) {
  FaultProxy proxy(env_->push_addr);
  proxy.Arm("getMore", FaultProxy::Mode::kCut, {}, 0, 4);
  auto settings = Settings();
  settings["PUSH_STORE_ADDR"] = proxy.Addr();
  const std::string path = ReportPath("grouped-failed-day");
  const JobRun run = RunJob(settings, {"--group-on-store", "--parallel", "4", "--report", path});
  ASSERT_TRUE(proxy.Triggered());
  EXPECT_EQ(run.exit, 1) << run.output;
  EXPECT_TRUE(std::regex_search(run.output, std::regex(R"(job stopped: the push-log read ended after \d+ records? )"
                                                       R"(\(the aggregation of 2025-03-20 failed: [^)]+\); )"
                                                       "nothing was written")))
      << run.output;
  EXPECT_TRUE(Has(run, "mgo cur err ")) << run.output;
  EXPECT_EQ(LinesWith(run.output, "retry: the aggregation of 2025-03-20 failed after ").size(), 3u) << run.output;
  ExpectUntouched();
  const json report = ReadReport(path);
  EXPECT_EQ(report["passes"]["push_log"]["retries"].size(), 3u);
  EXPECT_EQ(report["exit"]["ending"], "read_failed");
  EXPECT_EQ(report["exit"]["step"], "push_log");
  EXPECT_EQ(report["passes"]["push_log"]["status"], "ended_early");
  EXPECT_EQ(report["passes"]["push_log"]["path"], "grouped");
  EXPECT_EQ(report["days_not_sent"].size(), 45u) << "every day with a document";
  EXPECT_EQ(report["days_without_document"], json({"2025-03-10"}));
}

// A stop signal while days are read at once: every day stops at its next group, nothing is
// written.
TEST_F(GroupedJob, StopSignalEndsEveryDay) {
  FaultProxy proxy(env_->push_addr);
  std::atomic<pid_t> pid{0};
  proxy.Arm("aggregate", FaultProxy::Mode::kPass, [&] {
    ::kill(pid.load(), SIGTERM);
    EXPECT_TRUE(testing_support::WaitUntilLogged("SIGTERM received"));
  }, 3);
  auto settings = Settings();
  settings["PUSH_STORE_ADDR"] = proxy.Addr();
  const std::string path = ReportPath("grouped-stopped");
  const JobRun run = RunJob(settings, {"--group-on-store", "--parallel", "4", "--report", path}, &pid);
  ASSERT_TRUE(proxy.Triggered());
  EXPECT_EQ(run.exit, 128 + SIGTERM) << run.output;
  EXPECT_TRUE(std::regex_search(run.output, std::regex(R"(job stopped: the push-log read ended after \d+ records? )"
                                                       R"(\(stopped by SIGTERM\); nothing was written)")))
      << run.output;
  EXPECT_LT(LinesWith(run.output, " grouped by the store: ").size(), 46u) << run.output;
  ExpectUntouched();
  const json report = ReadReport(path);
  EXPECT_EQ(report["exit"]["ending"], "stopped");
  EXPECT_EQ(report["exit"]["step"], "push_log");
  EXPECT_EQ(report["exit"]["signal"], "SIGTERM");
}

// The read in this process, four days at once: what ThreadSanitizer runs.
class GroupedReadThreads : public JobTest {
 protected:
  void SetUp() override {
    // Local days, as the job requires: UTC+8 throughout.
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    JobTest::SetUp();
    if (IsSkipped()) return;
    // A list of two days' times: read one by one and skipped once, as the record path does.
    push_->Insert("push", "subrecommend_log",
                  {Push(Value(Uid(1)), Value(List{Value::Int(kMarch5), Value::Int(kMarch5 + kDay)}), Value(1),
                        Value(0))});
    ASSERT_TRUE(table_.Build(stats::kDefaultWindow).ok());
  }

  // Every day's pushes, no-phone users and users of each kind.
  static std::vector<std::int64_t> Numbers(const stats::DayTable& table) {
    std::vector<std::int64_t> numbers;
    for (const auto& entry : table) {
      for (const stats::KindTally& tally : entry.result->kinds) {
        numbers.insert(numbers.end(), {tally.PushCount, static_cast<std::int64_t>(tally.PushPerson.NoPhoneSize()),
                                       static_cast<std::int64_t>(tally.PushPerson.Size())});
      }
    }
    return numbers;
  }

  pushstats::mongodb::MongodbSim Handle(const std::string& addr) const {
    pushstats::mongodb::MongodbSim handle = testing_support::PushHandle(*env_);
    handle.MongodbAddr = addr;
    handle.InitPool();
    EXPECT_TRUE(handle.C);
    return handle;
  }

  stats::DayTable table_;
};

TEST_F(GroupedReadThreads, DaysAtOnceEqualTheRecordPath) {
  pushstats::mongodb::MongodbSim store = Handle(env_->push_addr);
  stats::DayTable records;
  ASSERT_TRUE(records.Build(stats::kDefaultWindow).ok());
  stats::PassStats recordStats;
  {
    pushstats::mongodb::MgoSess sess = store.GetMgoConn();
    stats::Progress progress("test", std::nullopt);
    pushstats::mongodb::MgoIter it = stats::PushLogQuery(sess, stats::WindowBounds(stats::kDefaultWindow)).Iter();
    ASSERT_TRUE(stats::TallyPushLog(it, stats::DayIndex(records), progress, recordStats).ok());
  }
  stats::PushReadStats grouped;
  const stats::Status s = stats::ReadPushLogGrouped(store, table_, stats::DayIndex(table_), 4, grouped);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(Numbers(table_), Numbers(records));
  EXPECT_EQ(grouped.records.read, recordStats.read);
  EXPECT_EQ(grouped.records.skipped, 1);
  EXPECT_EQ(recordStats.skipped, 1);
  EXPECT_EQ(grouped.oneByOne, 1);
  EXPECT_EQ(grouped.days, 46);
}

}  // namespace
