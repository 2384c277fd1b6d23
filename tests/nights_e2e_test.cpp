// Nights as a scheduler runs them, one after another on the same stores and the same
// outputs, around the clock's real today: the first write of trailing days, a recount that
// changes nothing, late records that change a trailing day (seen first in a dry run), today's
// unfinished day, a window ahead and a run killed mid-write. Each night is one row of the
// table, and each row checks the log, the report, the page, the metrics and the statistics
// documents together.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/fault_proxy.h"
#include "support/job_fixture.h"

namespace testing_support {
namespace {

using nlohmann::json;

constexpr char kCollection[] = "nights_stats";

// The day k days from the clock's today at UTC+8 (k < 0: before it).
std::string Day(int k) { return Utc8Day(static_cast<std::int64_t>(std::time(nullptr)) + k * kDay); }

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A sample of the metrics text, or NaN when it is not there.
double Sample(const std::string& text, const std::string& series) {
  const std::size_t at = text.find("\n" + series + " ");
  return at == std::string::npos ? std::nan("") : std::stod(text.substr(at + series.size() + 2));
}

class NightsTest : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    if (IsSkipped()) return;
    // The nights must all fall on one day by the job's clock and the test's: close to a UTC+8
    // midnight, the test waits for it to pass.
    const std::int64_t now = std::time(nullptr);
    if (const std::int64_t left = Utc8Midnight(Day(1)) - now; left < 180) std::this_thread::sleep_for(std::chrono::seconds(left + 1));
    // Days from 4 before today to today: one Ztn push each to a user without a phone who
    // binds one that day (Ztn_Phone 1, Ztt_Phone 0); statistics documents from 4 days before
    // today to 2 after, without the counts yet.
    std::vector<DocMap> pushes, users, stats;
    for (int k = -4; k <= 0; ++k) {
      const std::int64_t midnight = Utc8Midnight(Day(k));
      pushes.push_back(Push(Value(Uid(5000 - k)), Value::Int(midnight + 600), Value(1), Value(0)));
      users.push_back(Binder(5000 - k, midnight + 1200));
    }
    for (int k = -4; k <= 2; ++k) stats.push_back({{"ymd", Value(Day(k))}, {"note", Value("keep")}});
    push_->Insert("push", "subrecommend_log", pushes);
    main_->Insert("kelp", "user", users);
    push_->Drop("push", kCollection);
    push_->Insert("push", kCollection, stats);
    folder_ = std::filesystem::path(testing::TempDir()) / "nights";
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }

  static DocMap Binder(int n, std::int64_t bound) {
    return {{"_id", Value(Id(n))}, {"i_appid", Value(2)}, {"s_phone", Value("13900000000")},
            {"l_bindphonetime", Value::Int(bound)}};
  }


 public:
  // A record of day k that reaches the push log after its night: another user without a
  // phone who binds one that day.
  void LateRecord(int k, int n) {
    const std::int64_t midnight = Utc8Midnight(Day(k));
    push_->Insert("push", "subrecommend_log", {Push(Value(Uid(n)), Value::Int(midnight + 1800), Value(1), Value(0))});
    main_->Insert("kelp", "user", {Binder(n, midnight + 2400)});
  }

  // ymd -> (Ztn_Phone, Ztt_Phone), or none for a document without them; every document keeps
  // its other field.
  std::map<std::string, std::optional<std::pair<int, int>>> Held() {
    std::map<std::string, std::optional<std::pair<int, int>>> out;
    for (const DocMap& d : push_->Find("push", kCollection)) {
      EXPECT_EQ(d.at("note"), Value("keep"));
      const std::string ymd = *d.at("ymd").get<std::string>();
      const auto ztn = d.find("Ztn_Phone"), ztt = d.find("Ztt_Phone");
      if (ztn == d.end() || ztt == d.end()) {
        out[ymd] = std::nullopt;
        continue;
      }
      const auto* a = ztn->second.get<std::int32_t>();
      const auto* b = ztt->second.get<std::int32_t>();
      EXPECT_TRUE(a && b) << ymd << ": counts are 32-bit integers";
      out[ymd] = std::pair(a ? *a : -1, b ? *b : -1);
    }
    return out;
  }


 protected:
  std::string Path(const char* name) const { return (folder_ / name).string(); }

  std::filesystem::path folder_;
};

