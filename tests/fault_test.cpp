// The job under store faults, on stores of the test's own: a connection cut, a server
// killed (and restarted) or paused at a chosen moment of the run (a proxy in front of it
// sees the command go by), a wrong address, a host that does not resolve. A transient fault
// costs a retry and the run ends as an undisturbed one; a lasting one ends it within its
// retries. Nothing wrong is ever written.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fault_proxy.h"
#include "support/job_fixture.h"

namespace {

using testing_support::FaultProxy;
using testing_support::Has;
using testing_support::Id;
using testing_support::JobRun;
using testing_support::LinesWith;
using testing_support::JobTest;
using testing_support::PrivateStores;
using testing_support::RunJob;

using pushstats::common::DocMap;
using pushstats::common::Value;

using DayCounts = std::map<std::string, std::pair<int, int>>;
using Documents = std::map<std::string, std::vector<DocMap>>;

// The job's own timeouts made short: server selection 2 s. A store gone for good then ends a
// read within its four attempts' selections and the waits before the last three (1 + 2 + 4
// s), half as long again for the rest of the run.
constexpr auto kShortSelectionTime = std::chrono::seconds(2);
constexpr auto kReadBudget = (4 * kShortSelectionTime + std::chrono::seconds(7)) * 3 / 2;
const std::string kShortSelection = "serverSelectionTimeoutMS=2000";

class FaultTest : public JobTest {
 protected:
  void SetUp() override {
    if (!testing_support::StoreEnv::FromEnv()) GTEST_SKIP() << "run the tests through scripts/test";
    stores_.emplace(STORES_SCRIPT);
    ASSERT_TRUE(stores_->started());
    env_ = stores_->env();
    Connect();
    SeedNight();
    before_ = JobTest::Counts();
  }
  // The job tests' data, and more users than a batch who bound a phone in the window (never
  // pushed, so no count changes): the user read then has batches to cut between.
  void SeedNight() {
    Seed();
    std::vector<DocMap> users;
    for (int i = 0; i < 250; ++i) {
      users.push_back({{"_id", Value(Id(9000 + i))}, {"i_appid", Value(2)}, {"s_phone", Value("1")},
                       {"l_bindphonetime", Value::Int(testing_support::kMarch5 + i)}});
    }
    main_->Insert("kelp", "user", users);
  }
  // Every statistics document of the default collection by day, without its _id.
  Documents StatisticsDocuments() {
    Documents documents;
    for (DocMap doc : push_->Find("push", testing_support::kDefaultTarget.collection)) {
      doc.erase("_id");
      documents[*doc.at("ymd").get<std::string>()].push_back(std::move(doc));
    }
    return documents;
  }
  // What an undisturbed run leaves, the statistics seeded afresh before and after it.
  Documents Undisturbed() {
    const JobRun run = RunJob(Settings());
    EXPECT_EQ(run.exit, 0) << run.output;
    Documents documents = StatisticsDocuments();
    SeedStatistics(testing_support::kDefaultTarget, {"2025-03-10"});
    return documents;
  }
  void TearDown() override {
    push_.reset();
    main_.reset();
    stores_.reset();
  }
  // The job with one store reached through a proxy that runs action when `command` passes
  // (after `skip` of them). With uriOptions that store is given as a connection string with
  // those options ("socketTimeoutMS=2000"); with pid, the job's process id is kept there.
  JobRun RunWithFault(const char* store, const char* command, int skip, std::function<void()> action,
                      const std::string& uriOptions = "", std::atomic<pid_t>* pid = nullptr,
                      const std::vector<std::string>& args = {}) {
    auto settings = Settings();
    const std::string prefix = std::string(store) == "push" ? "PUSH_STORE" : "MAIN_STORE";
    FaultProxy proxy(settings[prefix + "_ADDR"]);
    proxy.Arm(command, FaultProxy::Mode::kPass, std::move(action), skip);
    if (uriOptions.empty()) {
      settings[prefix + "_ADDR"] = proxy.Addr();
    } else {
      settings.erase(prefix + "_ADDR");
      settings[prefix + "_URI"] = "mongodb://" + proxy.Addr() + "/?" + uriOptions;
    }
    // The driver's counters on, as in production: however the job ends, they must not
    // outlive it (the driver removes them only at a normal exit).
    settings[testing_support::kDriverCountersOff] = "";
    JobRun run = RunJob(settings, args, pid);
    EXPECT_TRUE(proxy.Triggered());
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/mongoc-" + std::to_string(run.pid)))
        << "the driver's counters outlived the job";
    return run;
  }

