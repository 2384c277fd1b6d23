// Runs of the built job that end for a cause of their own, from one table of cases: another
// run holding the outputs' lock, a login the push store refuses (beside a store that does
// not answer), and a night whose day has no statistics document yet. Each case checks the
// log, the report, the page, the metrics and the statistics documents together; every
// output of every run is then read for a count whose noun disagrees with it ("1 days").
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/job_fixture.h"

namespace {

using nlohmann::json;
using testing_support::JobRun;
using testing_support::RunJob;
using testing_support::Value;

std::string Text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "1 days", "1 more times", "1 users": a count of one with a plural noun, in any output.
std::vector<std::string> CountsAtOdds(const std::string& text) {
  static const std::regex odd(
      R"((^|[^0-9.,])1 (more )?(days|records|push records|users|times|documents|statistics documents|groups|updates|)"
      R"(retries|reasons|pushes|bindings|attempts|seconds|entries|lines|stores)\b)");
  // A page's words without its tags: "<b>1 of 1</b> days" reads "1 of 1 days".
  const std::string words = std::regex_replace(text, std::regex("<[^>]*>"), "");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(words.begin(), words.end(), odd); it != std::sregex_iterator(); ++it) {
    found.push_back(it->str());
  }
  return found;
}

class EndingsTest : public testing_support::JobTest {
 protected:
  struct Outputs {
    std::string report, page, metrics;
  };
  static Outputs Paths(const std::string& name) {
    const std::string base = testing::TempDir() + "/ending-" + name;
    Outputs paths{base + ".json", base + ".html", base + ".prom"};
    for (const std::string* p : {&paths.report, &paths.page, &paths.metrics}) std::remove(p->c_str());
    return paths;
  }
  static std::vector<std::string> Args(const Outputs& paths, std::vector<std::string> more = {}) {
    more.insert(more.end(), {"--report", paths.report, "--report-page", paths.page, "--metrics", paths.metrics});
    return more;
  }
  // Every statistics document holds what Seed put there (99), however many there are.
  void ExpectNoCountWritten() {
    for (const auto& [ymd, counts] : Counts()) EXPECT_EQ(counts, std::pair(99, 99)) << ymd << " was written";
  }
};

// Another run holding the lock: the first run's outputs, taken by this test as a run would.
class HeldLock {
 public:
  explicit HeldLock(const std::string& output) : fd_(::open((output + ".lock").c_str(), O_RDWR | O_CREAT, 0644)) {
    const std::string holder = "process 4242 since 2025/04/10 02:00:01\n";
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      locked_ = ::ftruncate(fd_, 0) == 0 && ::pwrite(fd_, holder.data(), holder.size(), 0) > 0;
    }
  }
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

