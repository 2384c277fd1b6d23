// The report's page as text: what it makes of reports old and new, of several reports, of
// text that could break out of it, and what it refuses. In a browser: report_page_e2e_test.
#include "stats_job/program/options.h"
#include "stats_job/report/report_page.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <regex>

#include "stats_job/program/run.h"
#include "stats_job/report/report.h"
#include "support/log_capture.h"

namespace stats {
namespace {

using nlohmann::json;

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". The match is case-sensitive, which is why callers look for upper-case tags
// separately.
std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The page of reports, which must render.
std::string Page(const std::vector<json>& reports) {
  // The strings are all in place before the second loop pairs them with names. A single loop could
  // move strings while the vector grows, after a ReportText had been made from one.
  std::vector<std::string> texts;
  for (const json& report : reports) texts.push_back(report.dump(2));
  std::vector<ReportText> given;
  for (const std::string& text : texts) given.push_back({text, "report"});
  std::string page;
  const Status s = RenderReportPage(given, page);
  // An EXPECT, because gtest's ASSERT macros return without a value and so don't compile in a
  // function that returns a string. After a failed render the caller's checks still run on
  // whatever page holds.
  EXPECT_TRUE(s.ok()) << s.message();
  return page;
}

// A report of a run over from..to that started at `started` (an hour of 2025-04-10 at
// UTC+8), every day written with figures made from base, unless the lists say otherwise.
json Report(const std::string& from, const std::string& to, int started, std::int64_t base,
            const std::map<std::string, std::vector<std::string>>& lists = {}) {
  // Both dates are dereferenced unchecked, so callers must pass dates that ParseDate accepts, with
  // from no later than to.
  const CalendarDate first = *ParseDate(from), last = *ParseDate(to);
  json report = {{"report_format", 1},
                 {"version", "2.1.0 (commit 0123456789ab)"},
                 {"window", {{"from", from}, {"to", to}, {"days", Window{first, last}.Days()}, {"today", "2025-04-10"}}},
                 {"statistics", {{"database", "push"}, {"collection", "stats"}}},
                 {"settings", {{"options", {{"dry-run", false}}}, {"push_store", "h1:27017"}, {"main_store", "m1:27017"}}},
                 {"started", fmt::format("2025-04-10T{:02}:00:01+08:00", started)},
                 {"ended", fmt::format("2025-04-10T{:02}:03:12+08:00", started)},
                 {"exit", {{"status", 0}, {"ending", "completed"}, {"reason", "done"}, {"step", "write_back"},
                           {"signal", nullptr}}},
                 {"passes", {{"push_log", {{"status", "complete"}, {"read", 10}, {"skipped", 0}}}}},
                 {"days", json::array()}};
  // Each list becomes a key of the report under its own name, and its days are gathered here so
  // that the loop below can leave them out of days_updated.
  std::set<std::string> listed;
  for (const auto& [list, days] : lists) {
    report[list] = days;
    listed.insert(days.begin(), days.end());
  }
  report["days_updated"] = json::array();
  // Figures depend on the day's place in the window, so a test can tell which report a number came
  // from: with base 2000 from 2025-03-02, the Ztn push_count of 2025-03-04 is 2002. Listed days
  // get figures as well; only their place in days_updated is withheld.
  for (std::int64_t i = 0; i < Window{first, last}.Days(); ++i) {
    const std::string ymd = DateText(AddDays(first, i));
    report["days"].push_back({{"ymd", ymd},
                              {"Ztn", {{"push_count", base + i}, {"no_phone_users", 3}, {"phone", 1}}},
                              {"Ztt", {{"push_count", 2 * base}, {"no_phone_users", 0}, {"phone", 0}}}});
    if (!listed.contains(ymd)) report["days_updated"].push_back(ymd);
  }
  return report;
}

// Text that a user typed (a collection name, a store, an error's text) stays text, also when
// it is no UTF-8; the page embeds the report exactly as --report writes it.
TEST(ReportPage, TextIsEscapedAndTheReportEmbedded) {
  CommandLine line;
  // The trailing "&amp;" is already an entity. It has to come out as "&amp;amp;", or the reader
  // would see a bare "&" instead of what was typed.
  const std::string hostile = "c</script><script>alert(1)</script><img src=x onerror=alert(2)>&amp;";
  const std::vector<std::string_view> args = {"--stats-collection", hostile};
  ASSERT_TRUE(ParseCommandLine(args, 1741226400, line).ok());
  RunModel model;
  model.Configure(line.run, OptionValuesOf(line));
  model.SetStores("h1:27017, user <b>stats</b>", "m1:27017 '\"");
  // HTML tag names ignore case and allow a space before ">", so this spelling closes a script
  // element as well, and "<!--" changes how a browser reads script content. The byte 0xfe occurs
  // in no UTF-8 text.
  model.End(Ending::kCheckFailed, "the store said </SCRIPT ><!-- \xfe");
  const std::string text = ReportJson(model.Snapshot(), std::time(nullptr));
  std::string page;
  const ReportText given[] = {{text, "report"}};
  ASSERT_TRUE(RenderReportPage(given, page).ok());

  // The prefix is counted without ">" so that tags with attributes are found. The one opening
  // allowed is the data element checked below, whose JSON type a browser doesn't run.
  EXPECT_EQ(Occurrences(page, "<script"), 1u);
  EXPECT_EQ(Occurrences(page, "</script"), 1u);
  // The counts are unsigned, so a sum of zero means that each of them is zero.
  EXPECT_EQ(Occurrences(page, "<SCRIPT") + Occurrences(page, "</SCRIPT") + Occurrences(page, "<!--"), 0u);
  EXPECT_EQ(Occurrences(page, "<img") + Occurrences(page, "<b>stats"), 0u);
  EXPECT_NE(page.find("push.c&lt;/script&gt;&lt;script&gt;alert(1)"), std::string::npos);
  EXPECT_NE(page.find("user &lt;b&gt;stats&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(page.find("&amp;amp;"), std::string::npos);
  // The data element holds the report's text with its '<', '>' and '&' escaped: the same JSON.
  const std::string open = "<script type=\"application/json\" id=\"report\">";
  const std::size_t from = page.find(open) + open.size();
  // Searching for the closing tag from the start of the page is enough, since the page was just
  // shown to hold only one.
  const std::string embedded = page.substr(from, page.find("</script>") - from);
  EXPECT_EQ(json::parse(embedded), json::parse(text));
  EXPECT_EQ(std::regex_replace(std::regex_replace(std::regex_replace(embedded, std::regex(R"(\\u003c)"), "<"),
                                                  std::regex(R"(\\u003e)"), ">"),
                               std::regex(R"(\\u0026)"), "&"),
            text);
  // These three bytes are U+FFFD, the replacement character, standing where 0xfe was.
  EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos) << "bytes that are no UTF-8 are replaced";
}

// Reports from before the records' ledger and the days without evidence, and after.
TEST(ReportPage, OlderAndNewerReports) {
  // This report has no "ledgers" key, so the page has to fall back on the pass's own "skipped"
  // number. The failed day is the second of the window: its push_count is 101 and its phone figure
  // 1, the number expected in the title of the dashed cell.
  json older = Report("2025-03-01", "2025-03-04", 2, 100, {{"days_failed", {"2025-03-02"}}});
  older["passes"]["push_log"]["skipped"] = 2;
  json newer = Report("2025-03-01", "2025-03-04", 2, 100,
                      {{"days_without_evidence", {"2025-03-02"}}, {"days_not_over", {"2025-03-04"}}});
  // The whole object is replaced, so "step" and "signal" are gone and the page has to render
  // without them.
  newer["exit"] = {{"status", 1}, {"ending", "no_evidence"}, {"reason", "no evidence for 2025-03-02"}};
  // The ledger balances: 7 counted, 2 and 1 under the two reasons, 10 read. The reason marked
  // counted_by_rules is not part of the 7. The second reason leaves out the optional-looking keys,
  // so both shapes are rendered.
  newer["ledgers"]["push_log"] = {
      {"read", 10}, {"counted", 7},
      {"reasons", {{{"reason", "userid_not_text"}, {"kind", "objectId"}, {"counted_by_rules", true}, {"count", 2},
                    {"text", "userid is an ObjectId: counted under the empty user id"}, {"example_id", "65f0c0ffee"}},
                   {{"reason", "create_time_outside"}, {"count", 1}, {"text", "no time of the window"}}}}};
  // Copied once newer is complete, then put out of balance: 10 read less 5 counted less 3 under
  // reasons leaves the 2 expected as unaccounted.
  json unbalanced = newer;
  unbalanced["ledgers"]["push_log"]["counted"] = 5;

  struct Case {
    const char* name;
    json report;
    std::vector<std::string> shown, notShown;
  };
  // The absent texts matter as much as the present ones: a report with a ledger must not show the
  // "skipped" row, although its pass still carries that number, and one without a ledger must not
  // show a "counted" row.
  const Case cases[] = {
      {"older", older,
       {"<th>skipped</th><td class=\"n\">2</td>", "<g class=\"mark\" data-day=\"2025-03-02\" data-status=\"failed\">",
        "<li data-status=\"failed\" data-count=\"1\">", "Exit 0: completed",
        // The failed day's count is not shown as written.
        "<td class=\"n\" title=\"counted 1, not written\">–</td>"},
       {"<th>counted</th>", "without_evidence"}},
      {"newer", newer,
       {"<th>counted</th><td class=\"n\">7</td>", "data-reason=\"userid_not_text\"", "(counted by the rules)",
        "<code>65f0c0ffee</code>", "data-reason=\"create_time_outside\"",
        "<g class=\"mark\" data-day=\"2025-03-02\" data-status=\"without_evidence\">",
        "<g class=\"mark\" data-day=\"2025-03-04\" data-status=\"not_over\">",
        "<tr data-day=\"2025-03-04\" data-status=\"not_over\" class=\"marked\">", "Exit 1: no_evidence",
        "data-status=\"1\""},
       {"<th>skipped</th>", "unaccounted", "data-status=\"failed\""}},
      {"a ledger that does not add up", unbalanced, {"<th>unaccounted</th><td class=\"n\">2</td>"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string page = Page({c.report});
    for (const std::string& text : c.shown) EXPECT_NE(page.find(text), std::string::npos) << text;
    for (const std::string& text : c.notShown) EXPECT_EQ(page.find(text), std::string::npos) << text;
  }
}

// Numbers, times and durations as people read them.
TEST(ReportPage, NumbersAndTimesForPeople) {
  json report = Report("2025-03-01", "2025-03-01", 2, 1234567);
  const std::string page = Page({report});
  // With one day, the Ztn count is the base and the Ztt count twice it. 33.3% fits a phone figure
  // of 1 against no_phone_users of 3, and 02:00:01 to 02:03:12 makes 3 min 11 s.
  for (const std::string text : {"<td class=\"n\">1,234,567</td>", "<td class=\"n\">2,469,134</td>",
                                 "<td class=\"n\">33.3%</td>", "<dd>2025/04/10 02:00:01 +08:00</dd>",
                                 "<dd>3 min 11 s</dd>", "Ztn</b> 1,234,567 pushes", "1 of 1</b> day written"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(Occurrences(page, "2025-04-10T02:00:01"), 1u) << "the report's own form only in the embedded report";
}

// Several reports make one page: the runs in the order they started, each day from the
// latest run that wrote it (else the latest with figures), the reports embedded as given.
TEST(ReportPage, SeveralReports) {
  // The three windows overlap so that each rule decides a day. On 2025-03-02 b is later but
  // failed, so a's 1,001 stands; on 2025-03-03 both a (1,002) and b (2,001) wrote, so b wins,
  // though c ran last without writing.
  const json a = Report("2025-03-01", "2025-03-03", 1, 1000);
  const json b = Report("2025-03-02", "2025-03-04", 2, 2000, {{"days_failed", {"2025-03-02"}}});
  json c = Report("2025-03-03", "2025-03-03", 3, 3000, {{"days_not_sent", {"2025-03-03"}}});
  // A run whose read failed has no figures. Its days_updated is empty already, because its only
  // day is listed as not sent.
  c["days"] = json::array();
  c["exit"] = {{"status", 1}, {"ending", "read_failed"}, {"reason", "cut"}};
  // Given in neither the order of starting nor its reverse, so sorted cards and reports embedded
  // as given can't be mistaken for each other.
  const std::string page = Page({b, c, a});

  const std::map<std::string, std::string> rows = {
      {"2025-03-01", "<tr data-day=\"2025-03-01\" data-status=\"written\"><td>2025-03-01</td><td>written</td><td class=\"n\">1,000</td>"},
      {"2025-03-02", "<tr data-day=\"2025-03-02\" data-status=\"written\"><td>2025-03-02</td><td>written</td><td class=\"n\">1,001</td>"},
      {"2025-03-03", "<tr data-day=\"2025-03-03\" data-status=\"written\"><td>2025-03-03</td><td>written</td><td class=\"n\">2,001</td>"},
      {"2025-03-04", "<tr data-day=\"2025-03-04\" data-status=\"written\"><td>2025-03-04</td><td>written</td><td class=\"n\">2,002</td>"},
  };
  for (const auto& [day, row] : rows) EXPECT_NE(page.find(row), std::string::npos) << day;
  EXPECT_EQ(Occurrences(page, "<tr data-day="), 4u);
  const std::size_t first = page.find("<dd>2025/04/10 01:00:01"), second = page.find("<dd>2025/04/10 02:00:01"),
                    third = page.find("<dd>2025/04/10 03:00:01");
  // npos is the largest value, so a missing first or second card fails a comparison; only the
  // third needs its own check.
  EXPECT_TRUE(first < second && second < third && third != std::string::npos) << "cards in the order the runs started";
  EXPECT_NE(page.find("3 runs: 2 × Exit 0: completed; 1 × Exit 1: read_failed"), std::string::npos);
  // One failed run among three is enough to give the summary status 1.
  EXPECT_NE(page.find("data-status=\"1\">3 runs"), std::string::npos);
  // 12 is the length of the searched text, so open lands on the first character of the JSON.
  // Several reports are embedded as an array, where a single one is embedded as a bare object.
  const std::size_t open = page.find("id=\"report\">") + 12;
  EXPECT_EQ(json::parse(page.substr(open, page.find("</script>") - open)), json::array({b, c, a}));
  // Each report reads 10 records, and c counts too, even though it has no days.
  EXPECT_NE(page.find("<th>read</th><td class=\"n\">30</td>"), std::string::npos) << "the runs' reads added up";
}

TEST(ReportPage, Refusals) {
  // Each of these two reports covers a single day and is fine by itself; only together do they
  // span too much. From 2000-01-01 to 2010-01-08 is 3660 days apart, 3661 with both ends counted.
  const std::string tooLong = Report("2000-01-01", "2000-01-01", 1, 1).dump(),
                    tooLate = Report("2010-01-08", "2010-01-08", 2, 1).dump(),
                    newer = [] { json r = Report("2025-03-01", "2025-03-01", 1, 1); r["report_format"] = 2; return r.dump(); }();
  struct Case {
    const char* name;
    std::vector<ReportText> reports;
    std::string error;
  };
  const Case cases[] = {
      {"none", {}, "no report to draw"},
      {"not JSON", {{"{\"report_format\": 1", "a.json"}}, "a.json: not JSON"},
      {"not a report", {{"[1, 2]", "b.json"}}, "b.json: not a report of stats_job"},
      {"a newer format", {{newer, "c.json"}}, "c.json: report_format 2, which this page does not know"},
      {"over ten years", {{tooLong, "d.json"}, {tooLate, "e.json"}}, "the reports span 2000-01-01 to 2010-01-08 (3661 days)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string page;
    const Status s = RenderReportPage(c.reports, page);
    ASSERT_FALSE(s.ok());
    // Errors about one report must begin with the name given beside its text, so the user can tell
    // which of several files to look at; the error about the span concerns them all.
    EXPECT_NE(s.message().find(c.error), std::string::npos) << s.message();
  }
}

// The page never takes the report's own file: a usage error, whose report is written there.
TEST(ReportPage, NotTheReportsOwnFile) {
  CommandLine line;
  const std::vector<std::string_view> args = {"--report", "run.json", "--report-page", "run.json"};
  const Status s = ParseCommandLine(args, 1741226400, line);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("--report-page names the report's own file"), std::string::npos) << s.message();
  // The report path has to survive the failed parse, since the usage error is reported there,
  // while the page path is cleared so that nothing writes a page over it.
  EXPECT_EQ(line.run.reportPath, "run.json");
  EXPECT_EQ(line.run.reportPagePath, "");
}

// The run's outputs are written at its end; one that cannot be written fails a run that went
// through, with a line that says so, and the outputs that can be written say so too.
TEST(ReportPage, WrittenWithTheReportAtTheEnd) {
  const std::filesystem::path folder = std::filesystem::path(testing::TempDir()) / "report-page-test";
  // Files left by an earlier run would let the check that page.html exists pass without anything
  // being written.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  CommandLine line;
  ASSERT_TRUE(ParseCommandLine({}, 1741226400, line).ok());
  {
    // The scope ends the first run's model and outputs before the second run writes to the same
    // report.json.
    RunModel model;
    model.Configure(line.run, OptionValuesOf(line));
    RunReport outputs(model, {(folder / "report.json").string(), (folder / "page.html").string(), ""});
    EXPECT_EQ(Finish(model, outputs, Status::Ok()), kExitOk);
    EXPECT_TRUE(std::filesystem::exists(folder / "page.html"));
  }
  RunModel model;
  model.Configure(line.run, OptionValuesOf(line));
  // The folder "missing" is never created, so the page can't be opened for writing while the
  // report beside it can.
  const std::string page = (folder / "missing" / "page.html").string();
  RunReport outputs(model, {(folder / "report.json").string(), page, ""});
  const std::string logged =
      testing_support::Logged([&] { EXPECT_EQ(Finish(model, outputs, Status::Ok()), kExitFailed); });
  EXPECT_NE(logged.find("report page not written: " + page), std::string::npos) << logged;
  EXPECT_NE(logged.find("job failed: --report-page " + page), std::string::npos) << logged;
  std::ifstream in(folder / "report.json");
  // This holds only if the report's final text is written after the page is known to have failed.
  // Writing the report first and leaving it would record a completed run.
  EXPECT_EQ(json::parse(in)["exit"]["ending"], "output_failed") << "the report itself is written, and says so";
}

}  // namespace
}  // namespace stats
