// The run's report as the run fills it: what it says at each stage, how an ending is
// decided, and how it reaches the disk.
#include "stats_job/program/options.h"
#include "stats_job/report/report.h"

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>


namespace stats {
namespace {

using nlohmann::json;

// 2025-03-06 10:00 at UTC+8.
constexpr std::time_t kNow = 1741226400;

CommandLine DefaultLine() {
  CommandLine line;
  EXPECT_TRUE(ParseCommandLine({}, kNow, line).ok());
  return line;
}

json Parsed(const RunReport& report) { return json::parse(report.ToJson()); }

// A fresh folder of the test's own.
std::filesystem::path Folder(const std::string& name) {
  const std::filesystem::path folder = std::filesystem::path(testing::TempDir()) / ("report-test-" + name);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

TEST(RunReport, ARunFromItsStartToItsEnd) {
  RunReport report("");
  report.SetRun(DefaultLine().run, OptionValuesOf(DefaultLine()));
  json j = Parsed(report);
  EXPECT_EQ(j["exit"], json({{"status", nullptr}, {"ending", "running"}, {"reason", ""}, {"step", "start"},
                             {"signal", nullptr}}));
  EXPECT_EQ(j["ended"], nullptr);
  EXPECT_EQ(j["window"]["today"], "2025-03-06");
  EXPECT_EQ(j["window"]["reaches_past_today"], true) << "it ends on 2025-04-03";
  EXPECT_TRUE(j["days"].empty()) << "no counts before they are final";
  ASSERT_EQ(j["days_not_sent"].size(), 46u) << "every day of the window until an update is sent";
  EXPECT_EQ(j["days_not_sent"].front(), "2025-02-17");
  EXPECT_EQ(j["days_not_sent"].back(), "2025-04-03");
  // Every option of the table that has a value, under its name.
  for (const OptionSpec& option : OptionTable()) {
    if (std::holds_alternative<std::monostate>(option.value(CommandLine{}))) continue;
    EXPECT_TRUE(j["settings"]["options"].contains(std::string(option.name.substr(2)))) << option.name;
  }
  EXPECT_EQ(j["settings"]["options"]["today"], nullptr) << "not given";

  report.Enter(Step::kPushLogRead);
  EXPECT_EQ(Parsed(report)["passes"]["push_log"],
            json({{"status", "running"}, {"read", nullptr}, {"skipped", nullptr}, {"path", "records"},
                  {"groups", nullptr}, {"read_one_by_one", nullptr}, {"retries", json::array()}}));
  report.PassEnded(Pass::kPushLogRead, PassStats{120, 2}, true);
  report.Enter(Step::kUserRead);
  PassStats users;
  users.read = 40;
  users.inStore = 4000;
  users.retries = {{"every user", 2, "Server closed connection."}};
  report.PassEnded(Pass::kUserRead, users, true, 25);
  report.SetIndexWarnings({{"push.subrecommend_log", "no index leads with create_time", "the read scans",
                            "db.getSiblingDB(\"push\").subrecommend_log.createIndex({create_time: 1})"}});

  DayTable table;
  ASSERT_TRUE(table.Build(kDefaultWindow).ok());
  KindTally& ztn = table.at("2025-03-05")[PushKind::kZtn];
  ztn.PushCount = 3;
  ztn.PushPerson.Add("5f1e2d3c4b5a69788796a5b4", true);
  ztn.PushPerson.Add("5f1e2d3c4b5a69788796a5b5", false);
  ztn.Phone = 1;
  report.SetCounts(table);
  report.Enter(Step::kWriteBack);
  WriteBackReport writeBack;
  writeBack.updated = {"2025-02-17", "2025-02-18"};
  writeBack.withoutDocument = {"2025-02-19"};
  writeBack.failed = {"2025-02-20"};
  writeBack.retries = {{"2025-02-18", 2, "socket error or timeout"}};
  report.SetWriteBack(writeBack);

  j = Parsed(report);
  EXPECT_EQ(j["exit"]["step"], "write_back");
  EXPECT_EQ(j["passes"]["push_log"], json({{"status", "complete"}, {"read", 120}, {"skipped", 2}, {"path", "records"},
                                          {"groups", nullptr}, {"read_one_by_one", nullptr}, {"retries", json::array()}}));
  EXPECT_EQ(j["passes"]["users"],
            json({{"status", "complete"}, {"read", 40}, {"skipped", 0}, {"with_phone", 25}, {"in_store", 4000},
                  {"retries", {{{"unit", "every user"}, {"attempt", 2}, {"cause", "Server closed connection."}}}}}));
  EXPECT_EQ(j["update_retries"],
            json({{{"unit", "2025-02-18"}, {"attempt", 2}, {"cause", "socket error or timeout"}}}));
  EXPECT_EQ(j["index_warnings"],
            json({{{"collection", "push.subrecommend_log"}, {"lacks", "no index leads with create_time"},
                   {"effect", "the read scans"},
                   {"command", "db.getSiblingDB(\"push\").subrecommend_log.createIndex({create_time: 1})"}}}));
  ASSERT_EQ(j["days"].size(), 46u);
  EXPECT_EQ(j["days"][16], json({{"ymd", "2025-03-05"},
                                 {"Ztn", {{"push_count", 3}, {"no_phone_users", 1}, {"phone", 1}}},
                                 {"Ztt", {{"push_count", 0}, {"no_phone_users", 0}, {"phone", 0}}}}));
  EXPECT_EQ(j["days_failed"], json({"2025-02-20"}));
  ASSERT_EQ(j["days_not_sent"].size(), 42u) << "the days after the last sent";
  EXPECT_EQ(j["days_not_sent"].front(), "2025-02-21");

  EXPECT_EQ(report.End(Ending::kWriteFailed, "1 days were not written"), 1);
  j = Parsed(report);
  EXPECT_EQ(j["exit"]["status"], 1);
  EXPECT_EQ(j["exit"]["ending"], "write_failed");
  EXPECT_NE(j["ended"], nullptr);
}

// A grouped push-log read says so, with the groups the store sent and the records read one
// by one, once the pass has ended.
TEST(RunReport, PushLogReadDayByDay) {
  const struct {
    std::vector<std::string_view> args;
    const char* path;
    json groups;
  } cases[] = {
      {{"--group-on-store", "--parallel", "4"}, "grouped", 90},
      {{"--parallel", "2"}, "records_by_day", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    CommandLine line;
    ASSERT_TRUE(ParseCommandLine(c.args, kNow, line).ok());
    RunReport report("");
    report.SetRun(line.run, OptionValuesOf(line));
    report.Enter(Step::kPushLogRead);
    json j = Parsed(report);
    EXPECT_EQ(j["passes"]["push_log"], json({{"status", "running"}, {"read", nullptr}, {"skipped", nullptr},
                                            {"path", c.path}, {"groups", nullptr}, {"read_one_by_one", nullptr},
                                            {"retries", json::array()}}));
    EXPECT_EQ(j["settings"]["options"]["parallel"], std::string(c.args.back()));
    report.SetGroupedRead(90, 3);
    PassStats push;
    push.read = 120;
    push.skipped = 2;
    push.retries = {{"2025-03-05", 2, "not primary"}};
    report.PassEnded(Pass::kPushLogRead, push, false);
    EXPECT_EQ(Parsed(report)["passes"]["push_log"],
              json({{"status", "ended_early"}, {"read", 120}, {"skipped", 2}, {"path", c.path}, {"groups", c.groups},
                    {"read_one_by_one", 3},
                    {"retries", {{{"unit", "2025-03-05"}, {"attempt", 2}, {"cause", "not primary"}}}}}));
  }
}

// The ledgers once the passes end, balanced; the days left alone for want of evidence in
// lists of their own; options not given as null.
TEST(RunReport, LedgersAndDaysWithoutEvidence) {
  RunReport report("");
  report.SetRun(DefaultLine().run, OptionValuesOf(DefaultLine()));
  json j = Parsed(report);
  EXPECT_EQ(j["ledgers"], json({{"push_log", nullptr}, {"users", nullptr}}));
  EXPECT_EQ(j["settings"]["options"]["parallel"], nullptr) << "not given";

  PassStats push{10, 1};
  push.ledger.Counted(6);
  push.ledger.Hold(Reason::kCreateTimeOutsideWindow, BSON_TYPE_ARRAY, 1, [] { return Example{"65aa0001", {}}; });
  push.ledger.Hold(Reason::kUseridNotText, BSON_TYPE_OID, 3, [] { return Example{}; });
  report.Enter(Step::kPushLogRead);
  report.PassEnded(Pass::kPushLogRead, push, true);
  report.SetDaysWithoutEvidence({"2025-03-01", "2025-03-02"}, {"2025-04-03"});
  j = Parsed(report);
  EXPECT_EQ(j["ledgers"]["push_log"],
            json({{"read", 10},
                  {"counted", 6},
                  {"counted_by_rules", 3},
                  {"not_counted", 1},
                  {"reasons",
                   {{{"reason", "create_time_outside_window"},
                     {"kind", "array"},
                     {"count", 1},
                     {"counted_by_rules", false},
                     {"text", "create_time (array), read as a number, is no time of the window"},
                     {"example_id", "65aa0001"}},
                    {{"reason", "userid_not_text"},
                     {"kind", "objectId"},
                     {"count", 3},
                     {"counted_by_rules", true},
                     {"text", "userid is objectId, not text: counted under the empty user id"},
                     {"example_id", nullptr}}}}}));
  EXPECT_EQ(j["days_without_evidence"], json({"2025-03-01", "2025-03-02"}));
  EXPECT_EQ(j["days_not_over"], json({"2025-04-03"}));
  EXPECT_EQ(j["days_not_sent"].size(), 43u) << "every day in one list";
  EXPECT_EQ(report.End(Ending::kNoEvidence, "2 days without usable push records were not written"), 1);
  EXPECT_EQ(Parsed(report)["exit"]["ending"], "no_evidence");
}

// Text that is not UTF-8 (a zone's name, a store's error) reaches the report's JSON
// replaced, never as the end of the process.
TEST(RunReport, BytesThatAreNotUtf8) {
  RunReport report("");
  report.SetStores("h\xff:1", "m:2");
  EXPECT_EQ(report.End(Ending::kWrongZone, "TZ=Asia/\xc3 could not be loaded"), 2);
  const json j = Parsed(report);
  EXPECT_EQ(j["exit"]["reason"], "TZ=Asia/\xef\xbf\xbd could not be loaded");
}

TEST(RunReport, TheFirstEndingHolds) {
  struct Case {
    const char* name;
    bool forcedFirst;
    int status;
    const char* ending;
  };
  const Case cases[] = {
      {"a forced exit after the end changes nothing", false, 0, "completed"},
      {"an end after a forced exit changes nothing", true, 128 + SIGTERM, "stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunReport report("");
    report.SetRun(DefaultLine().run, OptionValuesOf(DefaultLine()));
    report.Enter(Step::kUserRead);
    if (c.forcedFirst) {
      EXPECT_EQ(report.ForceEnd(SIGTERM), 128 + SIGTERM);
    }
    EXPECT_EQ(report.End(Ending::kCompleted, "done"), c.status);
    if (!c.forcedFirst) {
      EXPECT_EQ(report.ForceEnd(SIGTERM), 0);
    }
    const json j = Parsed(report);
    EXPECT_EQ(j["exit"]["ending"], c.ending);
    EXPECT_EQ(j["exit"]["status"], c.status);
    if (c.forcedFirst) {
      EXPECT_EQ(j["exit"]["signal"], "SIGTERM");
      EXPECT_EQ(j["exit"]["step"], "users");
      EXPECT_NE(j["exit"]["reason"].get<std::string>().find("during the user read"), std::string::npos)
          << j["exit"]["reason"];
    }
  }
}

TEST(RunReport, WrittenWholeOverTheLastOne) {
  const std::filesystem::path folder = Folder("written");
  const std::string path = (folder / "report.json").string();
  std::ofstream(path) << "an older run's report";
  RunReport report(path);
  report.SetRun(DefaultLine().run, OptionValuesOf(DefaultLine()));
  ASSERT_TRUE(report.Write().ok());
  EXPECT_EQ(report.End(Ending::kCompleted, "done"), 0);
  std::ifstream in(path);
  const json j = json::parse(in);
  EXPECT_EQ(j["exit"]["ending"], "completed");
  // The temporary files are gone: the report is the folder's only file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

TEST(RunReport, AReportThatCannotBeWritten) {
  const std::filesystem::path folder = Folder("unwritable");
  for (const std::string& path : {(folder / "missing" / "report.json").string(), folder.string(), std::string("/")}) {
    SCOPED_TRACE(path);
    RunReport report(path);
    report.SetRun(DefaultLine().run, OptionValuesOf(DefaultLine()));
    const Status s = report.Write();
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.message().find(path), std::string::npos) << s.message();
    // A run that went through but left no report has failed its caller.
    EXPECT_EQ(report.End(Ending::kCompleted, "done"), kExitFailed);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 0)
      << "no temporary file is left behind";
}

// A forced exit writes from another thread while the run goes on.
TEST(RunReport, ForcedExitFromAnotherThread) {
  const std::string path = (Folder("forced") / "report.json").string();
  RunReport report(path);
  report.SetRun(DefaultLine().run, OptionValuesOf(DefaultLine()));
  std::thread run([&] {
    WriteBackReport writeBack;
    for (int i = 0; i < 200; ++i) {
      writeBack.updated.push_back(DateText(AddDays(kDefaultWindow.first, i % 46)));
      report.SetWriteBack(writeBack);
    }
  });
  EXPECT_EQ(report.ForceEnd(SIGINT), 128 + SIGINT);
  run.join();
  std::ifstream in(path);
  const json j = json::parse(in);
  EXPECT_EQ(j["exit"]["ending"], "stopped");
  EXPECT_EQ(j["exit"]["status"], 128 + SIGINT);
}

}  // namespace
}  // namespace stats