  std::optional<PrivateStores> stores_;
  DayCounts before_;
};

// The read paths and the write-back, each with the command to break it at (after `skip` of
// them) and the store that sees it.
struct Path {
  const char* name;
  const char* store;
  const char* command;
  int skip;
  std::vector<std::string> args;
};
const Path kPaths[] = {
    {"push-log read, one cursor", "push", "getMore", 0, {}},
    {"push-log read by day, two at once", "push", "getMore", 0, {"--parallel", "2"}},
    {"push-log read grouped, four at once", "push", "getMore", 0, {"--group-on-store", "--parallel", "4"}},
    {"user read", "main", "getMore", 0, {}},
    {"write-back, the 10th update", "push", "update", 9, {}},
};

// A connection cut in the middle of each read, and one update's: the unit is read (the
// update sent) again, once; the run ends as an undisturbed one, document by document.
TEST_F(FaultTest, ACutConnectionCostsOneRetry) {
  const Documents want = Undisturbed();
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    const std::string report = testing::TempDir() + "/report-cut.json";
    std::vector<std::string> args = path.args;
    args.insert(args.end(), {"--report", report});
    auto settings = Settings();
    const std::string key = std::string(path.store) == "push" ? "PUSH_STORE_ADDR" : "MAIN_STORE_ADDR";
    FaultProxy proxy(settings[key]);
    proxy.Arm(path.command, FaultProxy::Mode::kCut, {}, path.skip);
    settings[key] = proxy.Addr();
    const JobRun run = RunJob(settings, args);
    ASSERT_TRUE(proxy.Triggered());
    EXPECT_EQ(run.exit, 0) << run.output;
    EXPECT_EQ(StatisticsDocuments(), want);
    EXPECT_EQ(LinesWith(run.output, "retry: ").size(), 1u) << run.output;
    std::ifstream in(report);
    const nlohmann::json j = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    const nlohmann::json& retries = std::string(path.command) == "update" ? j["update_retries"]
                                    : std::string(path.store) == "main"   ? j["passes"]["users"]["retries"]
                                                                          : j["passes"]["push_log"]["retries"];
    EXPECT_EQ(retries.size(), 1u) << j.dump();
    SeedStatistics(testing_support::kDefaultTarget, {"2025-03-10"});
  }
}

