// Runs of the built job that reach each state of a day and each way of ending for real, on
// the local stores: the report against the statistics documents, the page against the
// report in headless Chromium, the metrics through promtool, the dry run's plan against the
// run that follows it.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "pushstats/common/common.h"
#include "support/fault_proxy.h"
#include "support/headless_browser.h"
#include "support/job_fixture.h"
#include "support/page_checks.h"

namespace {

using nlohmann::json;
using testing_support::DocMap;
using testing_support::FaultProxy;
using testing_support::HeadlessBrowser;
using testing_support::JobRun;
using testing_support::ReadReport;
using testing_support::RunJob;
using testing_support::Value;

std::string Text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// promtool's verdict on a metrics file: empty when it is good. Its lint takes "days" in a
// name for a unit of time; the two metrics that count days (stats_job_days_written,
// stats_job_days_changed_total, named with the alert rules that read them) are let pass
// that one remark, nothing else.
std::string PromtoolProblems(const std::string& path) {
  const std::string out = testing::TempDir() + "/promtool-out";
  const std::string command = "promtool check metrics < '" + path + "' > '" + out + "' 2>&1";
  if (std::system(command.c_str()) == 0) return {};
  std::istringstream lines(Text(out));
  std::string problems;
  for (std::string line; std::getline(lines, line);) {
    for (const char* counted : {"stats_job_days_written ", "stats_job_days_changed_total "}) {
      if (line == std::string(counted) + "use base unit \"seconds\" instead of \"days\"") line.clear();
    }
    if (!line.empty()) problems += line + "\n";
  }
  return problems.empty() ? std::string() : "promtool: " + problems;
}

// The value of one series in a metrics file.
std::optional<double> MetricOf(const std::string& text, const std::string& series) {
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::stod(text.substr(at + series.size() + 2));
}

// The UTC+8 date of now plus days, YYYY-MM-DD.
std::string Utc8Date(int days) {
  return testing_support::Utc8Day(static_cast<std::int64_t>(std::time(nullptr)) + days * testing_support::kDay);
}

class RunAccountTest : public testing_support::JobTest {
 protected:
  struct Outputs {
    std::string report, page, metrics;
  };
  static Outputs Paths(const std::string& name) {
    const std::string base = testing::TempDir() + "/account-" + name;
    Outputs paths{base + ".json", base + ".html", base + ".prom"};
    for (const std::string* p : {&paths.report, &paths.page, &paths.metrics}) std::remove(p->c_str());
    return paths;
  }
  static std::vector<std::string> Args(const Outputs& paths, std::vector<std::string> more = {}) {
    more.insert(more.end(), {"--report", paths.report, "--report-page", paths.page, "--metrics", paths.metrics});
    return more;
  }

  // ymd -> the phone counts of the collection's document of that day; a document whose ymd
  // is a list is under each of its days, with shared set.
  struct Held {
    Value ztn, ztt;
    bool shared = false;  // several days set it: it holds the last one's counts
  };
  std::map<std::string, Held> Phones(const std::string& collection) {
    std::map<std::string, Held> out;
    for (const DocMap& d : push_->Find("push", collection)) {
      if (const std::string* day = d.at("ymd").get<std::string>()) out[*day] = {d.at("Ztn_Phone"), d.at("Ztt_Phone")};
      if (const auto* list = d.at("ymd").get<pushstats::common::List>()) {
        for (const Value& v : *list) out[*v.get<std::string>()] = {d.at("Ztn_Phone"), d.at("Ztt_Phone"), true};
      }
    }
    return out;
  }

