// The report's page as people see it: pages that the built job and stats_page wrote, opened
// in headless Chromium. What the page draws is checked against the report file beside it;
// the page may ask for no URL but its own and log no error; its screenshots must show it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "support/fault_proxy.h"
#include "support/headless_browser.h"
#include "support/job_fixture.h"
#include "support/page_checks.h"

namespace {

using nlohmann::json;
using testing_support::FaultProxy;
using testing_support::HeadlessBrowser;
using testing_support::JobRun;
using testing_support::JobTest;
using testing_support::PageVisit;
using testing_support::ReadReport;
using testing_support::RunJob;
using testing_support::RunStatsPage;
using testing_support::VisitPage;
using testing_support::ExpectPageShowsReport;

// The pages of runs that ended every way that matters: completed, with a failed day, ended
// early in the push-log read, and refused on the command line before a window was known.
TEST_F(JobTest, PagesOfRunsInABrowser) {
  HeadlessBrowser browser;
  ASSERT_TRUE(browser.Error().empty()) << browser.Error();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<FaultProxy::Mode> cutPush;  // the push store behind a proxy
    const char* cutAt = "";
    int exit;
    const char* ending;
    bool withFigures;
  };
  const Case cases[] = {
      {"completed", {}, std::nullopt, "", 0, "completed", true},
      {"a failed day", {}, FaultProxy::Mode::kRefuse, "update", 1, "write_failed", true},
      {"the push-log read refused", {}, FaultProxy::Mode::kRefuse, "getMore", 1, "read_failed", false},
      {"a reversed window", {"--from", "2025-04-03", "--to", "2025-02-17"}, std::nullopt, "", 2, "usage_error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seed();
    const std::string report = testing_support::ReportPath("page"), page = testing::TempDir() + "/page.html";
    std::remove(page.c_str());
    auto settings = Settings();
    std::optional<FaultProxy> proxy;
    if (c.cutPush) {
      proxy.emplace(env_->push_addr);
      proxy->Arm(c.cutAt, *c.cutPush);
      settings["PUSH_STORE_ADDR"] = proxy->Addr();
    }
    std::vector<std::string> args = {"--report", report, "--report-page", page};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const JobRun run = RunJob(settings, args);
    ASSERT_EQ(run.exit, c.exit) << run.output;
    const json written = ReadReport(report);
    ASSERT_EQ(written["exit"]["ending"], c.ending);
    const std::optional<json> shown = VisitPage(browser, page, c.withFigures);
    ASSERT_TRUE(shown);
    ExpectPageShowsReport(*shown, written);
  }
}

// A page that cannot be written at the start stops the run before anything else, and its
// report says why.
TEST(ReportPageOption, AFileThatCannotBeWrittenIsAUsageError) {
  const std::string report = testing_support::ReportPath("unwritable-page");
  const JobRun run = RunJob({}, {"--report", report, "--report-page", testing::TempDir() + "/no-such-folder/page.html"});
  EXPECT_EQ(run.exit, 2) << run.output;
  EXPECT_NE(run.output.find("stats_job: --report-page "), std::string::npos) << run.output;
  const json written = ReadReport(report);
  EXPECT_EQ(written["exit"]["ending"], "usage_error");
  EXPECT_TRUE(written["exit"]["reason"].get<std::string>().starts_with("--report-page ")) << written["exit"];
}

// A backfill in two pieces with a gap between them, drawn as one page from the saved
// reports: both runs' days with their figures, the gap marked as in no report.
TEST_F(JobTest, SavedReportsDrawnAsOnePage) {
  const std::string february = testing_support::ReportPath("february"), march = testing_support::ReportPath("march");
  for (const auto& [report, from, to] : {std::tuple{february, "2025-02-17", "2025-02-28"},
                                         std::tuple{march, "2025-03-05", "2025-03-10"}}) {
    const JobRun run = RunJob(Settings(), {"--from", from, "--to", to, "--report", report});
    ASSERT_EQ(run.exit, 0) << run.output;
  }
  const std::string page = testing::TempDir() + "/backfill.html";
  std::remove(page.c_str());
  // Given out of order: the page orders the runs by their start.
  const auto [exit, output] = RunStatsPage({"--out", page, march, february});
  ASSERT_EQ(exit, 0) << output;

  HeadlessBrowser browser;
  ASSERT_TRUE(browser.Error().empty()) << browser.Error();
  const std::optional<json> visited = VisitPage(browser, page, true);
  ASSERT_TRUE(visited);
  const json& shown = *visited;
  EXPECT_EQ(shown["embedded"], json::array({ReadReport(march), ReadReport(february)})) << "as given";
  EXPECT_EQ(shown["runs"], json::array({"0", "0"}));
  EXPECT_EQ(shown["exitStatus"], "0");
  ASSERT_EQ(shown["rows"].size(), 22u) << "2025-02-17 to 2025-03-10";
  std::map<std::string, std::vector<std::string>> byStatus;
  for (const json& row : shown["rows"]) byStatus[row["status"]].push_back(row["day"]);
  EXPECT_EQ(byStatus["not_reported"], (std::vector<std::string>{"2025-03-01", "2025-03-02", "2025-03-03", "2025-03-04"}));
  EXPECT_EQ(byStatus["without_document"], std::vector<std::string>{"2025-03-10"});
  EXPECT_EQ(byStatus["written"].size(), 17u);
  std::size_t filled = 0, hollow = 0;
  for (const json& bar : shown["bars"]) {
    filled += bar["kind"] == "Ztn" && bar["series"] == "phone";
    hollow += bar["kind"] == "Ztn" && bar["series"] == "phone_not_written";
  }
  EXPECT_EQ(filled, 17u) << "a bar for every day written by either run";
  EXPECT_EQ(hollow, 1u) << "the day without a document: counted, not written";
  const json marks = shown["marks"];
  EXPECT_EQ(std::count_if(marks.begin(), marks.end(), [](const json& m) { return m["status"] == "not_reported"; }), 8)
      << "the gap in both charts";
}

// stats_page refuses what it cannot draw, and never writes over a report.
TEST(StatsPage, Refusals) {
  const std::string folder = testing::TempDir() + "/stats-page-refusals";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string notJson = folder + "/notes.json", report = folder + "/report.json";
  std::ofstream(notJson) << "not a report";
  std::ofstream(report) << R"({"report_format": 1, "exit": {"status": 0}})";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit;
    std::string output;
  };
  const Case cases[] = {
      {"no --out", {report}, 2, "--out PAGE.html is missing"},
      {"no report", {"--out", folder + "/page.html"}, 2, "no report given"},
      {"the page over a report", {"--out", report, report}, 2, "is one of the reports"},
      {"the page over another file", {"--out", notJson, report}, 2, "is not a report page of stats_job"},
      {"not JSON", {"--out", folder + "/page.html", report, notJson}, 1, notJson + ": not JSON"},
      {"missing file", {"--out", folder + "/page.html", folder + "/none.json"}, 1,
       "none.json: cannot be read: No such file or directory"},
      {"unwritable page", {"--out", folder + "/no/page.html", report}, 1, "page.html: cannot create"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [exit, output] = RunStatsPage(c.args);
    EXPECT_EQ(exit, c.exit) << output;
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(folder + "/page.html"));
  }
  std::ifstream in(report);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"report_format": 1, "exit": {"status": 0}})");
}

}  // namespace
