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

namespace {

using nlohmann::json;
using testing_support::FaultProxy;
using testing_support::HeadlessBrowser;
using testing_support::JobRun;
using testing_support::JobTest;
using testing_support::PageVisit;
using testing_support::ReadReport;
using testing_support::RunJob;

// What a test reads of a page's DOM.
constexpr char kProbe[] = R"JS((() => {
  const all = (selector) => Array.from(document.querySelectorAll(selector));
  const kind = (e) => e.closest('svg').dataset.kind;
  const status = document.getElementById('exit-status');
  return {
    embedded: JSON.parse(document.getElementById('report').textContent),
    exitStatus: status.dataset.status,
    exitText: status.textContent,
    kinds: all('svg.chart').map((s) => s.dataset.kind),
    bars: all('svg.chart rect.bar').map((b) => ({kind: kind(b), series: b.dataset.series, day: b.dataset.day,
                                                value: Number(b.dataset.value), height: b.getBBox().height})),
    points: all('svg.chart circle.point').map((p) => ({kind: kind(p), day: p.dataset.day,
                                                       value: Number(p.dataset.value)})),
    marks: all('svg.chart g.mark').map((m) => ({kind: kind(m), day: m.dataset.day, status: m.dataset.status})),
    lists: all('#day-lists li').map((l) => ({status: l.dataset.status, count: Number(l.dataset.count || 0),
                                             text: l.textContent})),
    rows: all('table.figures tbody tr').map((r) => ({day: r.dataset.day, status: r.dataset.status})),
    runs: all('.run').map((r) => r.dataset.status),
    pageWidth: document.documentElement.scrollWidth,
  };
})())JS";

// The series a page draws as bars, keyed as the report's figures.
const std::vector<std::string> kSeries = {"push_count", "no_phone_users", "phone"};
const std::vector<std::string> kKinds = {"Ztn", "Ztt"};
// The report's lists of days other than the written ones; the page marks each day by the
// list's name without "days_".
const std::vector<std::string> kMarkedLists = {"days_without_document", "days_failed", "days_not_sent",
                                               "days_without_evidence", "days_not_over"};
// A phone's screen and a wide monitor.
constexpr int kWidths[] = {390, 1600};

std::string UrlOf(const std::string& path) {
  return "file://" + std::filesystem::absolute(path).lexically_normal().string();
}

// Opens the page at both widths: it asks for nothing but itself, logs no error, does not
// overflow a phone's screen, and its screenshot has the width asked for and is not blank
// (with figures, the bars' three colours are on it). Returns what the probe read at the
// wide one; nothing when the browser failed.
std::optional<json> VisitPage(HeadlessBrowser& browser, const std::string& path, bool withFigures) {
  json probe;
  for (const int width : kWidths) {
    SCOPED_TRACE(width);
    const std::optional<PageVisit> visit = browser.Visit(UrlOf(path), width, 900, kProbe);
    if (!visit) {
      ADD_FAILURE() << browser.Error();
      return std::nullopt;
    }
    EXPECT_EQ(visit->requests, std::vector<std::string>{UrlOf(path)}) << "the page asked for something else";
    EXPECT_TRUE(visit->errors.empty()) << json(visit->errors).dump(2);
    EXPECT_LE(visit->probe["pageWidth"].get<int>(), width) << "the page is wider than the screen";
    const std::optional<testing_support::Image> shot = testing_support::DecodePng(visit->png);
    if (!shot) {
      ADD_FAILURE() << "the screenshot is no PNG";
      return std::nullopt;
    }
    EXPECT_EQ(shot->width, width) << "the page is wider than the screen";
    EXPECT_GE(shot->height, 900);
    std::size_t inked = 0;
    std::set<std::array<std::uint8_t, 3>> colours;
    for (std::size_t i = 0; i + 2 < shot->rgb.size(); i += 3) {
      const std::array<std::uint8_t, 3> pixel{shot->rgb[i], shot->rgb[i + 1], shot->rgb[i + 2]};
      inked += pixel != std::array<std::uint8_t, 3>{255, 255, 255};
      colours.insert(pixel);
    }
    EXPECT_GT(inked * 50, shot->rgb.size() / 3) << "under 2% of the screenshot is not white";
    if (withFigures) {
      for (const auto& colour : {std::array<std::uint8_t, 3>{0x00, 0x72, 0xb2}, {0xe6, 0x9f, 0x00},
                                 {0xcc, 0x79, 0xa7}}) {
        EXPECT_TRUE(colours.contains(colour)) << "a bar colour is missing from the screenshot: "
                                              << int(colour[0]) << "," << int(colour[1]) << "," << int(colour[2]);
      }
    }
    probe = visit->probe;
  }
  return probe;
}