  // The report says of every day what the documents show: a day written holds its counts
  // (32-bit, as the report's figures say), every other day holds what it held before (99);
  // the metrics count the days of each state and name the ending; the page shows the report.
  void ExpectOneAccount(const Outputs& paths, HeadlessBrowser& browser, const std::string& collection =
                                                                              "temp_tongji_wxtpl_20250410") {
    const json report = ReadReport(paths.report);
    ASSERT_TRUE(report.is_object());
    const auto phones = Phones(collection);
    std::map<std::string, const json*> figures;
    for (const json& day : report["days"]) figures[day["ymd"]] = &day;
    std::map<std::string, int> perState;
    for (const json& day : report["day_states"]) {
      const std::string ymd = day["ymd"], state = day["state"];
      ++perState[state];
      const auto held = phones.find(ymd);
      if (state == "written" || state == "partial") {
        ASSERT_NE(held, phones.end()) << ymd << " is written but has no document";
        ASSERT_TRUE(figures.contains(ymd));
        if (held->second.shared) continue;
        EXPECT_TRUE(held->second.ztn.get<std::int32_t>()) << ymd << ": counts are 32-bit integers";
        EXPECT_EQ(pushstats::common::Int64All(held->second.ztn), (*figures[ymd])["Ztn"]["phone"]) << ymd;
        EXPECT_EQ(pushstats::common::Int64All(held->second.ztt), (*figures[ymd])["Ztt"]["phone"]) << ymd;
      } else if (state == "without_document") {
        EXPECT_EQ(held, phones.end()) << ymd << " has a document";
      } else if (held != phones.end()) {
        EXPECT_EQ(held->second.ztn, Value(99)) << ymd << " (" << state << ") was written";
      }
    }
    const std::string metrics = Text(paths.metrics);
    EXPECT_EQ(PromtoolProblems(paths.metrics), "");
    for (const auto& [state, n] : perState) {
      EXPECT_EQ(MetricOf(metrics, "stats_job_day_states{state=\"" + state + "\"}"), n) << state;
    }
    EXPECT_EQ(MetricOf(metrics, "stats_job_ending{ending=\"" + report["exit"]["ending"].get<std::string>() + "\"}"), 1);
    const std::optional<json> shown = testing_support::VisitPage(browser, paths.page, !report["days"].empty());
    ASSERT_TRUE(shown);
    testing_support::ExpectPageShowsReport(*shown, report);
  }
};

// Runs that end in every state a day can reach for real, each checked as one account.
TEST_F(RunAccountTest, EachStateForReal) {
  HeadlessBrowser browser;
  ASSERT_TRUE(browser.Error().empty()) << browser.Error();

  {
    SCOPED_TRACE("a ymd list and a day without a document: the plan and the run agree");
    SeedStatistics(testing_support::kDefaultTarget, {"2025-03-05", "2025-03-06", "2025-03-10"});
    push_->Insert("push", "temp_tongji_wxtpl_20250410",
                  {{{"ymd", Value(pushstats::common::List{Value("2025-03-05"), Value("2025-03-06")})},
                    {"Dy_PushCount", Value(7)}, {"note", Value("keep")}, {"Ztn_Phone", Value(99)},
                    {"Ztt_Phone", Value(99)}}});
    const Outputs dry = Paths("dry");
    const JobRun plan = RunJob(Settings(), Args(dry, {"--dry-run"}));
    ASSERT_EQ(plan.exit, 0) << plan.output;
    ExpectOneAccount(dry, browser);
    const Outputs real = Paths("ymd-list");
    const JobRun run = RunJob(Settings(), Args(real));
    ASSERT_EQ(run.exit, 0) << run.output;
    ExpectOneAccount(real, browser);
    const json planned = ReadReport(dry.report), done = ReadReport(real.report);
    EXPECT_TRUE(testing_support::Has(plan, "dry run: 44 documents on 45 days would be updated")) << plan.output;
    EXPECT_EQ(done["documents_updated"], 44);
    EXPECT_EQ(done["days_updated"].size(), 45u);
    EXPECT_EQ(done["days_without_document"], json({"2025-03-10"}));
    std::vector<std::string> wouldBe;
    for (const json& day : planned["day_states"]) {
      if (day["state"] == "planned") wouldBe.push_back(day["ymd"]);
    }
    EXPECT_EQ(json(wouldBe), done["days_updated"]) << "the plan names the days the run writes";
  }
  {
    SCOPED_TRACE("an update refused: the day failed, with the store's words");
    Seed();
    FaultProxy proxy(env_->push_addr);
    proxy.Arm("update", FaultProxy::Mode::kRefuse, {}, 16);
    auto settings = Settings();
    settings["PUSH_STORE_ADDR"] = proxy.Addr();
    const Outputs paths = Paths("refused");
    const JobRun run = RunJob(settings, Args(paths));
    ASSERT_EQ(run.exit, 1) << run.output;
    ExpectOneAccount(paths, browser);
    const json report = ReadReport(paths.report);
    EXPECT_EQ(report["exit"]["ending"], "write_failed");
    EXPECT_EQ(report["days_failed"], json({"2025-03-05"}));
    const json& failed = report["day_states"][16];
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_NE(failed["cause"].get<std::string>().find("refused by the test's fault proxy"), std::string::npos) << failed;
    EXPECT_NE(Text(paths.page).find("refused by the test&#39;s fault proxy"), std::string::npos)
        << "the page names the cause";
  }
  {
    SCOPED_TRACE("days without evidence: refused, then skipped by a backfill");
    Seed();
    // The push log of 2025-03-01 and 2025-03-02 archived.
    std::vector<DocMap> kept;
    for (DocMap& record : push_->Find("push", "subrecommend_log")) {
      const std::int64_t* time = record.at("create_time").get<std::int64_t>();
      const std::int32_t* time32 = record.at("create_time").get<std::int32_t>();
      const std::int64_t t = time ? *time : time32 ? *time32 : 0;
      if (t >= testing_support::Utc8Midnight("2025-03-01") && t < testing_support::Utc8Midnight("2025-03-03")) continue;
      kept.push_back(std::move(record));
    }
    push_->Drop("push", "subrecommend_log");
    push_->Insert("push", "subrecommend_log", kept);
    const Outputs refused = Paths("no-evidence");
    const JobRun failed = RunJob(Settings(), Args(refused));
    ASSERT_EQ(failed.exit, 1) << failed.output;
    ExpectOneAccount(refused, browser);
    EXPECT_EQ(ReadReport(refused.report)["days_without_evidence"], json({"2025-03-01", "2025-03-02"}));
    const Outputs skipped = Paths("skipping");
    const JobRun backfill = RunJob(Settings(), Args(skipped, {"--skip-days-without-evidence"}));
    ASSERT_EQ(backfill.exit, 0) << backfill.output;
    ExpectOneAccount(skipped, browser);
    const json report = ReadReport(skipped.report);
    EXPECT_EQ(report["exit"]["ending"], "completed_skipping_days");
    EXPECT_EQ(report["days_without_evidence"], json({"2025-03-01", "2025-03-02"}));
    EXPECT_EQ(report["days_updated"].size(), 43u);
    // The same backfill as a dry run says what it planned, not that it wrote nothing.
    SeedStatistics(testing_support::kDefaultTarget, {"2025-03-10"});
    const Outputs planned = Paths("skipping-dry-run");
    const JobRun dry = RunJob(Settings(), Args(planned, {"--skip-days-without-evidence", "--dry-run"}));
    ASSERT_EQ(dry.exit, 0) << dry.output;
    ExpectOneAccount(planned, browser);
    EXPECT_TRUE(testing_support::Has(
        dry, "job completed: dry run: 43 documents on 43 days would be updated, days without a statistics document: 1; "
             "nothing was written; 2 days without usable push records would be left as they were "
             "(--skip-days-without-evidence): 2025-03-01 .. 2025-03-02\n"))
        << dry.output;
    EXPECT_FALSE(testing_support::Has(dry, "0 days written")) << dry.output;
  }
  {
    SCOPED_TRACE("a window wholly ahead of today: nothing to write, nothing failed");
    Seed();
    const testing_support::StatsTarget ahead{"stats_ahead", Utc8Date(0), Utc8Date(2)};
    SeedStatistics(ahead);
    const Outputs paths = Paths("ahead");
    const JobRun run = RunJob(Settings(), Args(paths, {"--from", ahead.first, "--to", ahead.last,
                                                       "--stats-collection", ahead.collection}));
    ASSERT_EQ(run.exit, 0) << run.output;
    ExpectOneAccount(paths, browser, ahead.collection);
    const json report = ReadReport(paths.report);
    EXPECT_EQ(report["exit"]["ending"], "completed");
    EXPECT_EQ(report["days_not_over"].size(), 3u);
    EXPECT_TRUE(testing_support::Has(run, "a run once they are over sets their counts")) << run.output;
  }
}

// A run killed with SIGKILL in the write-back: its report and page, rewritten with every
// update, say what the documents show; stats_page, drawing the report later, says that no
// word came from the run since.
TEST_F(RunAccountTest, KilledInTheWriteBack) {
  HeadlessBrowser browser;
  ASSERT_TRUE(browser.Error().empty()) << browser.Error();
  FaultProxy proxy(env_->push_addr);
  proxy.Arm("update", FaultProxy::Mode::kPass, [&proxy] { proxy.Pause(); }, 5);
  auto settings = Settings();
  settings["PUSH_STORE_ADDR"] = proxy.Addr();
  const Outputs paths = Paths("killed");
  std::atomic<pid_t> pid{0};
  std::thread job([&] { RunJob(settings, Args(paths), &pid); });
  // The sixth update hangs: its day is in flight once the report says so.
  bool inFlight = false;
  for (int i = 0; i < 6000 && !inFlight; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const json report = json::parse(Text(paths.report), nullptr, false);
    inFlight = report.is_object() && !report["day_states"].empty() && report["day_states"][5]["state"] == "in_flight";
  }
  ASSERT_TRUE(inFlight) << Text(paths.report);
  ::kill(pid, SIGKILL);
  job.join();

  const json report = ReadReport(paths.report);
  EXPECT_EQ(report["exit"]["ending"], "running");
  EXPECT_EQ(report["days_updated"].size(), 5u);
  ExpectOneAccount(paths, browser);
  EXPECT_NE(Text(paths.page).find("<b>5 of 46</b> days written"), std::string::npos);

  // Drawn again once the run has been silent for long: the report's last word an hour ago.
  json old = report;
  for (const char* key : {"updated", "last_change"}) old[key] = "2025-04-10T02:00:00+08:00";
  const std::string saved = testing::TempDir() + "/account-killed-old.json", page = testing::TempDir() + "/killed.html";
  std::ofstream(saved) << old.dump(2);
  std::remove(page.c_str());
  const auto [exit, output] = testing_support::RunStatsPage({"--out", page, saved});
  ASSERT_EQ(exit, 0) << output;
  const std::string drawn = Text(page);
  EXPECT_NE(drawn.find("No word from the run since 2025/04/10 02:00:00 +08:00: stopped or killed?"), std::string::npos);
  EXPECT_EQ(drawn.find(">Running<"), std::string::npos);
}

// A usage error leaves no older report for a scheduler to read, even when --report comes
// after the mistake; a second run given the same report while the first runs is refused,
// and the first one's report stays its own.
TEST_F(RunAccountTest, UsageErrorsAndASecondRun) {
  const Outputs paths = Paths("usage");
  ASSERT_EQ(RunJob(Settings(), Args(paths)).exit, 0);
  ASSERT_EQ(ReadReport(paths.report)["exit"]["ending"], "completed");
  const JobRun refused = RunJob(Settings(), {"--bogus", "--report", paths.report});
  EXPECT_EQ(refused.exit, 2) << refused.output;
  EXPECT_EQ(ReadReport(paths.report)["exit"]["ending"], "usage_error");

  FaultProxy proxy(env_->push_addr);
  proxy.Arm("find", FaultProxy::Mode::kPass, [&proxy] { proxy.Pause(); });
  auto settings = Settings();
  settings["PUSH_STORE_ADDR"] = proxy.Addr();
  std::atomic<pid_t> pid{0};
  std::thread first([&] { RunJob(settings, Args(paths), &pid); });
  ASSERT_TRUE(testing_support::WaitUntilLogged("contacting the push store"));
  const JobRun second = RunJob(Settings(), Args(paths));
  EXPECT_EQ(second.exit, 75) << second.output;
  EXPECT_TRUE(testing_support::Has(second, "is locked by another run")) << second.output;
  EXPECT_EQ(ReadReport(paths.report)["exit"]["ending"], "running") << "the first run's report";
  ::kill(pid, SIGKILL);
  first.join();
}

}  // namespace
