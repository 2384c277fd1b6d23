// Running the built job against seeded stores, and reading the statistics back.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/stores.h"

extern char** environ;

namespace testing_support {

using pushstats::common::DocMap;
using pushstats::common::ObjectId;
using pushstats::common::Value;

// 2025-03-05 10:00 at UTC+8, and whole days from it.
constexpr std::int64_t kMarch5 = 1741140000;
constexpr std::int64_t kDay = 86400;

// A JSON list of texts.
inline std::vector<std::string> Strings(const nlohmann::json& list) { return list.get<std::vector<std::string>>(); }

// Where a run's counts go: a collection of database "push", and the window of days, both
// included, that it holds statistics documents for.
struct StatsTarget {
  std::string collection;
  std::string first, last;  // YYYY-MM-DD
};

// The job's defaults; a run without --from, --to and --stats-collection writes here.
inline const StatsTarget kDefaultTarget{"temp_tongji_wxtpl_20250410", "2025-02-17", "2025-04-03"};

// 00:00 at UTC+8 of a YYYY-MM-DD day, as Unix seconds.
inline std::int64_t Utc8Midnight(const std::string& ymd) {
  std::tm tm{};
  tm.tm_year = std::stoi(ymd.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(ymd.substr(5, 2)) - 1;
  tm.tm_mday = std::stoi(ymd.substr(8, 2));
  return static_cast<std::int64_t>(timegm(&tm)) - 8 * 3600;
}

// The UTC+8 day of a Unix time in seconds.
inline std::string Utc8Day(std::int64_t t) {
  const std::time_t shifted = static_cast<std::time_t>(t + 8 * 3600);
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  char ymd[16];
  std::strftime(ymd, sizeof ymd, "%Y-%m-%d", &tm);
  return ymd;
}

// The target's days in order.
inline std::vector<std::string> WindowDays(const StatsTarget& target) {
  std::vector<std::string> days;
  for (std::int64_t t = Utc8Midnight(target.first); t <= Utc8Midnight(target.last); t += kDay) {
    days.push_back(Utc8Day(t));
  }
  return days;
}

struct JobRun {
  int exit = -1;
  std::string output;  // standard output and error together
  pid_t pid = 0;       // the job's process id, gone when RunJob returns
};

// Where a job that RunJob started writes its captured output while it runs.
inline std::string JobOutputPath() { return testing::TempDir() + "/job-output-" + std::to_string(::getpid()); }

// Waits until the job that RunJob runs (on another thread) has written text, as a test
// that signals the job waits until the job has taken the signal; false after a generous
// bound.
inline bool WaitUntilLogged(const std::string& text) {
  for (int i = 0; i < 3000; ++i) {
    std::ifstream in(JobOutputPath());
    std::stringstream content;
    content << in.rdbuf();
    if (content.str().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Where the job's standard output and error go.
enum class JobOutput {
  kCaptured,    // into JobRun::output
  kClosed,      // nowhere: standard input, output and error are closed when it starts
  kBrokenPipe,  // a pipe whose reader has gone before the job starts
  kUnreadPipe,  // a pipe full before the job starts, whose reader never reads
};

// The setting that keeps the driver's shared-memory counters off (see RunJob).
inline constexpr char kDriverCountersOff[] = "MONGOC_DISABLE_SHM";

// Runs the job with the given settings (and nothing else of ours in its environment).
// TZ is Asia/Shanghai unless the settings name one. The driver's shared-memory counters
// are off unless the settings give kDriverCountersOff as "" (then it is left out): a
// segment that a killed process with the job's pid left on this host would put a driver
// warning before the job's first line. When `pid` is given it holds the job's process id
// while the job runs, for a test that signals it.
inline JobRun RunJob(const std::map<std::string, std::string>& settings,
                     const std::vector<std::string>& args = {}, std::atomic<pid_t>* pid = nullptr,
                     JobOutput output = JobOutput::kCaptured) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (entry.rfind("PUSH_STORE_", 0) == 0 || entry.rfind("MAIN_STORE_", 0) == 0 ||
        entry.rfind("TZ=", 0) == 0 || entry.rfind(std::string(kDriverCountersOff) + "=", 0) == 0) {
      continue;
    }
    env.push_back(entry);
  }
  if (!settings.contains("TZ")) env.push_back("TZ=Asia/Shanghai");
  if (!settings.contains(kDriverCountersOff)) env.push_back(std::string(kDriverCountersOff) + "=1");
  for (const auto& [k, v] : settings) {
    if (k != kDriverCountersOff || !v.empty()) env.push_back(k + "=" + v);
  }
  std::vector<char*> envp, argv{const_cast<char*>(STATS_JOB_PATH)};
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argsCopy = args;
  for (auto& a : argsCopy) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string outPath = JobOutputPath();
  const pid_t child = ::fork();
  if (child == 0) {
    // The job starts as a scheduler would start it: no signal blocked or ignored.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (output == JobOutput::kCaptured) {
      const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    } else if (output == JobOutput::kClosed) {
      for (const int fd : {0, 1, 2}) ::close(fd);
    } else if (output == JobOutput::kUnreadPipe) {
      int ends[2];
      if (::pipe(ends) != 0) ::_exit(126);
      // Filled up without waiting, then left to block: the job's first write to it waits
      // for good. The reading end stays open in the job, never read.
      ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
      const char fill[512] = {};
      while (::write(ends[1], fill, sizeof fill) > 0 || ::write(ends[1], fill, 1) > 0) {
      }
      ::fcntl(ends[1], F_SETFL, 0);
      ::dup2(ends[1], 1);
      ::dup2(ends[1], 2);
      ::close(ends[1]);
    } else {
      int ends[2];
      if (::pipe(ends) != 0) ::_exit(126);
      ::close(ends[0]);
      ::dup2(ends[1], 1);
      ::dup2(ends[1], 2);
      ::close(ends[1]);
    }
    ::execve(STATS_JOB_PATH, argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid) *pid = child;
  int status = 0;
  ::waitpid(child, &status, 0);
  if (pid) *pid = 0;
  JobRun run;
  run.pid = child;
  run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream in(outPath);
  std::stringstream content;
  content << in.rdbuf();
  run.output = content.str();
  std::remove(outPath.c_str());
  return run;
}

// Whether the output holds the text.
inline bool Has(const JobRun& run, const std::string& text) { return run.output.find(text) != std::string::npos; }

inline ObjectId Id(int n) {
  char hex[25];
  std::snprintf(hex, sizeof hex, "65aa00000000000000%06x", static_cast<unsigned>(n) & 0xffffffu);
  return *ObjectId::FromHex(hex);
}
inline std::string Uid(int n) { return Id(n).Hex(); }

// The lines of a log that hold text, in order, without their time stamps.
inline std::vector<std::string> LinesWith(const std::string& log, const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) lines.push_back(line.size() > 20 ? line.substr(20) : line);
  }
  return lines;
}

// What one run left behind: its log and exit, its report, and every statistics document of
// the default collection by day, without the _id that a reseed changes.
struct RunOutcome {
  JobRun run;
  nlohmann::json report;
  std::map<std::string, std::vector<DocMap>> documents;
};

// The grouped push-log read's outcome equals the record path's: every document, every
// day's numbers, the passes' counts, the day table, the progress messages, the summary and
// the closing lines.
inline void ExpectSameOutcome(const RunOutcome& records, const RunOutcome& grouped) {
  ASSERT_EQ(records.run.exit, 0) << records.run.output.substr(0, 3000);
  ASSERT_EQ(grouped.run.exit, 0) << grouped.run.output.substr(0, 3000);
  EXPECT_EQ(grouped.documents, records.documents);
  EXPECT_EQ(grouped.report["days"], records.report["days"]);
  for (const char* field : {"status", "read", "skipped"}) {
    EXPECT_EQ(grouped.report["passes"]["push_log"][field], records.report["passes"]["push_log"][field]) << field;
  }
  EXPECT_EQ(grouped.report["passes"]["users"], records.report["passes"]["users"]);
  EXPECT_EQ(grouped.report["passes"]["push_log"]["path"], "grouped");
  EXPECT_EQ(records.report["passes"]["push_log"]["path"], "records");
  for (const char* text : {"map[", "end...", "push records skipped: their create_time", "summary: ",
                           "documents updated: "}) {
    std::vector<std::string> want = LinesWith(records.run.output, text), got = LinesWith(grouped.run.output, text);
    // The records' addresses differ from run to run; the days do not.
    for (auto* lines : {&want, &got}) {
      for (std::string& line : *lines) line = std::regex_replace(line, std::regex(":0x[0-9a-f]+"), "");
    }
    EXPECT_EQ(got, want) << text;
  }
}

class JobTest : public testing::Test {
 protected:
  void SetUp() override {
    env_ = StoreEnv::FromEnv();
    if (!env_) GTEST_SKIP() << "no local stores: run the tests through scripts/test";
    Connect();
    Seed();
  }
  void Connect() {
    push_.emplace(TestClient::Push(*env_));
    main_.emplace(TestClient::Main(*env_));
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
    main_->Drop("kelp", "user");
    const Value none;
    // The default window's push-log bounds: the first is read, the second is not.
    const std::int64_t from = Utc8Midnight(kDefaultTarget.first), to = Utc8Midnight(kDefaultTarget.last) + kDay;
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
        // The two filter bounds: from is read (the first day), to is not.
        Push(Value(Uid(7)), Value::Int(from), Value(1), Value(0)),
        Push(Value(Uid(8)), Value::Int(to), Value(0), Value(0)),
        Push(Value(Uid(9)), Value::Int(to - 1), Value("abc"), none),
        // A numeric userid counts under the empty id, which a user with a numeric _id has.
        Push(Value(12345), Value::Int(kMarch5 + 3 * kDay), Value(1), Value(0)),
    };
    // Unrelated pushes on 03-20, enough for several batches.
    for (int i = 0; i < 250; ++i) {
      log.push_back(Push(Value(Uid(1000 + i)), Value::Int(kMarch5 + 15 * kDay + i), Value(i % 3 == 0 ? 1 : 0), Value(0)));
    }
    // Every other day of the window has pushes too, as a push log does: one each, to users
    // with a phone and no binding, so that they change no count that is written.
    const std::set<std::string> pushed = {"2025-02-17", "2025-03-05", "2025-03-07", "2025-03-20", "2025-04-03"};
    int background = 2000;
    for (const std::string& day : WindowDays(kDefaultTarget)) {
      if (pushed.contains(day)) continue;
      log.push_back(Push(Value(Uid(background++)), Value::Int(Utc8Midnight(day) + kDay / 2), Value(0), Value(1)));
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
        user(Value(Id(7)), 2, Value("13800000007"), none, Value(from)),
        user(Value(Id(8)), 2, Value("13800000008"), none, Value(to)),
        user(Value(Id(9)), 2, Value("13800000009"), none, Value(to - 1)),
        user(Value(77), 2, Value("13800000077"), none, Value(kMarch5 + 3 * kDay)),
    };
    for (int i = 0; i < 250; ++i) {
      users.push_back(user(Value(Id(1000 + i)), 2, Value("139"), none, Value(std::int64_t{946684800})));
    }
    main_->Insert("kelp", "user", users);