TEST_F(EndingsTest, EachEndingSaysItsCause) {
  struct Case {
    const char* name;
    // Prepares the stores and settings; returns the arguments before the outputs'.
    std::function<std::vector<std::string>(std::map<std::string, std::string>&)> setUp;
    int exit;
    // The report's ending; empty where the run must leave the outputs as they were.
    std::string ending;
    std::function<std::string()> logged;  // a line of the log, without its stamp
  };
  const Case cases[] = {
      {"another run holds the lock", [](auto&) { return std::vector<std::string>{}; }, 75, "",
       [] { return std::string("is locked by another run (process 4242 since 2025/04/10 02:00:01): two runs given "
                                "the same file would overwrite each other's report; --ignore-lock runs all the same"); }},
      {"the push store refuses the login",
       [](auto& settings) {
         settings.erase("PUSH_STORE_PASSWORD_FILE");
         settings["PUSH_STORE_PASSWORD"] = "Wr0ng-password";
         return std::vector<std::string>{};
       },
       1, "login_refused",
       [this] {
         return "job stopped: the push store at " + env_->push_addr + ", user " + env_->push_user +
                ", authentication database admin refused the login of user " + env_->push_user +
                " on database admin: Authentication failed.; nothing was read or written";
       }},
      {"a push store that does not answer keeps its own ending",
       [](auto& settings) {
         settings.erase("PUSH_STORE_ADDR");
         settings["PUSH_STORE_URI"] = "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300&connectTimeoutMS=300";
         return std::vector<std::string>{};
       },
       1, "check_failed", [] { return std::string("job stopped: the push store at mongodb://127.0.0.1:1/"); }},
      {"the night's day has no document yet",
       [this](auto&) {
         SeedStatistics(testing_support::kDefaultTarget, {"2025-03-10", "2025-04-03"});
         return std::vector<std::string>{"--from", "2025-04-03", "--to", "2025-04-03"};
       },
       1, "check_failed",
       [this] {
         return "job stopped: no statistics document yet for 2025-04-03 in push.temp_tongji_wxtpl_20250410 at " +
                env_->push_addr + ", user " + env_->push_user +
                ", authentication database admin: the newest day that has one is 2025-04-02 (the day documents must "
                "exist before the night runs); nothing was read or written";
       }},
      {"a collection without any day keeps its own message",
       [this](auto&) {
         SeedStatistics(testing_support::kDefaultTarget, {"2025-03-10"});
         return std::vector<std::string>{"--from", "2025-02-10", "--to", "2025-02-10"};
       },
       1, "check_failed",
       [] { return std::string("job stopped: no statistics document for 2025-02-10 in push.temp_tongji_wxtpl_20250410"); }},
  };
  std::string everything;  // every output of every run, for the counts and their nouns
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seed();
    const Outputs paths = Paths(std::to_string(&c - cases));
    // A run before, whose outputs a held lock must leave as they are.
    ASSERT_EQ(RunJob(Settings(), Args(paths)).exit, 0);
    SeedStatistics(testing_support::kDefaultTarget, {"2025-03-10"});
    const std::string before[] = {Text(paths.report), Text(paths.page), Text(paths.metrics)};
    auto settings = Settings();
    const std::vector<std::string> args = Args(paths, c.setUp(settings));
    std::optional<HeldLock> held;
    if (c.ending.empty()) {
      held.emplace(paths.metrics);
      ASSERT_TRUE(held->locked());
    }
    const JobRun run = RunJob(settings, args);
    held.reset();
    EXPECT_EQ(run.exit, c.exit) << run.output;
    EXPECT_TRUE(testing_support::Has(run, c.logged())) << run.output;
    EXPECT_FALSE(testing_support::Has(run, env_->push_password)) << "the password never shows";
    ExpectNoCountWritten();
    const std::string after[] = {Text(paths.report), Text(paths.page), Text(paths.metrics)};
    everything += run.output;
    for (const std::string& output : after) everything += output;
    if (c.ending.empty()) {
      EXPECT_FALSE(testing_support::Has(run, "contacting")) << "nothing contacted";
      for (int i = 0; i < 3; ++i) EXPECT_EQ(after[i], before[i]) << "the other run's outputs are its own";
      continue;
    }
    const json report = json::parse(after[0], nullptr, false);
    ASSERT_TRUE(report.is_object()) << after[0];
    EXPECT_EQ(report["exit"]["ending"], c.ending);
    EXPECT_EQ(report["exit"]["status"], c.exit);
    EXPECT_TRUE(testing_support::Has(run, report["exit"]["reason"].get<std::string>())) << "the last line's reason";
    EXPECT_TRUE(report["days_updated"].empty());
    EXPECT_NE(after[1].find("data-ending=\"" + c.ending + "\""), std::string::npos) << "the page names the ending";
    EXPECT_NE(after[2].find("\nstats_job_ending{ending=\"" + c.ending + "\"} 1\n"), std::string::npos) << after[2];
    EXPECT_NE(after[2].find("\nstats_job_exit_status " + std::to_string(c.exit) + "\n"), std::string::npos) << after[2];
    // The last success of the runs before is carried over, for the rules.
    const auto lastSuccess = [](const std::string& metrics) {
      const std::string name = "\nstats_job_last_success_timestamp_seconds ";
      const std::size_t at = metrics.find(name);
      return at == std::string::npos ? std::string() : metrics.substr(at, metrics.find('\n', at + 1) - at);
    };
    EXPECT_FALSE(lastSuccess(after[2]).empty()) << after[2];
    EXPECT_EQ(lastSuccess(after[2]), lastSuccess(before[2]));
  }
  EXPECT_EQ(CountsAtOdds(everything), std::vector<std::string>{});
}

// The outputs of runs whose counts are one: a one-day window on each read path, its dry
// run, one day without evidence refused and skipped. No output gives a count of one a
// plural noun; the log's closing line is its last.
TEST_F(EndingsTest, CountsOfOneAndTheLastLine) {
  const Outputs paths = Paths("ones");
  std::string everything;
  for (const std::vector<std::string>& more :
       {std::vector<std::string>{"--from", "2025-03-05", "--to", "2025-03-05"},
        std::vector<std::string>{"--from", "2025-03-05", "--to", "2025-03-05", "--dry-run"},
        std::vector<std::string>{"--from", "2025-03-04", "--to", "2025-03-05"},
        std::vector<std::string>{"--from", "2025-03-04", "--to", "2025-03-05", "--skip-days-without-evidence"},
        std::vector<std::string>{"--from", "2025-03-05", "--to", "2025-03-05", "--parallel", "1"},
        std::vector<std::string>{"--from", "2025-03-05", "--to", "2025-03-05", "--group-on-store"}}) {
    SCOPED_TRACE(more[1] + " " + more.back());
    // 2025-03-04 has one push, of a user with a phone: evidence. Take it away for a day
    // without evidence, beside 03-05.
    push_->Drop("push", "subrecommend_log");
    push_->Insert("push", "subrecommend_log",
                  {Push(Value(testing_support::Uid(1)), Value::Int(testing_support::kMarch5), Value(1), Value(0)),
                   Push(Value(testing_support::Uid(3)), Value::Int(testing_support::kMarch5), Value(1), Value(1))});
    SeedStatistics(testing_support::kDefaultTarget, {"2025-03-10"});
    const JobRun run = RunJob(Settings(), Args(paths, more));
    EXPECT_LE(run.exit, 1) << run.output;
    everything += run.output + Text(paths.report) + Text(paths.page) + Text(paths.metrics);
    // The last line is the closing one: nothing of the run's, the driver's repeats
    // included, comes after it.
    std::string last = run.output.substr(0, run.output.size() - 1);
    last = last.substr(last.rfind('\n') + 1);
    EXPECT_TRUE(last.find(" job ") != std::string::npos || last.find(" documents updated: ") != std::string::npos ||
                last.find(" dry run: ") != std::string::npos || last.find(" days ") != std::string::npos ||
                last.find(" 2025-03-05: Ztn_Phone ") != std::string::npos)  // the closing lines' change of a day
        << last;
    EXPECT_EQ(last.find("(repeated"), std::string::npos) << last;
  }
  EXPECT_EQ(CountsAtOdds(everything), std::vector<std::string>{});
}

}  // namespace