// The page of one run shows its report: the exit status, a bar per day, kind and figure with
// the report's value and a height in proportion to it, a rate point per day that has one,
// each day that was not written marked in both charts, listed and in the table.
void ExpectPageShowsReport(const json& page, const json& report) {
  EXPECT_EQ(page["embedded"], report) << "the page embeds the report it was drawn from";
  const json& exit = report["exit"]["status"];
  EXPECT_EQ(page["exitStatus"], exit.is_null() ? "" : std::to_string(exit.get<int>()));
  EXPECT_NE(page["exitText"].get<std::string>().find(report["exit"]["ending"].get<std::string>()), std::string::npos)
      << page["exitText"];
  EXPECT_EQ(page["runs"].size(), 1u);

  std::vector<std::string> days;
  if (!report["window"].is_null()) {
    for (const auto& list : report.items()) {
      if (!list.key().starts_with("days_")) continue;
      for (const json& day : list.value()) days.push_back(day);
    }
    std::sort(days.begin(), days.end());
  }
  EXPECT_EQ(page["kinds"], days.empty() ? json::array() : json(kKinds));
  for (const std::string& kind : days.empty() ? std::vector<std::string>{} : kKinds) {
    SCOPED_TRACE(kind);
    for (const std::string& series : kSeries) {
      json want = json::array(), got = json::array(), bars = json::array();
      for (const json& day : report["days"]) want.push_back({day["ymd"], day[kind][series]});
      for (const json& bar : page["bars"]) {
        if (bar["kind"] != kind || bar["series"] != series) continue;
        got.push_back({bar["day"], bar["value"]});
        bars.push_back(bar);
      }
      EXPECT_EQ(got, want) << series;
      // Heights in proportion to the values, taken from the tallest bar (heights are
      // written to a hundredth of a unit).
      const auto tallest = std::max_element(bars.begin(), bars.end(), [](const json& a, const json& b) {
        return a["value"].get<double>() < b["value"].get<double>();
      });
      if (tallest == bars.end() || (*tallest)["value"] == 0) continue;
      const double scale = (*tallest)["height"].get<double>() / (*tallest)["value"].get<double>();
      EXPECT_GT(scale, 0);
      for (const json& bar : bars) {
        EXPECT_NEAR(bar["height"].get<double>(), scale * bar["value"].get<double>(), 0.02) << bar;
      }
    }
    json wantPoints = json::array(), gotPoints = json::array();
    for (const json& day : report["days"]) {
      if (day[kind]["no_phone_users"] == 0) continue;
      wantPoints.push_back({day["ymd"], day[kind]["phone"].get<double>() / day[kind]["no_phone_users"].get<double>()});
    }
    for (const json& point : page["points"]) {
      if (point["kind"] == kind) gotPoints.push_back({point["day"], point["value"]});
    }
    EXPECT_EQ(gotPoints, wantPoints);

    json wantMarks = json::array(), gotMarks = json::array();
    for (const std::string& day : days) {
      for (const std::string& list : kMarkedLists) {
        const json& listed = report.value(list, json::array());
        if (std::find(listed.begin(), listed.end(), day) != listed.end()) wantMarks.push_back({day, list.substr(5)});
      }
    }
    for (const json& mark : page["marks"]) {
      if (mark["kind"] == kind) gotMarks.push_back({mark["day"], mark["status"]});
    }
    EXPECT_EQ(gotMarks, wantMarks);
  }
  for (const std::string& list : kMarkedLists) {
    const std::size_t n = report.value(list, json::array()).size();
    const auto item = std::find_if(page["lists"].begin(), page["lists"].end(),
                                   [&](const json& l) { return l["status"] == list.substr(5); });
    EXPECT_EQ(item == page["lists"].end() ? 0u : (*item)["count"].get<std::size_t>(), n) << list;
  }
  EXPECT_EQ(page["rows"].size(), days.size());
}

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
      {"a failed day", {}, FaultProxy::Mode::kCut, "update", 1, "write_failed", true},
      {"the push-log read cut", {}, FaultProxy::Mode::kCut, "getMore", 1, "read_failed", false},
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

// Runs stats_page with args; its exit status and what it printed.
std::pair<int, std::string> RunStatsPage(const std::vector<std::string>& args) {
  const std::string output = testing::TempDir() + "/stats-page-output";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> all = {STATS_PAGE_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = -1;
  if (posix_spawn(&pid, STATS_PAGE_PATH, &actions, nullptr, argv.data(), environ) == 0) ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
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
  EXPECT_EQ(byStatus["updated"].size(), 17u);
  std::size_t bars = 0;
  for (const json& bar : shown["bars"]) bars += bar["kind"] == "Ztn" && bar["series"] == "phone";
  EXPECT_EQ(bars, 18u) << "a bar for every day of either run";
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
      {"missing file", {"--out", folder + "/page.html", folder + "/none.json"}, 1, "none.json: cannot be read"},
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