// A stop signal that comes as a read's connection is cut: the unit is not read again, and
// the run ends as stopped on every path of the reads, nothing written.
TEST_F(FaultTest, AStopAtATransientFailureEndsTheReadAsStopped) {
  for (const Path& path : kPaths) {
    if (std::string(path.command) == "update") continue;  // the write-back sends again at once
    SCOPED_TRACE(path.name);
    const std::string report = testing::TempDir() + "/report-stopped-retry.json";
    std::vector<std::string> args = path.args;
    args.insert(args.end(), {"--report", report});
    auto settings = Settings();
    const std::string key = std::string(path.store) == "push" ? "PUSH_STORE_ADDR" : "MAIN_STORE_ADDR";
    FaultProxy proxy(settings[key]);
    std::atomic<pid_t> pid{0};
    // The connection is cut once the job has taken the signal.
    proxy.Arm(path.command, FaultProxy::Mode::kCut, [&] {
      ::kill(pid.load(), SIGTERM);
      EXPECT_TRUE(testing_support::WaitUntilLogged(" received: "));
    }, path.skip);
    settings[key] = proxy.Addr();
    const JobRun run = RunJob(settings, args, &pid);
    ASSERT_TRUE(proxy.Triggered());
    EXPECT_EQ(run.exit, 128 + SIGTERM) << run.output;
    const std::string pass = std::string(path.store) == "main" ? "user read" : "push-log read";
    EXPECT_EQ(LinesWith(run.output, "job stopped: the " + pass + " ended after ").size(), 1u) << run.output;
    EXPECT_TRUE(Has(run, "(stopped by SIGTERM); nothing was written")) << run.output;
    EXPECT_FALSE(Has(run, "job failed")) << run.output;
    std::ifstream in(report);
    const nlohmann::json j = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    EXPECT_EQ(j["exit"]["ending"], "stopped") << j.dump();
    EXPECT_EQ(JobTest::Counts(), before_);
  }
}

// The count of the application's users hangs (the proxy holds its command, as a store that
// stopped answering would) while the user read goes on: a stop signal then ends the run by
// itself, without waiting for the count until the stop's grace runs out.
TEST_F(FaultTest, AStopDoesNotWaitForAHungCountOfTheUsers) {
  auto settings = Settings();
  FaultProxy proxy(settings["MAIN_STORE_ADDR"]);
  std::atomic<pid_t> pid{0};
  std::atomic<bool> released{false};
  proxy.Arm("aggregate", FaultProxy::Mode::kPass, [&] {
    ::kill(pid.load(), SIGTERM);
    for (int i = 0; i < 6000 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }, 0, 1, "$group");
  settings["MAIN_STORE_ADDR"] = proxy.Addr();
  const std::string report = testing::TempDir() + "/report-hung-count.json";
  const JobRun run = RunJob(settings, {"--report", report}, &pid);
  released = true;
  ASSERT_TRUE(proxy.Triggered());
  EXPECT_EQ(run.exit, 128 + SIGTERM) << run.output;
  EXPECT_FALSE(Has(run, "did not reach a safe point")) << run.output;
  std::ifstream in(report);
  const nlohmann::json j = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  EXPECT_EQ(j["exit"]["ending"], "stopped") << j.dump();
  EXPECT_EQ(JobTest::Counts(), before_);
}

// A store killed in the middle of each read and of the write-back, and started again a
// moment later on its port with its data: the read (the update) is done again once the
// store is back, and the run ends as an undisturbed one.
TEST_F(FaultTest, AStoreRestartedWithinTheRetries) {
  const Documents want = Undisturbed();
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.name);
    std::thread restart;
    const JobRun run = RunWithFault(path.store, path.command, path.skip, [&] {
      stores_->Signal(path.store, SIGKILL);
      restart = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_TRUE(stores_->Restart(path.store));
      });
    }, "", nullptr, path.args);
    if (restart.joinable()) restart.join();
    EXPECT_EQ(run.exit, 0) << run.output;
    EXPECT_GE(LinesWith(run.output, "retry: ").size(), 1u) << run.output;
    Connect();
    EXPECT_EQ(StatisticsDocuments(), want);
    SeedStatistics(testing_support::kDefaultTarget, {"2025-03-10"});
  }
}