// Every night of the table in order; the outputs are the same files throughout, so that the
// metrics carry the last success and the days changed from one night to the next.
TEST_F(NightsTest, EachNightReadsTheSameInEveryOutput) {
  enum class LastSuccess { kZero, kMoves, kStays };
  using States = std::map<int, std::string>;                             // day -> state (report, page)
  using Changes = std::map<int, std::string>;                            // day -> change, where there is one
  using Documents = std::map<int, std::optional<std::pair<int, int>>>;  // day -> counts after the night
  struct Night {
    const char* name;
    std::function<void(NightsTest&)> before;
    std::vector<std::string> args;
    bool killed = false;  // killed with SIGKILL as its first update goes out
    int exit;
    std::string ending;
    std::vector<std::string> log;  // lines the log holds ({-2}: the day 2 before today)
    States states;
    Changes changes;
    std::map<std::string, double> metrics;
    LastSuccess lastSuccess;
    Documents documents;
  };
  const std::vector<std::string> trailing = {"--from", "3 days ago", "--to", "yesterday"};
  const std::pair<int, int> one{1, 0}, two{1 + 1, 0};
  const Documents none = {{-4, std::nullopt}, {-3, std::nullopt}, {-2, std::nullopt}, {-1, std::nullopt},
                          {0, std::nullopt},  {1, std::nullopt},  {2, std::nullopt}};
  const auto with = [](Documents d, std::initializer_list<std::pair<const int, std::optional<std::pair<int, int>>>> set) {
    for (const auto& [k, v] : set) d[k] = v;
    return d;
  };
  const Documents firstWritten = with(none, {{-3, one}, {-2, one}, {-1, one}});
  const Documents lateWritten = with(none, {{-3, one}, {-2, two}, {-1, one}});
  const Night nights[] = {
      {"first write", {}, trailing, false, 0, "completed",
       {"days written for the first time: {-3} .. {-1}", "documents updated: 3 on 3 days"},
       {{-3, "written"}, {-2, "written"}, {-1, "written"}},
       {{-3, "first"}, {-2, "first"}, {-1, "first"}},
       {{"stats_job_days_written{change=\"first\"}", 3},
        {"stats_job_days_written{change=\"same\"}", 0},
        {"stats_job_days_written{change=\"changed\"}", 0},
        {"stats_job_days_changed_total", 0},
        {"stats_job_ending{ending=\"completed\"}", 1}},
       LastSuccess::kMoves, firstWritten},
      {"unchanged recount", {}, trailing, false, 0, "completed",
       {"days rewritten with the same counts: {-3} .. {-1}"},
       {{-3, "written"}, {-2, "written"}, {-1, "written"}},
       {{-3, "same"}, {-2, "same"}, {-1, "same"}},
       {{"stats_job_days_written{change=\"first\"}", 0},
        {"stats_job_days_written{change=\"same\"}", 3},
        {"stats_job_days_changed_total", 0}},
       LastSuccess::kMoves, firstWritten},
      {"late records, seen in a dry run", [](NightsTest& t) { t.LateRecord(-2, 5100); },
       {"--from", "3 days ago", "--to", "yesterday", "--dry-run"}, false, 0, "completed",
       {"dry run: days whose counts changed: {-2}", "dry run: {-2}: Ztn_Phone 1 -> 2, Ztt_Phone 0 -> 0",
        "dry run: would set Ztn_Phone=2 Ztt_Phone=0 where ymd={-2}; counts changed: Ztn_Phone 1 -> 2",
        "nothing was written"},
       {{-3, "planned"}, {-2, "planned"}, {-1, "planned"}},
       {{-3, "same"}, {-2, "changed"}, {-1, "same"}},
       {{"stats_job_days_written{change=\"changed\"}", 0}, {"stats_job_days_changed_total", 0}},
       LastSuccess::kStays, firstWritten},
      {"late records changing a trailing day", {}, trailing, false, 0, "completed",
       {"days whose counts changed: {-2}", "{-2}: Ztn_Phone 1 -> 2, Ztt_Phone 0 -> 0",
        "days rewritten with the same counts: {-3}, {-1}"},
       {{-3, "written"}, {-2, "written"}, {-1, "written"}},
       {{-3, "same"}, {-2, "changed"}, {-1, "same"}},
       {{"stats_job_days_written{change=\"same\"}", 2},
        {"stats_job_days_written{change=\"changed\"}", 1},
        {"stats_job_days_changed_total", 1}},
       LastSuccess::kMoves, lateWritten},
      {"a partial today", {}, {"--from", "today", "--to", "today"}, false, 0, "completed",
       {"days written in part, not over yet: {0}", "days written for the first time: {0}"},
       {{0, "partial"}},
       {{0, "first"}},
       {{"stats_job_day_states{state=\"partial\"}", 1},
        {"stats_job_day_states{state=\"written\"}", 0},
        {"stats_job_days_written{change=\"first\"}", 0},
        {"stats_job_days_changed_total", 1}},
       LastSuccess::kStays, with(lateWritten, {{0, one}})},
      {"a window ahead", {}, {"--from", "{1}", "--to", "{2}"}, false, 0, "nothing_to_do",
       {"job ended: nothing to do: the window {1} to {2} (2 days) lies wholly after today ({0} at UTC+8); nothing was "
        "checked or written"},
       {{1, "not_over"}, {2, "not_over"}},
       {},
       {{"stats_job_ending{ending=\"nothing_to_do\"}", 1},
        {"stats_job_day_states{state=\"not_over\"}", 2},
        {"stats_job_days_changed_total", 1}},
       LastSuccess::kStays, with(lateWritten, {{0, one}})},
      {"a killed run", [](NightsTest& t) { t.LateRecord(-1, 5101); }, trailing, true, 128 + SIGKILL, "running",
       {"reading push.subrecommend_log"},
       {{-3, "in_flight"}, {-2, "pending"}, {-1, "pending"}},
       {},
       {{"stats_job_ending{ending=\"running\"}", 1},
        {"stats_job_exit_status", -1},
        {"stats_job_days_changed_total", 1}},
       LastSuccess::kStays, with(lateWritten, {{0, one}})},
  };
  const auto days = [](std::string text) {
    for (int k = -4; k <= 2; ++k) {
      const std::string key = "{" + std::to_string(k) + "}";
      for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), Day(k));
    }
    return text;
  };
  const std::string report = Path("report.json"), page = Path("page.html"), metrics = Path("metrics.prom");
  double lastSuccess = 0;
  for (const Night& night : nights) {
    SCOPED_TRACE(night.name);
    if (night.before) night.before(*this);
    std::vector<std::string> args = {"--stats-collection", kCollection, "--report", report, "--report-page", page,
                                     "--metrics", metrics};
    for (const std::string& arg : night.args) args.push_back(days(arg));
    JobRun run;
    if (night.killed) {
      // The push store behind a proxy that kills the job as its first update arrives, and
      // drops that update.
      std::atomic<pid_t> pid{0};
      FaultProxy proxy(env_->push_addr);
      proxy.Arm("update", FaultProxy::Mode::kCut, [&pid] { ::kill(pid.load(), SIGKILL); });
      auto settings = Settings();
      settings["PUSH_STORE_ADDR"] = proxy.Addr();
      run = RunJob(settings, args, &pid);
      EXPECT_TRUE(proxy.Triggered());
    } else {
      run = RunJob(Settings(), args);
    }
    EXPECT_EQ(run.exit, night.exit) << run.output;
    for (const std::string& line : night.log) EXPECT_NE(run.output.find(days(line)), std::string::npos) << days(line) << "\n" << run.output;

    // The report.
    const json r = ReadReport(report);
    EXPECT_EQ(r["exit"]["ending"], night.ending);
    std::map<std::string, std::string> gotStates, gotChanges, wantStates, wantChanges;
    for (const json& day : r["day_states"]) {
      gotStates[day["ymd"]] = day["state"];
      if (!day["change"].is_null()) gotChanges[day["ymd"]] = day["change"];
      EXPECT_EQ(day["partial"], day["ymd"] >= Day(0)) << day;
    }
    for (const auto& [k, state] : night.states) wantStates[Day(k)] = state;
    for (const auto& [k, change] : night.changes) wantChanges[Day(k)] = change;
    if (night.killed) {
      // Killed as its first update went out: the outputs are true up to their last write,
      // which may have come before the update was told (a day's change is written by the
      // report's own thread). Either way no day is said to be written.
      for (auto* states : {&gotStates, &wantStates}) {
        for (auto& [day, state] : *states) {
          if (state == "in_flight") state = "pending";
        }
      }
    }
    EXPECT_EQ(gotStates, wantStates);
    EXPECT_EQ(gotChanges, wantChanges);

    // The page: a row per day with the same state and change.
    const std::string html = FileText(page);
    std::map<std::string, std::string> pageStates, pageChanges;
    const std::regex row("<tr data-day=\"([0-9-]+)\" data-status=\"([a-z_]+)\"(?: class=\"marked\")?(?: data-change=\"([a-z]+)\")?>");
    for (std::sregex_iterator it(html.begin(), html.end(), row), end; it != end; ++it) {
      pageStates[(*it)[1]] = (*it)[2];
      if ((*it)[3].length() > 0) pageChanges[(*it)[1]] = (*it)[3];
    }
    for (auto& [day, state] : wantStates) {
      if (state == "written" || state == "planned") state = "written";  // no mark: its row says written
    }
    for (auto& [day, state] : pageStates) {
      if (state == "planned") state = "written";
      if (night.killed && state == "in_flight") state = "pending";
    }
    EXPECT_EQ(pageStates, wantStates) << "the page's rows";
    EXPECT_EQ(pageChanges, wantChanges) << "the page's rows";

    // The metrics.
    const std::string text = "\n" + FileText(metrics);
    for (const auto& [series, value] : night.metrics) EXPECT_EQ(Sample(text, series), value) << series;
    const double success = Sample(text, "stats_job_last_success_timestamp_seconds");
    if (night.lastSuccess == LastSuccess::kMoves) {
      EXPECT_GT(success, 0);
      EXPECT_GE(success, lastSuccess);
    } else {
      EXPECT_EQ(success, lastSuccess) << "the last success stays where it was";
    }
    lastSuccess = success;

    // The documents.
    std::map<std::string, std::optional<std::pair<int, int>>> want;
    for (const auto& [k, counts] : night.documents) want[Day(k)] = counts;
    EXPECT_EQ(Held(), want);
  }
}

}  // namespace
}  // namespace testing_support
