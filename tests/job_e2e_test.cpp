// The built stats_job against the local stores: seeded records, the run, and the
// statistics documents read back afterwards.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "support/fault_proxy.h"
#include "support/stores.h"

extern char** environ;

namespace {

using common::DocMap;
using common::ObjectId;
using common::Value;
using testing_support::FaultProxy;
using testing_support::StoreEnv;
using testing_support::TestClient;

constexpr const char* kStats = "temp_tongji_wxtpl_20250410";

struct JobRun {
  int exit = -1;
  std::string output;  // standard output and error together
};

// Runs the job with the given settings (and nothing else of ours in its environment).
JobRun RunJob(const std::map<std::string, std::string>& settings,
              const std::vector<std::string>& args = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (entry.rfind("PUSH_STORE_", 0) == 0 || entry.rfind("MAIN_STORE_", 0) == 0 ||
        entry.rfind("TZ=", 0) == 0) {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back("TZ=Asia/Shanghai");
  for (const auto& [k, v] : settings) env.push_back(k + "=" + v);
  std::vector<char*> envp, argv{const_cast<char*>(STATS_JOB_PATH)};
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argsCopy = args;
  for (auto& a : argsCopy) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string outPath = testing::TempDir() + "/job-output-" + std::to_string(::getpid());
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execve(STATS_JOB_PATH, argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  JobRun run;
  run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream in(outPath);
  std::stringstream content;
  content << in.rdbuf();
  run.output = content.str();
  std::remove(outPath.c_str());
  return run;
}

ObjectId Id(int n) {
  char hex[25];
  std::snprintf(hex, sizeof hex, "65aa00000000000000%06x", n);
  return *ObjectId::FromHex(hex);
}
std::string Uid(int n) { return Id(n).Hex(); }

// 2025-03-05 10:00 at UTC+8, and whole days from it.
constexpr std::int64_t kMarch5 = 1741140000;
constexpr std::int64_t kDay = 86400;

class JobTest : public testing::Test {
 protected:
  void SetUp() override {
    env_ = StoreEnv::FromEnv();
    if (!env_) GTEST_SKIP() << "no local stores: run the tests through scripts/test";
    push_.emplace(TestClient::Push(*env_));
    main_.emplace(TestClient::Main(*env_));
    Seed();
  }

  std::map<std::string, std::string> Settings() const {
    return {{"PUSH_STORE_ADDR", env_->push_addr},
            {"PUSH_STORE_USER", env_->push_user},
            {"PUSH_STORE_PASSWORD_FILE", env_->push_password_file},
            {"MAIN_STORE_ADDR", env_->main_addr}};
  }

  static DocMap Push(Value userid, Value createTime, Value isnewestbid, Value hasphone) {
    DocMap d{{"create_time", std::move(createTime)}};
    if (!userid.absent()) d["userid"] = std::move(userid);
    if (!isnewestbid.absent()) d["isnewestbid"] = std::move(isnewestbid);
    if (!hasphone.absent()) d["hasphone"] = std::move(hasphone);
    return d;
  }

  void Seed() {
    push_->Drop("push", "subrecommend_log");
    push_->Drop("push", kStats);
    main_->Drop("kelp", "user");
    const Value none;
    std::vector<DocMap> log = {
        // User 1: Ztn twice and Ztt once on 03-05 without a phone; bound that day.
        Push(Value(Uid(1)), Value::Int(kMarch5), Value(1), Value(0)),
        Push(Value(Uid(1)), Value::Int(kMarch5 + 60), Value("1"), none),
        Push(Value(Uid(1)), Value::Int(kMarch5 + 120), Value(0), Value("0")),
        // User 2: no phone on 03-05 (double 1.0); bound 03-06. A push time in milliseconds
        // lies beyond the filter's upper bound, so that push of 03-06 is never read.
        Push(Value(Uid(2)), Value::Int(kMarch5), Value(1.0), Value(false)),
        Push(Value(Uid(2)), Value((kMarch5 + kDay) * 1000), Value(std::int64_t{1}), Value(0.5)),
        // User 3: had a phone at push time; never counted.
        Push(Value(Uid(3)), Value::Int(kMarch5), Value(0), Value(1)),
        // User 4: a numeric phone is no phone.
        Push(Value(Uid(4)), Value::Int(kMarch5), Value(0), Value(0)),
        // User 5: Ztt (isnewestbid 2) on 03-07, second phone as text, bound in milliseconds.
        Push(Value(Uid(5)), Value::Int(kMarch5 + 2 * kDay), Value(2), Value(false)),
        // User 6: another application.
        Push(Value(Uid(6)), Value::Int(kMarch5), Value(1), Value(0)),
        // The two filter bounds: 1739721600 is read (2025-02-17), 1743696000 is not.
        Push(Value(Uid(7)), Value::Int(1739721600), Value(1), Value(0)),
        Push(Value(Uid(8)), Value::Int(1743696000), Value(0), Value(0)),
        Push(Value(Uid(9)), Value::Int(1743695999), Value("abc"), none),
        // A numeric userid counts under the empty id, which a user with a numeric _id has.
        Push(Value(12345), Value::Int(kMarch5 + 3 * kDay), Value(1), Value(0)),
    };
    // Unrelated pushes on 03-20, enough for several batches.
    for (int i = 0; i < 250; ++i) {
      log.push_back(Push(Value(Uid(1000 + i)), Value::Int(kMarch5 + 15 * kDay + i), Value(i % 3 == 0 ? 1 : 0), Value(0)));
    }
    push_->Insert("push", "subrecommend_log", log);

    const auto user = [](Value id, int app, Value phone, Value second, Value bound) {
      DocMap d{{"_id", std::move(id)}, {"i_appid", Value(app)}};
      if (!phone.absent()) d["s_phone"] = std::move(phone);
      if (!second.absent()) d["s_m_phone"] = std::move(second);
      if (!bound.absent()) d["l_bindphonetime"] = std::move(bound);
      return d;
    };
    std::vector<DocMap> users = {
        user(Value(Id(1)), 2, Value("13800000001"), none, Value(kMarch5 + 3600)),
        user(Value(Id(2)), 2, Value("13800000002"), none, Value(kMarch5 + kDay)),
        user(Value(Id(3)), 2, Value("13800000003"), none, Value(kMarch5)),
        user(Value(Id(4)), 2, Value(std::int64_t{13800000004}), Value(""), Value(kMarch5)),
        user(Value(Id(5)), 2, Value(""), Value("13800000005"), Value((kMarch5 + 2 * kDay) * 1000)),
        user(Value(Id(6)), 3, Value("13800000006"), none, Value(kMarch5)),
        user(Value(Id(7)), 2, Value("13800000007"), none, Value(std::int64_t{1739721600})),
        user(Value(Id(8)), 2, Value("13800000008"), none, Value(std::int64_t{1743696000})),
        user(Value(Id(9)), 2, Value("13800000009"), none, Value(std::int64_t{1743695999})),
        user(Value(77), 2, Value("13800000077"), none, Value(kMarch5 + 3 * kDay)),
    };
    for (int i = 0; i < 250; ++i) {
      users.push_back(user(Value(Id(1000 + i)), 2, Value("139"), none, Value(std::int64_t{946684800})));
    }
    main_->Insert("kelp", "user", users);

    // A statistics document for every day but 2025-03-10, with fields the job must keep.
    std::vector<DocMap> stats;
    for (std::int64_t t = 1739721600; t < 1743696000; t += kDay) {
      char ymd[16];
      const std::time_t tt = static_cast<std::time_t>(t + 8 * 3600);
      std::tm tm{};
      gmtime_r(&tt, &tm);
      std::strftime(ymd, sizeof ymd, "%Y-%m-%d", &tm);
      if (std::string(ymd) == "2025-03-10") continue;
      stats.push_back({{"ymd", Value(ymd)}, {"Dy_PushCount", Value(7)}, {"note", Value("keep")},
                       {"Ztn_Phone", Value(99)}, {"Ztt_Phone", Value(99)}});
    }
    push_->Insert("push", kStats, stats);
  }

  // ymd -> (Ztn_Phone, Ztt_Phone), checking that both are 32-bit and nothing else moved.
  std::map<std::string, std::pair<int, int>> Counts() {
    std::map<std::string, std::pair<int, int>> out;
    for (const DocMap& d : push_->Find("push", kStats)) {
      EXPECT_EQ(d.at("note"), Value("keep"));
      EXPECT_EQ(d.at("Dy_PushCount"), Value(7));
      const auto* ztn = d.at("Ztn_Phone").get<std::int32_t>();
      const auto* ztt = d.at("Ztt_Phone").get<std::int32_t>();
      EXPECT_TRUE(ztn && ztt) << "counts are written as 32-bit integers";
      if (ztn && ztt) out[*d.at("ymd").get<std::string>()] = {*ztn, *ztt};
    }
    return out;
  }

  std::optional<StoreEnv> env_;
  std::optional<TestClient> push_, main_;
};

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