// A store killed in the middle of a read and not started again: the read fails after its
// last attempt, within the retries' budget, and nothing is written.
TEST_F(FaultTest, AStoreGoneForGoodEndsAReadWithinItsRetries) {
  for (const Path& path : kPaths) {
    if (std::string(path.command) == "update") continue;  // PushStoreLostEarlyInTheWriteBack
    SCOPED_TRACE(path.name);
    const auto start = std::chrono::steady_clock::now();
    const JobRun run =
        RunWithFault(path.store, path.command, path.skip, [&] { stores_->Signal(path.store, SIGKILL); },
                     kShortSelection, nullptr, path.args);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.exit, 1) << run.output;
    EXPECT_TRUE(Has(run, "mgo cur err ")) << run.output;
    EXPECT_TRUE(Has(run, "nothing was written")) << run.output;
    // Three retries of the unit that fails; days read at once retry each of their own.
    EXPECT_GE(LinesWith(run.output, "retry: ").size(), 3u) << run.output;
    EXPECT_LT(took, kReadBudget) << std::chrono::duration<double>(took).count() << " s:\n" << run.output;
    ASSERT_TRUE(stores_->Restart(path.store));
    Connect();
    EXPECT_EQ(JobTest::Counts(), before_);
  }
}

// A store lost early in the write-back costs the server selections (made short here) of
// one update and its retry, not of every day: the rest is not sent, every day not written
// is named, and a rerun completes them.
TEST_F(FaultTest, PushStoreLostEarlyInTheWriteBack) {
  const JobRun run = RunWithFault("push", "update", 2, [&] { stores_->Signal("push", SIGKILL); }, kShortSelection);
  EXPECT_EQ(run.exit, 1) << run.output;
  EXPECT_TRUE(Has(run, "更新错误 ")) << run.output;
  EXPECT_TRUE(Has(run, "retry: the update of 2025-02-19 failed (")) << run.output;
  EXPECT_TRUE(Has(run, "day 2025-02-19 not written: No suitable servers found")) << run.output;
  EXPECT_TRUE(Has(run, "documents updated: 2 on 2 days, days without a statistics document: 1, days failed: 1, "
                       "days not sent: 42")) << run.output;
  EXPECT_TRUE(Has(run, "days not sent: 2025-02-20 2025-02-21 ")) << run.output;
  EXPECT_TRUE(Has(run, "job stopped: the push store is gone")) << run.output;

  ASSERT_TRUE(stores_->Restart("push"));
  Connect();
  const DayCounts after = JobTest::Counts();
  EXPECT_EQ(after.at("2025-02-17"), std::pair(1, 0)) << "days before the fault are written";
  EXPECT_EQ(after.at("2025-02-19"), std::pair(99, 99)) << "days from the fault on are untouched";
  EXPECT_EQ(after.at("2025-04-03"), std::pair(99, 99));

  const JobRun rerun = RunJob(Settings());
  EXPECT_EQ(rerun.exit, 0) << rerun.output;
  EXPECT_EQ(JobTest::Counts().at("2025-04-03"), std::pair(0, 1));
}

