// The job under store faults, on stores of the test's own: a server killed or paused at a
// chosen moment of the run (a proxy in front of it sees the command go by), a wrong
// address, a host that does not resolve. Nothing wrong is ever written.
#include <signal.h>

#include <gtest/gtest.h>

#include "support/fault_proxy.h"
#include "support/job_fixture.h"

namespace {

using testing_support::FaultProxy;
using testing_support::Has;
using testing_support::JobRun;
using testing_support::JobTest;
using testing_support::PrivateStores;
using testing_support::RunJob;

using DayCounts = std::map<std::string, std::pair<int, int>>;

class FaultTest : public JobTest {
 protected:
  void SetUp() override {
    if (!testing_support::StoreEnv::FromEnv()) GTEST_SKIP() << "run the tests through scripts/test";
    stores_.emplace(STORES_SCRIPT);
    ASSERT_TRUE(stores_->started());
    env_ = stores_->env();
    Connect();
    Seed();
    before_ = JobTest::Counts();
  }
  void TearDown() override {
    push_.reset();
    main_.reset();
    stores_.reset();
  }
  // The job with one store reached through a proxy that runs action when `command` passes
  // (after `skip` of them).
  JobRun RunWithFault(const char* store, const char* command, int skip, std::function<void()> action) {
    auto settings = Settings();
    const std::string key = std::string(store) == "push" ? "PUSH_STORE_ADDR" : "MAIN_STORE_ADDR";
    FaultProxy proxy(settings[key]);
    proxy.Arm(command, FaultProxy::Mode::kPass, std::move(action), skip);
    settings[key] = proxy.Addr();
    JobRun run = RunJob(settings);
    EXPECT_TRUE(proxy.Triggered());
    return run;
  }

  std::optional<PrivateStores> stores_;
  DayCounts before_;
};

TEST_F(FaultTest, StoreKilledDuringAReadPass) {
  for (const char* store : {"push", "main"}) {
    SCOPED_TRACE(store);
    const JobRun run = RunWithFault(store, "getMore", 0, [&] { stores_->Signal(store, SIGKILL); });
    EXPECT_EQ(run.exit, 1) << run.output;
    EXPECT_TRUE(Has(run, "mgo cur err ")) << run.output;
    EXPECT_TRUE(Has(run, "nothing was written")) << run.output;
    ASSERT_TRUE(stores_->Restart(store));
    Connect();
    EXPECT_EQ(JobTest::Counts(), before_);
  }
}

// A store lost early in the write-back costs one server-selection wait, not one per day:
// the rest is not sent, every day not written is named, and a rerun completes them.
TEST_F(FaultTest, PushStoreLostEarlyInTheWriteBack) {
  const JobRun run = RunWithFault("push", "update", 2, [&] { stores_->Signal("push", SIGKILL); });
  EXPECT_EQ(run.exit, 1) << run.output;
  EXPECT_TRUE(Has(run, "更新错误 ")) << run.output;
  EXPECT_TRUE(Has(run, "day 2025-02-19 not written")) << run.output;
  EXPECT_TRUE(Has(run, "documents updated: 2 on 2 days, days without a statistics document: 0, days failed: 1, "
                       "days not sent: 43")) << run.output;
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

TEST_F(FaultTest, PausedStoreEndsTheRunWithinTheDriverTimeouts) {
  // SIGSTOP: connections stay open and nothing answers; the driver's socket timeout ends
  // the read.
  const JobRun run = RunWithFault("push", "getMore", 0, [&] { stores_->Signal("push", SIGSTOP); });
  stores_->Signal("push", SIGCONT);
  EXPECT_EQ(run.exit, 1) << run.output;
  EXPECT_TRUE(Has(run, "mgo cur err ")) << run.output;
  Connect();
  EXPECT_EQ(JobTest::Counts(), before_);
}

// An unreachable store, the main store included, fails the check before the passes.
TEST_F(FaultTest, UnreachableAddresses) {
  const struct {
    const char* name;
    const char* variable;
    std::string addr;
  } cases[] = {
      {"nothing listens", "PUSH_STORE_ADDR", "127.0.0.1:1"},
      {"host does not resolve", "PUSH_STORE_ADDR", "no-such-host.invalid:27017"},
      {"main store: nothing listens", "MAIN_STORE_ADDR", "127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = Settings();
    settings[c.variable] = c.addr;
    const JobRun run = RunJob(settings);
    EXPECT_EQ(run.exit, 1) << run.output;
    EXPECT_TRUE(Has(run, "store at " + c.addr)) << run.output;
    EXPECT_TRUE(Has(run, "did not answer")) << run.output;
    EXPECT_TRUE(Has(run, "nothing was read or written")) << run.output;
    EXPECT_FALSE(Has(run, "subrecommend_log end...")) << "it fails before the push-log pass";
    EXPECT_FALSE(Has(run, env_->push_password));
  }
  EXPECT_EQ(JobTest::Counts(), before_);
}

}  // namespace