    // A statistics document for every day but 2025-03-10.
    SeedStatistics(kDefaultTarget, {"2025-03-10"});
  }

  // Runs the job with args after resetting the default statistics collection, and collects
  // what it left.
  RunOutcome RunAndCollect(std::vector<std::string> args) {
    SeedStatistics(kDefaultTarget, {"2025-03-10"});
    const std::string path = testing::TempDir() + "/report-outcome.json";
    std::remove(path.c_str());
    args.insert(args.end(), {"--report", path});
    RunOutcome outcome;
    outcome.run = RunJob(Settings(), args);
    std::ifstream in(path);
    outcome.report = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    for (DocMap doc : push_->Find("push", kDefaultTarget.collection)) {
      doc.erase("_id");
      const std::string ymd = *doc.at("ymd").get<std::string>();
      outcome.documents[ymd].push_back(std::move(doc));
    }
    return outcome;
  }

  // The target's collection afresh: a document for every day of its window but the
  // skipped ones, with fields the job must keep and counts it must replace.
  void SeedStatistics(const StatsTarget& target, const std::set<std::string>& skip = {}) {
    push_->Drop("push", target.collection);
    std::vector<DocMap> stats;
    for (const std::string& ymd : WindowDays(target)) {
      if (skip.contains(ymd)) continue;
      stats.push_back({{"ymd", Value(ymd)}, {"Dy_PushCount", Value(7)}, {"note", Value("keep")},
                       {"Ztn_Phone", Value(99)}, {"Ztt_Phone", Value(99)}});
    }
    push_->Insert("push", target.collection, stats);
  }