// A store lost at any step costs the server selections (5 s here) of one call and its
// retries, not of every call: the write-back stops at the first update that finds the push
// store gone after it was sent once more (two selections); a push log that goes at the
// start of its read is given up after its four attempts (four selections and 7 s of waits),
// which the log announces. A paused store adds the socket timeout of the call that hangs on
// it (2 s here).
TEST_F(FaultTest, ALostStoreCostsItsRetriesServerSelections) {
  constexpr auto kSelection = std::chrono::seconds(5);
  constexpr auto kSocket = std::chrono::seconds(2);
  const std::string timeouts = "serverSelectionTimeoutMS=5000&socketTimeoutMS=2000";
  struct Case {
    const char* name;
    const char* proxied;  // the store the proxy is in front of
    const char* command;  // the command at which the push store is killed or paused
    int skip;
    int signal;           // SIGKILL or SIGSTOP
    std::vector<std::string> logged;
    int selections;       // the server selections it waits out
    std::chrono::seconds waits;
  };
  const Case cases[] = {
      {"push store killed during the user read", "main", "find", 0, SIGKILL,
       {"user end...", "job stopped: the push store is gone", "days not sent: 2025-02-18 "}, 2, {}},
      {"push store paused during the user read", "main", "find", 0, SIGSTOP,
       {"user end...", "job stopped: the push store is gone", "days not sent: 2025-02-18 "}, 2, {}},
      {"push store killed at the start of the push-log read", "push", "find", 1, SIGKILL,
       {"reading push.subrecommend_log in the push store at mongodb://", "mgo find err",
        "job stopped: the push-log read ended after 0 records"}, 4, std::chrono::seconds(7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeedNight();
    FaultProxy proxy(std::string(c.proxied) == "push" ? env_->push_addr : env_->main_addr);
    proxy.Arm(c.command, FaultProxy::Mode::kPass, [&] { stores_->Signal("push", c.signal); }, c.skip);
    auto settings = Settings();
    settings.erase("PUSH_STORE_ADDR");
    settings["PUSH_STORE_URI"] =
        "mongodb://" + (std::string(c.proxied) == "push" ? proxy.Addr() : env_->push_addr) + "/?" + timeouts;
    if (std::string(c.proxied) == "main") settings["MAIN_STORE_ADDR"] = proxy.Addr();
    const auto start = std::chrono::steady_clock::now();
    const JobRun run = RunJob(settings);
    const auto took = std::chrono::steady_clock::now() - start;
    // Its waits and the rest of the run, not a wait per call.
    const auto bound =
        (c.selections * kSelection + c.waits + (c.signal == SIGSTOP ? kSocket : std::chrono::seconds(0))) * 3 / 2;
    EXPECT_TRUE(proxy.Triggered());
    EXPECT_EQ(run.exit, 1) << run.output;
    for (const std::string& line : c.logged) EXPECT_TRUE(Has(run, line)) << line << "\n" << run.output;
    EXPECT_LT(took, bound) << "took " << std::chrono::duration<double>(took).count() << " s:\n" << run.output;
    if (c.signal == SIGSTOP) {
      stores_->Signal("push", SIGCONT);
    } else {
      ASSERT_TRUE(stores_->Restart("push"));
    }
    Connect();
  }
}

// A report left by a job killed in the write-back (SIGKILL: no last words) is true up to
// its last update: the days written are listed as written.
TEST_F(FaultTest, ReportOfAKilledJobIsTrueUpToItsLastUpdate) {
  std::atomic<pid_t> pid{0};
  const std::string path = testing::TempDir() + "/report-killed.json";
  std::filesystem::remove(path);
  FaultProxy proxy(env_->push_addr);
  // Killed once the report shows the ten days written: the eleventh update waits here.
  proxy.Arm("update", FaultProxy::Mode::kPass, [&] {
    for (int i = 0; i < 6000; ++i) {
      std::ifstream in(path);
      const nlohmann::json report = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
      if (report.is_object() && report["days_updated"].size() == 10) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid.load(), SIGKILL);
  }, 10);
  auto settings = Settings();
  settings["PUSH_STORE_ADDR"] = proxy.Addr();
  const JobRun run = RunJob(settings, {"--report", path}, &pid);
  ASSERT_TRUE(proxy.Triggered());
  EXPECT_EQ(run.exit, 128 + SIGKILL);
  std::ifstream in(path);
  const nlohmann::json report = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  EXPECT_EQ(report["exit"]["ending"], "running");
  ASSERT_EQ(report["days_updated"].size(), 10u) << report.dump();
  EXPECT_EQ(report["days_updated"].back(), "2025-02-26");
  EXPECT_EQ(report["days_not_sent"].size(), 35u) << "the day in flight and the rest; 2025-03-10 has no document";
  const DayCounts after = JobTest::Counts();
  for (const std::string day : report["days_updated"]) EXPECT_NE(after.at(day), before_.at(day)) << day;
}

TEST_F(FaultTest, PausedStoreEndsTheRunWithinTheDriverTimeouts) {
  // SIGSTOP: connections stay open and nothing answers; the socket timeout (the library's
  // 60 s unless the connection string names one) ends the read's attempt, the server
  // selection each further one.
  const JobRun run = RunWithFault("push", "getMore", 0, [&] { stores_->Signal("push", SIGSTOP); },
                                  "socketTimeoutMS=2000&" + kShortSelection);
  stores_->Signal("push", SIGCONT);
  EXPECT_EQ(run.exit, 1) << run.output;
  EXPECT_TRUE(Has(run, "mgo cur err ")) << run.output;
  Connect();
  EXPECT_EQ(JobTest::Counts(), before_);
}

// An unreachable store, the main store included, fails the check before the passes, once
// server selection gives up (the library's 15 s by default; 2 s here).
TEST_F(FaultTest, UnreachableAddresses) {
  const struct {
    const char* name;
    const char* store;
    std::string addr;
  } cases[] = {
      {"nothing listens", "PUSH_STORE", "127.0.0.1:1"},
      {"host does not resolve", "PUSH_STORE", "no-such-host.invalid:27017"},
      {"main store: nothing listens", "MAIN_STORE", "127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = Settings();
    const std::string uri = "mongodb://" + c.addr + "/?serverSelectionTimeoutMS=2000";
    settings.erase(std::string(c.store) + "_ADDR");
    settings[std::string(c.store) + "_URI"] = uri;
    const JobRun run = RunJob(settings);
    EXPECT_EQ(run.exit, 1) << run.output;
    EXPECT_TRUE(Has(run, "store at " + uri)) << run.output;
    EXPECT_TRUE(Has(run, "did not answer")) << run.output;
    EXPECT_TRUE(Has(run, "nothing was read or written")) << run.output;
    EXPECT_FALSE(Has(run, "subrecommend_log end...")) << "it fails before the push-log pass";
    EXPECT_FALSE(Has(run, env_->push_password));
  }
  EXPECT_EQ(JobTest::Counts(), before_);
}

// A stop signal while a store has stopped answering (paused with SIGSTOP when the job sends
// the command): the run ends within the stop grace instead of the driver's timeouts; during
// the checks and reads nothing was written, during the write-back the days before the hung
// update are, and the log names the rest. A second signal ends the process at once. A run
// that stopped by itself but cannot close a hung store's connections ends within the grace too.
TEST_F(FaultTest, StopSignalWhileAStoreHangs) {
  struct Case {
    const char* name;
    const char* store;    // the store paused
    const char* command;  // when the job sends this command (after skip of them)
    int skip;
    std::vector<int> signals;  // sent to the job once the store is paused
    int exit;
    std::vector<std::string> logged;
    const char* paused = nullptr;  // the store paused, when not the one that sees the command
  };
  const Case cases[] = {
      {"checks", "push", "ping", 0, {SIGTERM}, 143,
       {"job stopped by SIGTERM during the checks; nothing was read or written"}},
      {"push-log read", "push", "getMore", 0, {SIGINT}, 130,
       {"job stopped by SIGINT during the push-log read; nothing was written"}},
      {"user read", "main", "getMore", 0, {SIGHUP}, 129,
       {"SIGHUP received", "job stopped by SIGHUP during the user read; nothing was written"}},
      {"a second signal", "push", "getMore", 0, {SIGINT, SIGTERM}, 143,
       {"SIGTERM received after SIGINT: the process ends now",
        "job stopped by SIGTERM during the push-log read; nothing was written"}},
      {"write-back", "push", "update", 10, {SIGTERM}, 143,
       {"the run did not reach a safe point within 3 s of SIGTERM; ending it",
        "the update of 2025-02-27 had no answer yet; it may or may not have been applied",
        "documents updated: 10 on 10 days, days without a statistics document: 1, days failed: 0, days not sent: 35",
        "days not sent: 2025-02-27 2025-02-28 ",
        "job stopped by SIGTERM during the write-back: 10 days written, 35 not; a rerun sets them"}},
      // The run stops by itself at its next record; the main store, paused, does not hold
      // its end (a handle closes its connections without a word to the store).
      {"main store hung at the stop", "push", "getMore", 0, {SIGTERM}, 143,
       {"(stopped by SIGTERM); nothing was written"}, "main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeedNight();
    std::atomic<pid_t> pid{0};
    const std::string reportPath = testing::TempDir() + "/report-hang.json";
    std::filesystem::remove(reportPath);
    const char* paused = c.paused != nullptr ? c.paused : c.store;
    const JobRun run = RunWithFault(c.store, c.command, c.skip, [&] {
      stores_->Signal(paused, SIGSTOP);
      for (std::size_t i = 0; i < c.signals.size(); ++i) {
        ::kill(pid.load(), c.signals[i]);
        // A second signal comes once the job has taken the first.
        if (i + 1 < c.signals.size()) {
          EXPECT_TRUE(testing_support::WaitUntilLogged(" received: "));
        }
      }
    }, "", &pid, {"--report", reportPath});
    stores_->Signal(paused, SIGCONT);
    EXPECT_EQ(run.exit, c.exit) << run.output;
    for (const std::string& line : c.logged) EXPECT_TRUE(Has(run, line)) << line << "\n" << run.output;
    // The report is written by the last words too, with what the run had done.
    std::ifstream in(reportPath);
    const nlohmann::json report = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    EXPECT_EQ(report["exit"]["status"], c.exit) << report.dump();
    EXPECT_EQ(report["exit"]["ending"], "stopped") << report.dump();
    const std::size_t written = std::string(c.command) == "update" ? 10 : 0;
    EXPECT_EQ(report["days_updated"].size(), written) << report.dump();
    // Once the checks have found the statistics documents, the day without one is named.
    const bool checked = std::string(c.command) != "ping";
    EXPECT_EQ(report["days_not_sent"].size(), (checked ? 45 : 46) - written) << report.dump();
    EXPECT_EQ(report["days_without_document"].size(), checked ? 1u : 0u) << report.dump();
    const DayCounts after = JobTest::Counts();
    for (const auto& [day, counts] : after) {
      // The update in flight may have reached the store before it stopped.
      if (day < "2025-02-27") {
        EXPECT_EQ(counts != before_.at(day), std::string(c.command) == "update") << day;
      } else if (day > "2025-02-27") {
        EXPECT_EQ(counts, before_.at(day)) << day;
      }
    }
  }
}

// A standard error that nobody reads (a pipe full before the job starts): the job goes on,
// and a stop signal ends it with its report, by itself at its next safe point or, while a
// store hangs, by its last words when the grace runs out.
TEST_F(FaultTest, AStopSignalEndsARunWhoseStandardErrorNobodyReads) {
  for (const bool hang : {false, true}) {
    SCOPED_TRACE(hang ? "a store hangs" : "the run stops by itself");
    auto settings = Settings();
    FaultProxy proxy(settings["PUSH_STORE_ADDR"]);
    std::atomic<pid_t> pid{0};
    proxy.Arm("getMore", FaultProxy::Mode::kPass, [&] {
      if (hang) stores_->Signal("push", SIGSTOP);
      ::kill(pid.load(), SIGTERM);
    });
    settings["PUSH_STORE_ADDR"] = proxy.Addr();
    const std::string reportPath = testing::TempDir() + "/report-unread.json";
    std::filesystem::remove(reportPath);
    const JobRun run = RunJob(settings, {"--report", reportPath}, &pid, testing_support::JobOutput::kUnreadPipe);
    if (hang) stores_->Signal("push", SIGCONT);
    ASSERT_TRUE(proxy.Triggered());
    EXPECT_EQ(run.exit, 128 + SIGTERM);
    std::ifstream in(reportPath);
    const nlohmann::json report = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    EXPECT_EQ(report["exit"]["ending"], "stopped") << report.dump();
    EXPECT_EQ(report["days_updated"].size(), 0u) << report.dump();
    EXPECT_EQ(JobTest::Counts(), before_);
  }
}

}  // namespace
