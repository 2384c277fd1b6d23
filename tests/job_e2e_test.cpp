// The built stats_job against the local stores: seeded records, the run, and the
// statistics documents read back afterwards.
#include <gtest/gtest.h>

#include "support/fault_proxy.h"
#include "support/hostile.h"
#include "support/job_fixture.h"

namespace {

using testing_support::FaultProxy;
using testing_support::JobRun;
using testing_support::JobTest;
using testing_support::RunJob;

TEST_F(JobTest, CountsNoPhoneUsersBoundOnThePushDay) {
  const JobRun run = RunJob(Settings());
  ASSERT_EQ(run.exit, 0) << run.output;

  const auto counts = Counts();
  EXPECT_EQ(counts.size(), 45u) << "no document is created for 2025-03-10";
  const std::map<std::string, std::pair<int, int>> nonZero = {
      {"2025-02-17", {1, 0}},  // lower bound
      {"2025-03-05", {1, 1}},  // user 1, once per kind despite repeats
      {"2025-03-07", {0, 1}},  // user 5, second phone, bound in milliseconds
      {"2025-03-08", {1, 0}},  // the empty id
      {"2025-04-03", {0, 1}},  // one second before the upper bound
  };
  for (const auto& [ymd, pair] : counts) {
    const auto want = nonZero.count(ymd) ? nonZero.at(ymd) : std::pair{0, 0};
    EXPECT_EQ(pair, want) << ymd;
  }

  // The three progress messages, in order, after the table.
  const auto table = run.output.find("map[2025-02-17:0x");
  const auto first = run.output.find("subrecommend_log end...");
  const auto users = run.output.find("user end...");
  const auto last = run.output.rfind("subrecommend_log end...");
  ASSERT_NE(table, std::string::npos);
  EXPECT_LT(table, first);
  EXPECT_LT(first, users);
  EXPECT_LT(users, last);
  EXPECT_NE(run.output.find("days written: 46, days failed: 0"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find(env_->push_password), std::string::npos);
}

// Records holding every kind of value in each field the job reads, a record near the
// document size limit among them: the run completes and counts as the rules say.
TEST_F(JobTest, HostileRecordsInTheStores) {
  std::vector<std::string> refused;
  const auto insert = [&](const char* db, const char* coll, const bson_t& doc, const std::string& what) {
    std::string error;
    if (!(db == std::string("push") ? *push_ : *main_).InsertRaw(db, coll, doc, &error)) {
      refused.push_back(what + ": " + error);
    }
  };
  for (const char* field : {"userid", "create_time", "isnewestbid", "hasphone"}) {
    for (const auto& kind : testing_support::HostileKinds()) {
      // User 1 on 2025-03-05: Ztn without a phone unless the hostile field says otherwise.
      const pushstats::mongodb::BsonDocument doc = testing_support::RecordWith(field, kind, {
          {"userid", [](bson_t* b, const char* k) { BSON_APPEND_UTF8(b, k, testing_support::Uid(1).c_str()); }},
          {"create_time", [](bson_t* b, const char* k) { BSON_APPEND_INT64(b, k, testing_support::kMarch5); }},
          {"isnewestbid", [](bson_t* b, const char* k) { BSON_APPEND_INT32(b, k, 1); }},
          {"hasphone", [](bson_t* b, const char* k) { BSON_APPEND_INT32(b, k, 0); }},
      });
      insert("push", "subrecommend_log", *doc.get(), std::string(field) + " as " + kind.name);
    }
  }
  for (const char* field : {"s_phone", "s_m_phone", "l_bindphonetime"}) {
    for (const auto& kind : testing_support::HostileKinds()) {
      pushstats::mongodb::BsonDocument doc;
      BSON_APPEND_INT32(doc.get(), "i_appid", 2);
      kind.append(doc.get(), field);
      insert("kelp", "user", *doc.get(), std::string(field) + " as " + kind.name);
    }
  }
  // A record near the 16 MiB document limit.
  {
    const std::string big(15 << 20, 'u');
    pushstats::mongodb::BsonDocument doc;
    bson_append_utf8(doc.get(), "userid", -1, big.data(), static_cast<int>(big.size()));
    BSON_APPEND_INT64(doc.get(), "create_time", testing_support::kMarch5);
    insert("push", "subrecommend_log", *doc.get(), "15 MiB userid");
  }
  for (const auto& r : refused) std::cerr << "the store refused " << r << "\n";

  const JobRun run = RunJob(Settings());
  ASSERT_EQ(run.exit, 0) << run.output.substr(0, 4000);
  // User 1 stays a no-phone pusher of both kinds on 2025-03-05, bound that day; the
  // hostile records add no one bound on a day of the window.
  const auto counts = Counts();
  EXPECT_EQ(counts.at("2025-03-05"), std::pair(1, 1));
  EXPECT_EQ(counts.at("2025-03-07"), std::pair(0, 1));
  EXPECT_NE(run.output.find("push records skipped: 0"), std::string::npos);
}

TEST_F(JobTest, DryRunWritesNothing) {
  const JobRun run = RunJob(Settings(), {"--dry-run"});
  ASSERT_EQ(run.exit, 0) << run.output;
  EXPECT_NE(run.output.find("dry run: would set Ztn_Phone=1 Ztt_Phone=1 where ymd=2025-03-05"),
            std::string::npos)
      << run.output;
  for (const auto& [ymd, pair] : Counts()) EXPECT_EQ(pair, std::pair(99, 99)) << ymd;
}

// A read that breaks between batches, or cannot start, leaves every document as it was.
TEST_F(JobTest, FailedReadsWriteNothing) {
  struct Case {
    const char* name;
    bool breakPush;   // else the main store's wire breaks
    bool wrongPassword;
    const char* logged;
  };
  const Case cases[] = {
      {"push store gone during the push pass", true, false, "the push-log read failed after 100"},
      {"main store gone during the user pass", false, false, "the user read failed after 100"},
      {"wrong password", false, true, "mgo find err Authentication failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = Settings();
    const std::string wrong = "Wr0ng@pa:ss/word?#%&";
    std::optional<FaultProxy> proxy;
    if (c.wrongPassword) {
      settings.erase("PUSH_STORE_PASSWORD_FILE");
      settings["PUSH_STORE_PASSWORD"] = wrong;
    } else {
      proxy.emplace(c.breakPush ? env_->push_addr : env_->main_addr);
      proxy->Arm("getMore", FaultProxy::Mode::kCut);
      settings[c.breakPush ? "PUSH_STORE_ADDR" : "MAIN_STORE_ADDR"] = proxy->Addr();
    }
    const JobRun run = RunJob(settings);
    EXPECT_EQ(run.exit, 1) << run.output;
    EXPECT_NE(run.output.find(c.logged), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("nothing was written"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find(wrong), std::string::npos) << "the password must never show";
    EXPECT_EQ(run.output.find(env_->push_password), std::string::npos);
    for (const auto& [ymd, pair] : Counts()) EXPECT_EQ(pair, std::pair(99, 99)) << ymd;
  }
}

TEST_F(JobTest, FailedDayIsCountedAndARerunCompletesIt) {
  FaultProxy proxy(env_->push_addr);
  proxy.Arm("update", FaultProxy::Mode::kCut);
  auto settings = Settings();
  settings["PUSH_STORE_ADDR"] = proxy.Addr();
  const JobRun broken = RunJob(settings);
  EXPECT_EQ(broken.exit, 1) << broken.output;
  EXPECT_NE(broken.output.find("更新错误 "), std::string::npos) << broken.output;
  EXPECT_NE(broken.output.find("days written: 45, days failed: 1"), std::string::npos) << broken.output;
  EXPECT_EQ(Counts().at("2025-02-17"), std::pair(99, 99)) << "the first day's update was cut";
  EXPECT_EQ(Counts().at("2025-03-05"), std::pair(1, 1));

  const JobRun rerun = RunJob(Settings());
  EXPECT_EQ(rerun.exit, 0) << rerun.output;
  EXPECT_EQ(Counts().at("2025-02-17"), std::pair(1, 0));
  EXPECT_EQ(Counts().at("2025-03-05"), std::pair(1, 1));
}

TEST_F(JobTest, UsageAndSettingsErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> settings;
    int exit;
    const char* output;
  };
  auto noMain = Settings();
  noMain.erase("MAIN_STORE_ADDR");
  const Case cases[] = {
      {"help", {"--help"}, {}, 0, "Exit status:"},
      {"unknown option", {"--frobnicate"}, Settings(), 2, "unknown argument --frobnicate"},
      {"no push address", {}, {}, 2, "PUSH_STORE_ADDR is not set"},
      {"no main address", {}, noMain, 2, "MAIN_STORE_ADDR is not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JobRun run = RunJob(c.settings, c.args);
    EXPECT_EQ(run.exit, c.exit) << run.output;
    EXPECT_NE(run.output.find(c.output), std::string::npos) << run.output;
  }
  for (const auto& [ymd, pair] : Counts()) EXPECT_EQ(pair, std::pair(99, 99)) << ymd;
}

TEST_F(JobTest, StoreWithoutClientStopsBeforeReading) {
  auto settings = Settings();
  settings["MAIN_STORE_ADDR"] = env_->main_addr + "/?ssl=true";
  const JobRun run = RunJob(settings);
  EXPECT_EQ(run.exit, 1) << run.output;
  EXPECT_NE(run.output.find("mgo init error: "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("the main store could not be set up"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("subrecommend_log end..."), std::string::npos);
}

}  // namespace