  // ymd -> (Ztn_Phone, Ztt_Phone) of the target's collection, checking that both are
  // 32-bit and nothing else moved.
  std::map<std::string, std::pair<int, int>> Counts(const StatsTarget& target = kDefaultTarget) {
    std::map<std::string, std::pair<int, int>> out;
    for (const DocMap& d : push_->Find("push", target.collection)) {
      EXPECT_EQ(d.at("note"), Value("keep"));
      EXPECT_EQ(d.at("Dy_PushCount"), Value(7));
      const auto* ztn = d.at("Ztn_Phone").get<std::int32_t>();
      const auto* ztt = d.at("Ztt_Phone").get<std::int32_t>();
      EXPECT_TRUE(ztn && ztt) << "counts are written as 32-bit integers";
      if (ztn && ztt) out[*d.at("ymd").get<std::string>()] = {*ztn, *ztt};
    }
    return out;
  }

  // Every statistics document of the default collection still holds what Seed put there.
  void ExpectUntouched() {
    const auto counts = Counts();
    EXPECT_EQ(counts.size(), 45u);
    for (const auto& [ymd, pair] : counts) EXPECT_EQ(pair, std::pair(99, 99)) << ymd;
  }

  std::optional<StoreEnv> env_;
  std::optional<TestClient> push_, main_;
};


// A fresh path for a report in the test's temporary folder; names tell the tests apart.
inline std::string ReportPath(const std::string& name) {
  const std::string path = testing::TempDir() + "/report-" + name + ".json";
  std::remove(path.c_str());
  return path;
}

inline nlohmann::json ReadReport(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path << " was not written";
  return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
}

}  // namespace testing_support
