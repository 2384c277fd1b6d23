// The run's one account and its renderings: every day state and every ending, driven through
// the model as the steps change it, must read the same in the report, the page, the closing
// lines, the dry run's plan and the metrics; and the outputs reach the disk as promised.
#include "stats_job/report/report.h"

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <optional>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "pushstats/common/log.h"
#include "stats_job/core/run_model.h"
#include "stats_job/program/options.h"
#include "stats_job/report/closing_lines.h"
#include "stats_job/report/endings_help.h"
#include "stats_job/report/metrics.h"
#include "stats_job/report/report_page.h"
#include "support/log_capture.h"
#include "support/unit_samples.h"

namespace stats {
namespace {

using nlohmann::json;


CommandLine LineOf(std::vector<std::string_view> args = {}) {
  CommandLine line;
  EXPECT_TRUE(ParseCommandLine(args, kNow, line).ok());
  return line;
}

// A fresh folder of the test's own.
std::filesystem::path Folder(const std::string& name) {
  const std::filesystem::path folder = std::filesystem::path(testing::TempDir()) / ("report-test-" + name);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

// A table of the window with figures on every day, and evidence on every day but those
// given.
void Tally(DayTable& table, const std::vector<std::string>& withoutEvidence = {}) {
  ASSERT_TRUE(table.Build(kDefaultWindow).ok());
  for (const auto& [day, record] : table) {
    KindTally& ztn = (*record)[PushKind::kZtn];
    ztn.PushCount = 3;
    ztn.PushPerson.Add("5f1e2d3c4b5a69788796a5b4", true);
    ztn.Phone = 1;
    const bool without = std::find(withoutEvidence.begin(), withoutEvidence.end(), day.key) != withoutEvidence.end();
    record->TextUserPushes = without ? 0 : 3;
  }
}

StatisticsDocuments OneDocumentADay(const std::vector<std::string>& without = {}) {
  StatisticsDocuments documents;
  for (int i = 0; i < 46; ++i) {
    const std::string ymd = DateText(AddDays(kDefaultWindow.first, i));
    if (std::find(without.begin(), without.end(), ymd) == without.end()) documents.perDay[ymd] = 1;
  }
  return documents;
}

std::string Rendered(const RunSnapshot& run) {
  const std::string text = ReportJson(run, kNow);
  std::string page;
  const ReportText given[] = {{text, "report"}};
  EXPECT_TRUE(RenderReportPage(given, page, kNow).ok());
  return page;
}

// The mark the page draws for a day, or "" for none.
std::string PageMark(const std::string& page, const std::string& ymd) {
  const std::regex mark("<g class=\"mark\" data-day=\"" + ymd + "\" data-status=\"([a-z_]+)\"");
  std::smatch m;
  return std::regex_search(page, m, mark) ? m[1].str() : "";
}

// The lists of the report that hold a day.
std::vector<std::string> ListsHolding(const json& report, const std::string& ymd) {
  std::vector<std::string> lists;
  for (const std::string_view list : kDayLists) {
    for (const json& day : report[std::string(list)]) {
      if (day == ymd) lists.emplace_back(list);
    }
  }
  return lists;
}

double Metric(const std::string& text, const std::string& series) {
  const std::size_t at = text.find("\n" + series + " ");
  EXPECT_NE(at, std::string::npos) << series;
  return at == std::string::npos ? -1 : std::stod(text.substr(at + series.size() + 2));
}

// Every state a day can be in, reached the way the steps reach it, for a day of the window
// (2025-03-05) and a day after the clock's today (2025-03-10 is after kNow's 2025-03-06):
// the report's state and list, the page's mark and phone bar, the closing lines, the dry
// run's plan and the metrics all say the same of it.
TEST(RunAccount, EveryDayStateReadsTheSameInEveryRendering) {
  struct Case {
    DayState state;
    std::string day = "2025-03-05";
    std::vector<std::string_view> args = {};
    // The closing line that names the day, or "" when it names no day of this state.
    std::string closing = "";
    bool phoneWritten = false;  // the page fills its phone bar
  };
  const Case cases[] = {
      {.state = DayState::kPending},
      {.state = DayState::kPlanned, .args = {"--dry-run"}, .closing = "dry run: would set", .phoneWritten = true},
      {.state = DayState::kInFlight, .closing = "days not sent: "},
      {.state = DayState::kWritten, .phoneWritten = true},
      {.state = DayState::kPartial, .day = "2025-03-06", .closing = "days written in part, not over yet: ",
       .phoneWritten = true},
      {.state = DayState::kFailed, .closing = "day 2025-03-05 failed: E11000 refused"},
      {.state = DayState::kNotSent, .closing = "days not sent: "},
      {.state = DayState::kWithoutDocument, .closing = "days without a statistics document: "},
      {.state = DayState::kWithoutEvidence, .closing = ""},
      {.state = DayState::kNotOver, .day = "2025-03-10", .closing = ""},
  };
  for (const Case& c : cases) {
    const std::string name(RowOf(c.state).name);
    SCOPED_TRACE(name);
    const CommandLine line = LineOf(c.args);
    RunModel model(kNow);
    model.Configure(line.run, OptionValuesOf(line));
    DayTable table;
    Tally(table, c.state == DayState::kWithoutEvidence || c.state == DayState::kNotOver ? std::vector{c.day}
                                                                                        : std::vector<std::string>{});
    // Days from the clock's today on have pushes: the case's day alone is not over.
    for (const auto& [day, record] : table) {
      if (day.key >= "2025-03-06" && (day.key != c.day || c.state == DayState::kPartial)) record->TextUserPushes = 3;
    }
    model.DocumentsFound(OneDocumentADay(c.state == DayState::kWithoutDocument ? std::vector{c.day}
                                                                                 : std::vector<std::string>{}));
    model.JudgeEvidence(table, EvidencePolicy::kRefuse);
    model.SetCounts(table);
    model.Enter(Step::kWriteBack);
    if (line.run.dryRun) model.Plan();
    switch (c.state) {
      case DayState::kInFlight: model.Sending(c.day); break;
      case DayState::kWritten:
      case DayState::kPartial: model.Written(c.day, 1); break;
      case DayState::kFailed: model.Failed(c.day, "E11000 refused"); break;
      case DayState::kNotSent: model.NotSent("the push store is gone"); break;
      default: break;
    }
    const RunSnapshot run = model.Snapshot();
    ASSERT_EQ(run.Find(c.day)->state, c.state);

    // The report: the day's state, and exactly one list.
    const json report = json::parse(ReportJson(run, kNow));
    const auto entry = std::find_if(report["day_states"].begin(), report["day_states"].end(),
                                    [&](const json& d) { return d["ymd"] == c.day; });
    ASSERT_NE(entry, report["day_states"].end());
    EXPECT_EQ((*entry)["state"], name);
    EXPECT_EQ(ListsHolding(report, c.day), std::vector<std::string>{std::string(RowOf(c.state).list)});
    std::size_t listed = 0;
    for (const std::string_view list : kDayLists) listed += report[std::string(list)].size();
    EXPECT_EQ(listed, 46u) << "the lists hold every day once";

    // The page: the state's mark (none for a day written), and a filled phone bar only
    // where the documents hold the count.
    const std::string page = Rendered(run);
    EXPECT_EQ(PageMark(page, c.day), RowOf(c.state).letter.empty() ? "" : name);
    const std::string filled = "data-series=\"phone\" data-day=\"" + c.day + "\"";
    const std::string hollow = "data-series=\"phone_not_written\" data-day=\"" + c.day + "\"";
    EXPECT_EQ(page.find(filled) != std::string::npos, c.phoneWritten) << "filled phone bar";
    EXPECT_EQ(page.find(hollow) != std::string::npos, !c.phoneWritten) << "hollow phone bar";
    EXPECT_NE(page.find("data-written=\"" + std::to_string(run.Count(DayState::kWritten)) + "\""), std::string::npos);

    // The closing lines (or the plan) name the day where its state has a line.
    std::string closing;
    for (const std::string& l : line.run.dryRun ? PlanLines(run) : ClosingLines(run)) closing += l + "\n";
    for (const std::string& l : EvidenceLines(run)) closing += l + "\n";
    if (!c.closing.empty()) {
      const std::size_t at = closing.find(c.closing);
      ASSERT_NE(at, std::string::npos) << closing;
      EXPECT_NE(closing.find(c.day, at), std::string::npos) << closing;
    }
    if (c.state == DayState::kWithoutEvidence) {
      EXPECT_NE(closing.find("days without usable push records, not written: " + c.day), std::string::npos) << closing;
    }
    if (c.state == DayState::kNotOver) {
      EXPECT_NE(closing.find("days not over yet, without push records so far, not written: " + c.day),
                std::string::npos)
          << closing;
    }

    // The metrics count it under its state.
    EXPECT_EQ(Metric(MetricsText(run, {}), "stats_job_day_states{state=\"" + name + "\"}"),
              static_cast<double>(run.Count(c.state)));
  }
}

// Every ending, as the run decides it, reads the same in the report, the page and the
// metrics, with its exit status.
TEST(RunAccount, EveryEndingReadsTheSameInEveryRendering) {
  for (std::size_t i = 1; i < kEndings.size(); ++i) {
    const Ending ending = static_cast<Ending>(i);
    SCOPED_TRACE(RowOf(ending).name);
    RunModel model(kNow);
    const CommandLine line = LineOf();
    model.Configure(line.run, OptionValuesOf(line));
    const int signal = ending == Ending::kStopped ? SIGTERM : 0;
    EXPECT_EQ(model.End(ending, "why", signal), ending);
    const RunSnapshot run = model.Snapshot();
    const int status = ExitStatus(ending, signal);
    const json report = json::parse(ReportJson(run, kNow));
    EXPECT_EQ(report["exit"]["ending"], RowOf(ending).name);
    EXPECT_EQ(report["exit"]["status"], status);
    EXPECT_NE(Rendered(run).find("id=\"exit-status\" class=\"status s-"), std::string::npos);
    EXPECT_NE(Rendered(run).find("data-status=\"" + std::to_string(status) + "\">Exit " + std::to_string(status) + ": " +
                                 std::string(RowOf(ending).name)),
              std::string::npos);
    const std::string metrics = MetricsText(run, {});
    EXPECT_EQ(Metric(metrics, "stats_job_ending{ending=\"" + std::string(RowOf(ending).name) + "\"}"), 1);
    EXPECT_EQ(Metric(metrics, "stats_job_exit_status"), status);
    // Days never sent when the run ended are not sent, whatever the ending.
    EXPECT_EQ(run.Count(DayState::kPending), 0u);
  }
}

// Every code of a failure maps to one ending through one table, and the run's last line
// follows from it.
TEST(RunAccount, CodesMapToEndings) {
  struct Case {
    Code code;
    const char* message;
    Ending ending;
    const char* line;
  };
  const Case cases[] = {
      {Code::kReadFailed, "the push-log read ended after 3 records (x); nothing was written", Ending::kReadFailed,
       "job stopped: the push-log read ended after 3 records (x); nothing was written"},
      {Code::kStopped, "the push-log read ended after 3 records (stopped by SIGTERM); nothing was written",
       Ending::kStopped, "job stopped: the push-log read ended after 3 records (stopped by SIGTERM); nothing was written"},
      {Code::kStopped, "stopped by SIGTERM before the write-back; nothing was written", Ending::kStopped,
       "job stopped by SIGTERM before the write-back; nothing was written"},
      {Code::kWriteFailed, "1 day was not written; a rerun sets them", Ending::kWriteFailed,
       "job failed: 1 day was not written; a rerun sets them"},
      {Code::kNoEvidence, "2 days ...", Ending::kNoEvidence, "job failed: 2 days ..."},
      {Code::kSettings, "settings: PUSH_STORE_ADDR: entry 2 is empty", Ending::kSettingsError,
       "settings: PUSH_STORE_ADDR: entry 2 is empty"},
      {Code::kCheckFailed, "the push store at h did not answer", Ending::kCheckFailed,
       "job stopped: the push store at h did not answer"},
      {Code::kLoginRefused, "the push store at h refused the login of user u on database admin: x",
       Ending::kLoginRefused, "job stopped: the push store at h refused the login of user u on database admin: x"},
      {Code::kLocked, "r.json.lock is locked by another run", Ending::kLockHeld,
       "job stopped: r.json.lock is locked by another run"},
      {Code::kIo, "--report r.json: its lock file r.json.lock cannot be opened", Ending::kUsageError,
       "job stopped: --report r.json: its lock file r.json.lock cannot be opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Status failure = Error(c.code, c.message);
    EXPECT_EQ(RowOf(failure).ending, c.ending);
    EXPECT_EQ(LastLine(failure), c.line);
  }
  EXPECT_EQ(ExitStatus(Ending::kLockHeld), 75) << "sysexits' EX_TEMPFAIL: a scheduler tries again later";
  EXPECT_EQ(ExitStatus(Ending::kLoginRefused), 1);
  // A library's failure carried up as it is counts as a read's.
  EXPECT_EQ(RowOf(Status(pushstats::common::ErrorDomain::kDriver, 13053, "No suitable servers")).ending,
            Ending::kReadFailed);
}

// A document whose ymd lists two days counts once, in the plan as in the write-back; the
// plan counts only days it would send.
// --help and the README list every ending the run can exit with, from the table of endings:
// the README holds the table as it is rendered.
TEST(RunAccount, ExitStatusListsFollowTheTableOfEndings) {
  const std::string help = ExitStatusHelp(), table = ExitStatusTable();
  for (std::size_t i = 0; i < kEndings.size(); ++i) {
    if (static_cast<Ending>(i) == Ending::kRunning) continue;
    SCOPED_TRACE(kEndings[i].name);
    EXPECT_NE(help.find(std::string(kEndings[i].name) + ":"), std::string::npos) << help;
    EXPECT_NE(table.find("| `" + std::string(kEndings[i].name) + "` |"), std::string::npos) << table;
  }
  EXPECT_NE(help.find("\n  75             lock_held: another run holds"), std::string::npos) << help;
  for (const std::string_view line : {std::string_view(help)}) {
    std::size_t start = 0;
    for (std::size_t end; (end = line.find('\n', start)) != std::string_view::npos; start = end + 1) {
      EXPECT_LE(end - start, 90u) << line.substr(start, end - start);
    }
  }
  std::ifstream in(std::string(SOURCE_DIR) + "/README.md");
  std::stringstream readme;
  readme << in.rdbuf();
  EXPECT_NE(readme.str().find("<!-- endings: rendered from kEndings -->\n" + table + "<!-- end of endings -->"),
            std::string::npos)
      << "README.md's exit-status table is not the table of endings; it is:\n" << table;
}

TEST(RunAccount, DocumentsOfSeveralDaysCountOnce) {
  for (const bool dryRun : {true, false}) {
    SCOPED_TRACE(dryRun ? "dry run" : "write-back");
    const CommandLine line = dryRun ? LineOf({"--dry-run"}) : LineOf();
    RunModel model(kNow);
    model.Configure(line.run, OptionValuesOf(line));
    DayTable table;
    Tally(table);
    StatisticsDocuments documents;
    documents.perDay = {{"2025-02-17", 2}, {"2025-02-18", 2}};  // one document on each, one on both
    documents.multiDay = {{"2025-02-17", "2025-02-18"}};
    model.DocumentsFound(documents);
    model.JudgeEvidence(table, EvidencePolicy::kRefuse);
    model.SetCounts(table);
    if (dryRun) {
      model.Plan();
      EXPECT_EQ(model.Snapshot().DocumentsIn(DayState::kPlanned), 3);
      EXPECT_EQ(ClosingLines(model.Snapshot()).front(),
                "dry run: 3 documents on 2 days would be updated, days without a statistics document: 44; nothing "
                "was written");
    } else {
      model.Written("2025-02-17", 2);
      model.Written("2025-02-18", 2);
      EXPECT_EQ(model.Snapshot().documentsUpdated, 3);
    }
  }
}

// Days not over are judged before days without a document, and the plan of a long window
// files them as the run does.
TEST(RunAccount, EvidenceIsJudgedOverDocuments) {
  const CommandLine line = LineOf({"--dry-run"});
  RunModel model(kNow);
  model.Configure(line.run, OptionValuesOf(line));
  DayTable table;
  Tally(table, {"2025-03-01"});
  for (const auto& [day, record] : table) {
    if (day.key >= "2025-03-06") record->TextUserPushes = 0;
  }
  model.DocumentsFound(OneDocumentADay({"2025-03-01", "2025-03-20"}));
  model.JudgeEvidence(table, EvidencePolicy::kRefuse);
  const RunSnapshot run = model.Snapshot();
  EXPECT_EQ(run.Find("2025-03-01")->state, DayState::kWithoutEvidence);
  EXPECT_EQ(run.Find("2025-03-20")->state, DayState::kNotOver);
  EXPECT_TRUE(run.Find("2025-03-06")->partial);
  EXPECT_EQ(run.Count(DayState::kNotOver), 29u);
  EXPECT_EQ(WrittenOutcome(run).code(), static_cast<std::int32_t>(Code::kNoEvidence));
}

// --allow-empty names only the days it writes with their zeros: a day without a document is
// not among them.
TEST(RunAccount, AllowEmptyNamesOnlyTheDaysItWrites) {
  const CommandLine line = LineOf({"--allow-empty"});
  RunModel model(kNow);
  model.Configure(line.run, OptionValuesOf(line));
  DayTable table;
  Tally(table, {"2025-03-01", "2025-03-02"});
  model.DocumentsFound(OneDocumentADay({"2025-03-02"}));
  model.JudgeEvidence(table, EvidencePolicy::kWrite);
  const std::vector<std::string> lines = EvidenceLines(model.Snapshot());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "days without usable push records, written with their zeros (--allow-empty): 2025-03-01");
}

// The first ending holds; a later one changes nothing, unless the outputs of a run that went
// through could not be written.
TEST(RunAccount, TheFirstEndingHolds) {
  RunModel model(kNow);
  model.Configure(LineOf().run, OptionValuesOf(LineOf()));
  EXPECT_EQ(model.End(Ending::kCompleted, "done"), Ending::kCompleted);
  EXPECT_EQ(model.End(Ending::kStopped, "late", SIGTERM), Ending::kCompleted);
  model.Amend(Ending::kOutputFailed, "--report x: cannot write");
  EXPECT_EQ(model.Snapshot().ending, Ending::kOutputFailed);

  RunModel stopped(kNow);
  stopped.End(Ending::kStopped, "stopped by SIGTERM", SIGTERM);
  stopped.Amend(Ending::kOutputFailed, "no");
  EXPECT_EQ(stopped.Snapshot().ending, Ending::kStopped) << "only a success is amended";
}

// Options given show their values, those not given none (null), flags true or false; in the
// table's order, and the page shows only the given ones.
TEST(RunAccount, OptionsAsGiven) {
  const CommandLine line = LineOf({"--to", "2025-03-01", "--dry-run"});
  RunModel model(kNow);
  model.Configure(line.run, OptionValuesOf(line));
  const nlohmann::ordered_json report = nlohmann::ordered_json::parse(ReportJson(model.Snapshot(), kNow));
  const nlohmann::ordered_json& options = report["settings"]["options"];
  EXPECT_EQ(options["from"], nullptr);
  EXPECT_EQ(options["to"], "2025-03-01");
  EXPECT_EQ(options["dry-run"], true);
  EXPECT_EQ(options["allow-empty"], false);
  EXPECT_EQ(options["stats-collection"], nullptr);
  std::vector<std::string> order;
  for (const auto& [name, value] : options.items()) order.push_back(name);
  std::vector<std::string> table;
  for (const OptionSpec& option : OptionTable()) {
    if (!std::holds_alternative<std::monostate>(option.value(CommandLine{}))) table.emplace_back(option.name.substr(2));
  }
  EXPECT_EQ(order, table);
  EXPECT_NE(Rendered(model.Snapshot()).find("<code>--to 2025-03-01 --dry-run</code>"), std::string::npos);
}

// A report of a run without an ending is drawn as running while its run speaks, and as
// silent once its last word is older than a live run ever leaves it.
TEST(RunAccount, APageOfASilentRunSaysSo) {
  RunModel model(kNow);
  model.Configure(LineOf().run, OptionValuesOf(LineOf()));
  const std::string text = ReportJson(model.Snapshot(), kNow);
  const ReportText given[] = {{text, "report"}};
  std::string page;
  ASSERT_TRUE(RenderReportPage(given, page, kNow + 5).ok());
  EXPECT_NE(page.find("class=\"status s-running\""), std::string::npos);
  ASSERT_TRUE(RenderReportPage(given, page, kNow + kSilenceMeansGone.count() + 1).ok());
  EXPECT_NE(page.find("class=\"status s-silent\""), std::string::npos);
  EXPECT_NE(page.find("No word from the run since "), std::string::npos);
  EXPECT_NE(page.find("stopped or killed?"), std::string::npos);
}

// The outputs: written whole over the last ones, with every temporary file gone; one that
// cannot be written names its option and file, and is logged once while it repeats.
TEST(RunReport, OutputsReachTheDisk) {
  const std::filesystem::path folder = Folder("written");
  const OutputPaths paths{(folder / "r.json").string(), (folder / "p.html").string(), (folder / "m.prom").string()};
  std::ofstream(paths.report) << "an older run's report";
  RunModel model(kNow);
  model.Configure(LineOf().run, OptionValuesOf(LineOf()));
  RunReport outputs(model, paths, {kNow - 86400});
  ASSERT_TRUE(outputs.Write().ok());
  model.End(Ending::kCompleted, "done");
  ASSERT_TRUE(outputs.Write().ok());
  std::ifstream in(paths.report);
  EXPECT_EQ(json::parse(in)["exit"]["ending"], "completed");
  std::ifstream metrics(paths.metrics);
  std::stringstream text;
  text << metrics.rdbuf();
  // A completed ending that wrote no day is no success: the last one before stays.
  EXPECT_EQ(CarriedIn(text.str()).lastSuccess, kNow - 86400);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 3)
      << "no temporary file is left behind";

  const std::string missing = (folder / "missing" / "r.json").string();
  RunReport broken(model, {missing, "", ""});
  const std::string logged = testing_support::Logged([&] {
    for (int i = 0; i < 3; ++i) {
      const Status s = broken.Write();
      EXPECT_FALSE(s.ok());
      EXPECT_EQ(s.message().rfind("--report " + missing, 0), 0u) << s.message();
    }
  });
  std::size_t lines = 0;
  for (std::size_t at = logged.find("report not written: "); at != std::string::npos;
       at = logged.find("report not written: ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << logged;
}

// A metrics file keeps the last success of an earlier run when this one fails, and takes
// this one's when it completes; promtool reads every file it writes (checked end to end).
TEST(RunReport, MetricsCarryTheLastSuccess) {
  RunModel failed(kNow);
  failed.Configure(LineOf().run, OptionValuesOf(LineOf()));
  failed.End(Ending::kReadFailed, "x");
  const std::string text = MetricsText(failed.Snapshot(), {1700000000, 7});
  EXPECT_EQ(CarriedIn(text).lastSuccess, 1700000000);
  EXPECT_EQ(CarriedIn(text).daysChanged, 7);
  EXPECT_TRUE(IsMetrics(text));
  EXPECT_FALSE(CarriedIn("# stats_job_last_success_timestamp_seconds 5\n").lastSuccess);
  EXPECT_FALSE(CarriedIn("").lastSuccess);
  EXPECT_EQ(CarriedIn("stats_job_days_changed_total NaN\n").daysChanged, 0);
  // Written from the first run on: 0 until a run has succeeded.
  EXPECT_EQ(Metric(MetricsText(failed.Snapshot(), {}), "stats_job_last_success_timestamp_seconds"), 0);
  EXPECT_FALSE(CarriedIn(MetricsText(failed.Snapshot(), {})).lastSuccess);
}

// Which runs move the last-success time: only one that wrote every day of its window that is
// over, at least one, not in a dry run, and ended with exit status 0. Today (2025-03-06) is
// partial; the window is given per case.
TEST(RunAccount, LastSuccessMovesOnlyForASuccess) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    std::vector<std::string> written;  // days whose update went through
    Ending ending = Ending::kCompleted;
    bool moves;
  };
  const Case cases[] = {
      {"every day over written", {"--from", "2025-03-03", "--to", "2025-03-05"},
       {"2025-03-03", "2025-03-04", "2025-03-05"}, Ending::kCompleted, true},
      {"with today, written in part", {"--from", "2025-03-05", "--to", "today"}, {"2025-03-05", "2025-03-06"},
       Ending::kCompleted, true},
      {"today alone", {"--from", "today", "--to", "today"}, {"2025-03-06"}, Ending::kCompleted, false},
      {"a day over left", {"--from", "2025-03-03", "--to", "2025-03-05"}, {"2025-03-03", "2025-03-05"},
       Ending::kCompleted, false},
      {"days skipped", {"--from", "2025-03-03", "--to", "2025-03-05", "--skip-days-without-evidence"},
       {"2025-03-03"}, Ending::kCompletedSkipping, false},
      {"a dry run", {"--from", "2025-03-03", "--to", "2025-03-03", "--dry-run"}, {}, Ending::kCompleted, false},
      {"nothing to do", {"--from", "2025-03-08", "--to", "2025-03-09"}, {}, Ending::kNothingToDo, false},
      {"written, then failed", {"--from", "2025-03-05", "--to", "2025-03-05"}, {"2025-03-05"}, Ending::kOutputFailed,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandLine line = LineOf(c.args);
    RunModel model(kNow);
    model.Configure(line.run, OptionValuesOf(line));
    for (const std::string& day : c.written) model.Written(day, 1);
    if (line.run.dryRun) model.Plan();
    model.End(c.ending, "why");
    const RunSnapshot run = model.Snapshot();
    EXPECT_EQ(Succeeded(run), c.moves);
    const std::string metrics = MetricsText(run, {1700000000});
    EXPECT_EQ(Metric(metrics, "stats_job_last_success_timestamp_seconds"),
              c.moves ? static_cast<double>(run.ended) : 1700000000.0);
    // A day written in part is not counted as written.
    EXPECT_EQ(Metric(metrics, "stats_job_day_states{state=\"written\"}"),
              static_cast<double>(run.Count(DayState::kWritten)));
  }
}

// What a day's documents held against what is written, read by the checks and carried by
// the model into the log's lines, the dry run's plan, the report, the page and the metrics.
TEST(RunAccount, ChangesAreNamedInEveryRendering) {
  using K = StoredValue::Kind;
  struct Case {
    const char* name;
    StoredValue ztn, ztt;  // before; the day's counts are Ztn_Phone 1, Ztt_Phone 0
    std::optional<DayChange> change;
    const char* text;  // the change's line, "" for none
  };
  const StoredValue absent{};
  const Case cases[] = {
      {"fields absent", absent, absent, DayChange::kFirst, ""},
      {"the same counts", {K::kInteger, 1, ""}, {K::kInteger, 0, ""}, DayChange::kSame, ""},
      {"a count grew", {K::kInteger, 0, ""}, {K::kInteger, 0, ""}, DayChange::kChanged,
       "2025-03-05: Ztn_Phone 0 -> 1, Ztt_Phone 0 -> 0"},
      {"one field absent", {K::kInteger, 1, ""}, absent, DayChange::kChanged,
       "2025-03-05: Ztn_Phone 1 -> 1, Ztt_Phone absent -> 0"},
      // Another kind is named, never taken for the count it looks like.
      {"a double of the same value", StoredValueOf(pushstats::common::Value(1.0)), {K::kInteger, 0, ""},
       DayChange::kChanged, "2025-03-05: Ztn_Phone double 1 -> 1, Ztt_Phone 0 -> 0"},
      {"a text", StoredValueOf(pushstats::common::Value("1")), {K::kInteger, 0, ""}, DayChange::kChanged,
       "2025-03-05: Ztn_Phone text -> 1, Ztt_Phone 0 -> 0"},
      {"an int64", StoredValueOf(pushstats::common::Value(std::int64_t{1})), {K::kInteger, 0, ""}, DayChange::kSame,
       ""},
      {"documents that differ", {K::kMixed, 0, "1 / 2"}, {K::kInteger, 0, ""}, DayChange::kChanged,
       "2025-03-05: Ztn_Phone 1 / 2 -> 1, Ztt_Phone 0 -> 0"},
  };
  const std::size_t phone = static_cast<std::size_t>(Figure::kPhone);
  for (const bool dryRun : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (dryRun ? ", dry run" : ""));
      const CommandLine line = LineOf(dryRun ? std::vector<std::string_view>{"--from", "2025-03-05", "--to", "2025-03-05",
                                                                             "--dry-run"}
                                             : std::vector<std::string_view>{"--from", "2025-03-05", "--to",
                                                                             "2025-03-05"});
      RunModel model(kNow);
      model.Configure(line.run, OptionValuesOf(line));
      DayTable table;
      Tally(table);
      StatisticsDocuments documents;
      documents.perDay["2025-03-05"] = 1;
      DayStored stored;
      stored[IndexOf(PushKind::kZtn)][phone] = c.ztn;
      stored[IndexOf(PushKind::kZtt)][phone] = c.ztt;
      documents.stored["2025-03-05"] = stored;
      model.DocumentsFound(documents);
      model.SetCounts(table);
      if (dryRun) {
        model.Plan();
      } else {
        model.Written("2025-03-05", 1);
      }
      model.End(Ending::kCompleted, "done");
      const RunSnapshot run = model.Snapshot();
      EXPECT_EQ(run.days.front().change, c.change);

      std::string log;
      for (const std::string& l : ClosingLines(run)) log += l + "\n";
      for (const std::string& l : PlanLines(run)) log += l + "\n";
      const std::string title(RowOf(*c.change).days);
      EXPECT_NE(log.find(title + ": 2025-03-05"), std::string::npos) << log;
      if (*c.text) {
        EXPECT_NE(log.find(std::string(dryRun ? "dry run: " : "") + c.text + "\n"), std::string::npos) << log;
      }
      EXPECT_NE(log.find(std::string(RowOf(*c.change).title)), std::string::npos) << "the plan says it too: " << log;

      const json report = json::parse(ReportJson(run, kNow));
      const json& day = report["day_states"][0];
      EXPECT_EQ(day["change"], RowOf(*c.change).name);
      EXPECT_EQ(day["change_text"].is_null(), *c.text == '\0');
      if (*c.text) {
        EXPECT_EQ("2025-03-05: " + day["change_text"].get<std::string>(), c.text);
      }
      EXPECT_EQ(day["stored_before"]["Ztt_Phone"].is_null(), c.ztt.kind == K::kAbsent);

      const std::string page = Rendered(run);
      EXPECT_NE(page.find("data-change=\"" + std::string(RowOf(*c.change).name) + "\""), std::string::npos);

      const std::string metrics = MetricsText(run, {std::nullopt, 5});
      for (const DayChangeRow& row : kDayChanges) {
        EXPECT_EQ(Metric(metrics, "stats_job_days_written{change=\"" + std::string(row.name) + "\"}"),
                  !dryRun && row.name == RowOf(*c.change).name ? 1 : 0)
            << row.name;
      }
      EXPECT_EQ(Metric(metrics, "stats_job_days_changed_total"), 5 + (!dryRun && c.change == DayChange::kChanged));
    }
  }
}

// A forced end from another thread while the run changes the model: the outputs written
// last hold the ending.
TEST(RunReport, ForcedEndAcrossThreads) {
  const std::string path = (Folder("forced") / "report.json").string();
  RunModel model(kNow);
  model.Configure(LineOf().run, OptionValuesOf(LineOf()));
  RunReport outputs(model, {path, "", ""});
  outputs.Attach();
  model.Enter(Step::kWriteBack);
  std::thread run([&] {
    for (int i = 0; i < 200; ++i) model.Written(DateText(AddDays(kDefaultWindow.first, i % 46)), 1);
  });
  model.End(Ending::kStopped, "stopped by SIGINT", SIGINT);
  run.join();
  std::ifstream in(path);
  const json j = json::parse(in);
  EXPECT_EQ(j["exit"]["ending"], "stopped");
  EXPECT_EQ(j["exit"]["status"], 128 + SIGINT);
}

// The outputs of a day's change are written by the report's own thread, not by the thread
// that made the change (the write-back's, whose updates must not wait for a disk): the line
// of a write that fails tells which thread wrote.
TEST(RunReport, ChangesAreWrittenOffTheThreadThatMadeThem) {
  const std::string missing = (Folder("off-thread") / "missing" / "r.json").string();
  RunModel model(kNow);
  model.Configure(LineOf().run, OptionValuesOf(LineOf()));
  std::mutex mutex;
  std::condition_variable logged;
  std::optional<std::thread::id> writer;
  const pushstats::common::LogSink before = pushstats::common::SetLogSink([&](std::string_view line) {
    if (line.find("report not written: ") == std::string_view::npos) return;
    const std::lock_guard lock(mutex);
    writer = std::this_thread::get_id();
    logged.notify_all();
  });
  {
    RunReport outputs(model, {missing, "", ""});
    outputs.Attach();
    model.UpdateRetried("2025-02-17", "socket error or timeout");
    std::unique_lock lock(mutex);
    EXPECT_TRUE(logged.wait_for(lock, std::chrono::seconds(60), [&] { return writer.has_value(); }));
    EXPECT_NE(writer, std::this_thread::get_id());
  }
  pushstats::common::SetLogSink(before);
}

// Text that is not UTF-8 (a zone's name, a store's error) reaches the report's JSON
// replaced, never as the end of the process.
TEST(RunReport, BytesThatAreNotUtf8) {
  RunModel model(kNow);
  model.SetStores("h\xff:1", "m:2");
  model.End(Ending::kWrongZone, "TZ=Asia/\xc3 could not be loaded");
  const json j = json::parse(ReportJson(model.Snapshot(), kNow));
  EXPECT_EQ(j["exit"]["reason"], "TZ=Asia/\xef\xbf\xbd could not be loaded");
}

// What the reads and the write-back tell beyond their counts: each retry with its unit and
// cause, the users the store holds for the application, how the push log was read, and the
// indexes the inputs lack with the commands that create them.
TEST(RunReport, RetriesUsersInTheStoreAndIndexWarnings) {
  for (const auto& [args, path, groups] :
       {std::tuple{std::vector<std::string_view>{}, "records", json(nullptr)},
        std::tuple{std::vector<std::string_view>{"--parallel", "2"}, "records_by_day", json(nullptr)},
        std::tuple{std::vector<std::string_view>{"--group-on-store", "--parallel", "4"}, "grouped", json(90)}}) {
    SCOPED_TRACE(path);
    const CommandLine line = LineOf(args);
    RunModel model(kNow);
    model.Configure(line.run, OptionValuesOf(line));
    model.SetIndexWarnings({{"push.subrecommend_log", "no index leads with create_time", "the read scans",
                             "db.getSiblingDB(\"push\").subrecommend_log.createIndex({create_time: 1})"}});
    model.Enter(Step::kPushLogRead);
    model.SetGroupedRead(90, 3);
    PassStats push;
    push.read = 120;
    push.retries = {{"2025-03-05", 2, "not primary"}};
    model.PassEnded(Pass::kPushLogRead, push, true);
    PassStats users;
    users.read = 40;
    users.inStore = 4000;
    model.PassEnded(Pass::kUserRead, users, true, 25);
    model.UpdateRetried("2025-02-18", "socket error or timeout");
    const json report = json::parse(ReportJson(model.Snapshot(), kNow));
    const json& pushLog = report["passes"]["push_log"];
    EXPECT_EQ(pushLog["path"], path);
    EXPECT_EQ(pushLog["groups"], groups);
    EXPECT_EQ(pushLog["read_one_by_one"], std::string(path) == "records" ? json(nullptr) : json(3));
    EXPECT_EQ(pushLog["retries"], json({{{"unit", "2025-03-05"}, {"attempt", 2}, {"cause", "not primary"}}}));
    EXPECT_EQ(report["passes"]["users"]["in_store"], 4000);
    EXPECT_EQ(report["passes"]["users"]["retries"], json::array());
    EXPECT_EQ(report["update_retries"],
              json({{{"unit", "2025-02-18"}, {"attempt", 2}, {"cause", "socket error or timeout"}}}));
    EXPECT_EQ(report["index_warnings"],
              json({{{"collection", "push.subrecommend_log"}, {"lacks", "no index leads with create_time"},
                     {"effect", "the read scans"},
                     {"command", "db.getSiblingDB(\"push\").subrecommend_log.createIndex({create_time: 1})"}}}));
  }
}

}  // namespace
}  // namespace stats
