// The built stats_job against the local stores: seeded records, the run, and the
// statistics documents read back afterwards.
#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>

#include "stats_job/program/stop_signal.h"
#include "support/fault_proxy.h"
#include "support/hostile.h"
#include "support/job_fixture.h"
#include "pushstats/version.h"

namespace {

using nlohmann::json;
using pushstats::common::DocMap;
using pushstats::common::Value;
using stats::SignalName;
using testing_support::FaultProxy;
using testing_support::Has;
using testing_support::Strings;
using testing_support::Id;
using testing_support::JobRun;
using testing_support::JobTest;
using testing_support::kDay;
using testing_support::kDefaultTarget;
using testing_support::kMarch5;
using testing_support::ReadReport;
using testing_support::ReportPath;
using testing_support::RunJob;
using testing_support::StatsTarget;
using testing_support::Uid;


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

  // The table first, then the three progress messages in order.
  const auto table = run.output.find("map[2025-02-17:0x");
  const auto first = run.output.find("subrecommend_log end...");
  const auto users = run.output.find("user end...");
  const auto last = run.output.rfind("subrecommend_log end...");
  ASSERT_NE(table, std::string::npos);
  EXPECT_EQ(run.output.find('\n'), run.output.find('\n', table)) << "the table is the first line:\n" << run.output;
  EXPECT_LT(table, first);
  EXPECT_LT(first, users);
  EXPECT_LT(users, last);
  // Which store it contacts, and what it wrote.
  EXPECT_TRUE(Has(run, "contacting the push store at " + env_->push_addr)) << run.output;
  EXPECT_TRUE(Has(run, "contacting the main store at " + env_->main_addr)) << run.output;
  EXPECT_TRUE(Has(run, "documents updated: 45 on 45 days, days without a statistics document: 1, days failed: 0, "
                       "days not sent: 0, push records skipped: 0")) << run.output;
  EXPECT_TRUE(Has(run, "days without a statistics document: 2025-03-10")) << run.output;
  EXPECT_FALSE(Has(run, env_->push_password));
  // The window and the collection in use, at the start and in the summary.
  EXPECT_TRUE(Has(run, "window 2025-02-17 to 2025-04-03 (46 days): push-log create_time from 1739721600 to "
                       "before 1743696000; statistics in push.temp_tongji_wxtpl_20250410")) << run.output;
  EXPECT_TRUE(Has(run, "summary: window 2025-02-17 to 2025-04-03 (46 days), statistics in "
                       "push.temp_tongji_wxtpl_20250410")) << run.output;
}

// The report of a run read back: its numbers against the documents and the log, and the
// report as it stands during the run.
TEST_F(JobTest, ReportMatchesTheDocuments) {
  const std::string path = ReportPath("matches");
  // At the first update the report on disk is the running run's, its counts already final.
  FaultProxy proxy(env_->push_addr);
  json during;
  proxy.Arm("update", FaultProxy::Mode::kPass, [&] { during = ReadReport(path); });
  auto settings = Settings();
  settings["PUSH_STORE_ADDR"] = proxy.Addr();
  const JobRun run = RunJob(settings, {"--report", path});
  ASSERT_EQ(run.exit, 0) << run.output;
  ASSERT_TRUE(proxy.Triggered());
  EXPECT_EQ(during["exit"]["ending"], "running");
  EXPECT_EQ(during["exit"]["status"], nullptr);
  EXPECT_EQ(during["exit"]["step"], "write_back");
  EXPECT_EQ(during["ended"], nullptr);
  EXPECT_EQ(during["days"].size(), 46u);
  EXPECT_EQ(during["days_not_sent"].size(), 45u) << "nothing is sent yet: " << during.dump();
  EXPECT_EQ(during["days_without_document"], json({"2025-03-10"})) << "known from the checks";

  const json report = ReadReport(path);
  ASSERT_TRUE(report.is_object());
  EXPECT_TRUE(report["version"].get<std::string>().starts_with(PUSHSTATS_VERSION_STRING)) << report["version"];
  EXPECT_EQ(report["window"]["from"], "2025-02-17");
  EXPECT_EQ(report["window"]["to"], "2025-04-03");
  EXPECT_EQ(report["window"]["days"], 46);
  EXPECT_EQ(report["window"]["create_time_from"], 1739721600);
  EXPECT_EQ(report["window"]["create_time_to"], 1743696000);
  EXPECT_EQ(report["statistics"], json({{"database", "push"}, {"collection", kDefaultTarget.collection}}));
  EXPECT_EQ(report["settings"]["options"]["dry-run"], false);
  EXPECT_EQ(report["settings"]["options"]["report"], path);
  EXPECT_TRUE(report["settings"]["push_store"].get<std::string>().starts_with(proxy.Addr()));
  EXPECT_EQ(report["settings"]["main_store"], env_->main_addr);
  EXPECT_EQ(report.dump().find(env_->push_password), std::string::npos) << "no secret in the report";
  EXPECT_TRUE(std::regex_match(report["started"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+08:00)")))
      << report["started"];
  EXPECT_LE(report["started"].get<std::string>(), report["ended"].get<std::string>());
  EXPECT_EQ(report["exit"]["status"], 0);
  EXPECT_EQ(report["exit"]["ending"], "completed");

  // The passes' counts are the summary's.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.output, m, std::regex(R"(summary: (\d+) push records read, (\d+) users with a phone of (\d+) users read)")));
  EXPECT_EQ(report["passes"]["push_log"],
            json({{"status", "complete"}, {"read", std::stoll(m[1])}, {"skipped", 0}, {"read_so_far", std::stoll(m[1])},
                  {"path", "records"}, {"groups", nullptr}, {"read_one_by_one", nullptr}, {"retries", json::array()}}));
  // The users who may have bound a phone in the window, of the 259 users of application 2.
  EXPECT_EQ(report["passes"]["users"], json({{"status", "complete"}, {"read", std::stoll(m[3])}, {"skipped", 0},
                                             {"read_so_far", std::stoll(m[3])}, {"with_phone", std::stoll(m[2])},
                                             {"in_store", 259}, {"retries", json::array()}}));
  EXPECT_TRUE(Has(run, "user: " + std::string(m[3]) + " users read of 259 users of application 2 in the store"))
      << run.output;
  // The test store has no index: both are named, with the commands that create them.
  EXPECT_EQ(report["index_warnings"].size(), 2u);
  EXPECT_TRUE(Has(run, "index warning: push.subrecommend_log: no index leads with create_time, so the read of the "
                       "window scans the whole collection; create it with "
                       "db.getSiblingDB(\"push\").subrecommend_log.createIndex({create_time: 1})")) << run.output;

  // Every day's written counts are its document's; the days without one are listed.
  const auto counts = Counts();
  std::vector<std::string> updated;
  ASSERT_EQ(report["days"].size(), 46u);
  for (const json& day : report["days"]) {
    const std::string ymd = day["ymd"];
    SCOPED_TRACE(ymd);
    if (!counts.contains(ymd)) continue;
    updated.push_back(ymd);
    EXPECT_EQ(day["Ztn"]["phone"], counts.at(ymd).first);
    EXPECT_EQ(day["Ztt"]["phone"], counts.at(ymd).second);
  }
  EXPECT_EQ(Strings(report["days_updated"]), updated);
  EXPECT_EQ(Strings(report["days_without_document"]), std::vector<std::string>{"2025-03-10"});
  EXPECT_TRUE(report["days_failed"].empty());
  EXPECT_TRUE(report["days_not_sent"].empty());
  // 2025-03-05 as seeded: Ztn users 1 (twice), 2 and 6 without a phone; Ztt users 1 and 4
  // without a phone and 3 with one; user 1 bound that day.
  const json& march5 = report["days"][16];
  ASSERT_EQ(march5["ymd"], "2025-03-05");
  EXPECT_EQ(march5["Ztn"], json({{"push_count", 4}, {"no_phone_users", 3}, {"phone", 1}}));
  EXPECT_EQ(march5["Ztt"], json({{"push_count", 3}, {"no_phone_users", 2}, {"phone", 1}}));
}

// A second window across a year end, into a collection of its own: every document against a
// count made here from the seeded records, and the default collection as it was.
TEST_F(JobTest, YearEndWindowIntoAnotherCollection) {
  const StatsTarget yearEnd{"stats_year_end", "2024-12-30", "2025-01-02"};
  SeedStatistics(yearEnd, {"2025-01-01"});
  const std::int64_t from = testing_support::Utc8Midnight(yearEnd.first);
  const std::int64_t to = testing_support::Utc8Midnight(yearEnd.last) + kDay;

  // Pushes from the day before the window to the day after, the bounds themselves among
  // them; users bound on days in and around it, some in milliseconds.
  struct Record {
    int user;
    std::int64_t time;
    bool ztn, noPhone;
  };
  std::vector<Record> records;
  for (int i = 0; i < 300; ++i) {
    const std::int64_t t = from + (i % 6 - 1) * kDay + (i * 7919) % kDay;
    records.push_back({5000 + i % 40, t, i % 3 == 0, i % 4 != 0});
  }
  records.push_back({5001, from, true, true});
  records.push_back({5002, to, false, true});
  records.push_back({5003, to - 1, false, true});
  std::vector<pushstats::common::DocMap> log;
  for (const Record& r : records) {
    log.push_back(Push(pushstats::common::Value(Uid(r.user)), pushstats::common::Value::Int(r.time),
                       pushstats::common::Value(r.ztn ? 1 : 0), pushstats::common::Value(r.noPhone ? 0 : 1)));
  }
  push_->Insert("push", "subrecommend_log", log);
  std::map<int, std::string> boundOn;
  std::vector<pushstats::common::DocMap> users;
  for (int u = 5000; u < 5040; ++u) {
    if (u % 5 == 0) continue;  // no phone
    const std::int64_t bound = from + (u % 6 - 1) * kDay + u * 37 % kDay;
    boundOn[u] = testing_support::Utc8Day(bound);
    users.push_back({{"_id", pushstats::common::Value(testing_support::Id(u))},
                     {"i_appid", pushstats::common::Value(2)},
                     {"s_phone", pushstats::common::Value("139" + std::to_string(u))},
                     {"l_bindphonetime", pushstats::common::Value(u % 7 == 0 ? bound * 1000 : bound)}});
  }
  main_->Insert("kelp", "user", users);

  // The count, done here: per day and kind, the users pushed without a phone who bound one
  // that day.
  std::map<std::string, std::pair<std::set<int>, std::set<int>>> noPhone;
  for (const Record& r : records) {
    if (r.time < from || r.time >= to || !r.noPhone) continue;
    auto& sets = noPhone[testing_support::Utc8Day(r.time)];
    (r.ztn ? sets.first : sets.second).insert(r.user);
  }
  std::map<std::string, std::pair<int, int>> want;
  for (const std::string& ymd : testing_support::WindowDays(yearEnd)) {
    const auto count = [&](const std::set<int>& set) {
      return static_cast<int>(std::count_if(set.begin(), set.end(), [&](int u) {
        return boundOn.contains(u) && boundOn.at(u) == ymd;
      }));
    };
    if (ymd != "2025-01-01") want[ymd] = {count(noPhone[ymd].first), count(noPhone[ymd].second)};
  }
  int nonZero = 0;
  for (const auto& [ymd, pair] : want) nonZero += pair != std::pair(0, 0);
  ASSERT_GE(nonZero, 2) << "the data must give counts to check";

  const std::string path = ReportPath("year-end");
  const JobRun run = RunJob(Settings(), {"--from", yearEnd.first, "--to", yearEnd.last, "--stats-collection",
                                         yearEnd.collection, "--report", path});
  ASSERT_EQ(run.exit, 0) << run.output;
  EXPECT_EQ(Counts(yearEnd), want);
  ExpectUntouched();
  EXPECT_TRUE(Has(run, "map[2024-12-30:0x")) << run.output;
  EXPECT_TRUE(Has(run, "days without a statistics document: 2025-01-01")) << run.output;

  const json report = ReadReport(path);
  EXPECT_EQ(report["window"]["create_time_from"], from);
  EXPECT_EQ(report["window"]["create_time_to"], to);
  EXPECT_EQ(report["statistics"]["collection"], yearEnd.collection);
  EXPECT_EQ(Strings(report["days_updated"]), (std::vector<std::string>{"2024-12-30", "2024-12-31", "2025-01-02"}));
  EXPECT_EQ(Strings(report["days_without_document"]), std::vector<std::string>{"2025-01-01"});
  std::int64_t pushed = 0;
  for (const Record& r : records) pushed += r.time >= from && r.time < to;
  EXPECT_EQ(report["passes"]["push_log"]["read"], pushed);
}

// today and yesterday against a date given with --today, as a scheduler replays a night.
TEST_F(JobTest, RelativeDatesAgainstAnInjectedToday) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> days;  // written
    const char* logged;
  };
  const Case cases[] = {
      {"nightly run for yesterday", {"--from", "yesterday", "--to", "yesterday", "--today", "2025-03-06"},
       {"2025-03-05"}, "window 2025-03-05 to 2025-03-05 (1 day): push-log create_time from 1741104000 to before 1741190400"},
      {"--today after the dates", {"--from=yesterday", "--to=today", "--today=2025-03-06"},
       {"2025-03-05", "2025-03-06"}, "window 2025-03-05 to 2025-03-06 (2 days)"},
      {"a window past the replayed today", {"--from", "2025-03-04", "--to", "2025-03-08", "--today", "2025-03-05"},
       {"2025-03-04", "2025-03-05", "2025-03-06", "2025-03-07", "2025-03-08"},
       "window 2025-03-04 to 2025-03-08 (5 days)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeedStatistics(kDefaultTarget, {"2025-03-10"});
    const std::string path = ReportPath("relative");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--report", path});
    const JobRun run = RunJob(Settings(), args);
    ASSERT_EQ(run.exit, 0) << run.output;
    EXPECT_TRUE(Has(run, c.logged)) << run.output;
    EXPECT_FALSE(Has(run, "not all in")) << "a replayed night's pushes are all in:\n" << run.output;
    EXPECT_TRUE(Has(run, "map[" + c.days.front() + ":0x")) << run.output;
    // The window's days hold the counts of the full run; every other day is untouched.
    const std::map<std::string, std::pair<int, int>> full = {
        {"2025-03-05", {1, 1}}, {"2025-03-07", {0, 1}}, {"2025-03-08", {1, 0}}};
    for (const auto& [ymd, pair] : Counts()) {
      const bool inWindow = std::find(c.days.begin(), c.days.end(), ymd) != c.days.end();
      const auto want = !inWindow ? std::pair(99, 99) : full.contains(ymd) ? full.at(ymd) : std::pair(0, 0);
      EXPECT_EQ(pair, want) << ymd;
    }
    const json report = ReadReport(path);
    EXPECT_EQ(Strings(report["days_updated"]), c.days);
    EXPECT_EQ(report["window"]["from"], c.days.front());
    EXPECT_EQ(report["window"]["to"], c.days.back());
  }
}

// Records holding every kind of value in each field the job reads, a record near the
// document size limit among them: the run completes and counts as the rules say, and the
// grouped read counts exactly as the record path.
TEST_F(JobTest, HostileRecordsInTheStores) {
  std::vector<std::string> refused;
  const auto insert = [&](const char* db, const char* coll, const bson_t& doc, const std::string& what) {
    std::string error;
    if (!(db == std::string("push") ? *push_ : *main_).InsertRaw(db, coll, doc, &error)) {
      refused.push_back(what + ": " + error);
    }
  };
  for (const char* field : {"userid", "create_time", "isnewestbid", "hasphone"}) {
    for (const auto& kind : testing_support::HostileKinds()) {
      // User 1 on 2025-03-05: Ztn without a phone unless the hostile field says otherwise.
      const pushstats::mongodb::BsonDocument doc = testing_support::RecordWith(field, kind, {
          {"userid", [](bson_t* b, const char* k) { BSON_APPEND_UTF8(b, k, testing_support::Uid(1).c_str()); }},
          {"create_time", [](bson_t* b, const char* k) { BSON_APPEND_INT64(b, k, testing_support::kMarch5); }},
          {"isnewestbid", [](bson_t* b, const char* k) { BSON_APPEND_INT32(b, k, 1); }},
          {"hasphone", [](bson_t* b, const char* k) { BSON_APPEND_INT32(b, k, 0); }},
      });
      insert("push", "subrecommend_log", *doc.get(), std::string(field) + " as " + kind.name);
    }
  }
  for (const char* field : {"s_phone", "s_m_phone", "l_bindphonetime"}) {
    for (const auto& kind : testing_support::HostileKinds()) {
      pushstats::mongodb::BsonDocument doc;
      BSON_APPEND_INT32(doc.get(), "i_appid", 2);
      kind.append(doc.get(), field);
      insert("kelp", "user", *doc.get(), std::string(field) + " as " + kind.name);
    }
  }
  // A record near the 16 MiB document limit.
  {
    const std::string big(15 << 20, 'u');
    pushstats::mongodb::BsonDocument doc;
    bson_append_utf8(doc.get(), "userid", -1, big.data(), static_cast<int>(big.size()));
    BSON_APPEND_INT64(doc.get(), "create_time", testing_support::kMarch5);
    insert("push", "subrecommend_log", *doc.get(), "15 MiB userid");
  }
  // A create_time list passes the store's filter by an element but is no time itself; the
  // second one's elements fall on two days of the window.
  for (const std::vector<std::int64_t>& times : {std::vector{testing_support::kMarch5},
                                                 std::vector{testing_support::kMarch5, testing_support::kMarch5 + kDay}}) {
    pushstats::mongodb::BsonDocument doc;
    BSON_APPEND_UTF8(doc.get(), "userid", testing_support::Uid(1).c_str());
    bson_t list;
    BSON_APPEND_ARRAY_BEGIN(doc.get(), "create_time", &list);
    for (std::size_t i = 0; i < times.size(); ++i) BSON_APPEND_INT64(&list, std::to_string(i).c_str(), times[i]);
    bson_append_array_end(doc.get(), &list);
    insert("push", "subrecommend_log", *doc.get(), "create_time as a list");
  }
  for (const auto& r : refused) std::cerr << "the store refused " << r << "\n";

  const JobRun run = RunJob(Settings());
  ASSERT_EQ(run.exit, 0) << run.output.substr(0, 4000);
  // User 1 stays a no-phone pusher of both kinds on 2025-03-05, bound that day; the
  // hostile records add no one bound on a day of the window.
  const auto counts = Counts();
  EXPECT_EQ(counts.at("2025-03-05"), std::pair(1, 1));
  EXPECT_EQ(counts.at("2025-03-07"), std::pair(0, 1));
  EXPECT_TRUE(Has(run, "push records skipped: 2")) << run.output.substr(run.output.size() - 2000);
  EXPECT_TRUE(Has(run, "2 push records skipped: their create_time, read as a number, is no time of the window"))
      << run.output.substr(run.output.size() - 2000);

  // The same records read grouped by the store, one day at a time and four at once, against
  // the record path, document by document. On the days that hold them: the test store scans
  // the whole collection for every day, and these records are large.
  const std::vector<std::string> days = {"--from", "2025-03-04", "--to", "2025-03-07"};
  const testing_support::RunOutcome records = RunAndCollect(days);
  EXPECT_EQ(records.report["passes"]["push_log"]["skipped"], 2);
  for (const char* parallel : {"1", "4"}) {
    SCOPED_TRACE(std::string("--parallel ") + parallel);
    std::vector<std::string> args = days;
    args.insert(args.end(), {"--group-on-store", "--parallel", parallel});
    const testing_support::RunOutcome grouped = RunAndCollect(args);
    testing_support::ExpectSameOutcome(records, grouped);
    EXPECT_EQ(grouped.report["passes"]["push_log"]["read_one_by_one"], 2) << "the lists";
  }
}

TEST_F(JobTest, DryRunWritesNothing) {
  const JobRun run = RunJob(Settings(), {"--dry-run"});
  ASSERT_EQ(run.exit, 0) << run.output;
  EXPECT_TRUE(Has(run, "dry run: would set Ztn_Phone=1 Ztt_Phone=1 where ymd=2025-03-05")) << run.output;
  ExpectUntouched();
}

// The filter bounds are UTC+8 midnights: in any other zone the days would not match them.
TEST_F(JobTest, ZoneMustBeUtc8) {
  struct Case {
    const char* zone;
    std::vector<std::string> args;
    int exit;
    const char* tzdir = "";   // where the zone files are looked for, when not the system's folder
    bool notLoaded = false;  // the zone cannot be loaded: the advice is to install the files
  };
  const Case cases[] = {
      {"UTC", {}, 2},
      {"America/New_York", {}, 2},
      {"UTC", {"--dry-run"}, 2},
      {"Asia/Nowhere", {}, 2, "", true},
      {"Asia/Shanghai", {}, 2, "/nonexistent/zoneinfo", true},
      {"Asia/Singapore", {"--dry-run"}, 0},
      {"Asia/Taipei", {}, 0},  // last: it writes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    auto settings = Settings();
    settings["TZ"] = c.zone;
    if (*c.tzdir) settings["TZDIR"] = c.tzdir;
    const JobRun run = RunJob(settings, c.args);
    EXPECT_EQ(run.exit, c.exit) << run.output;
    EXPECT_TRUE(Has(run, "map[2025-02-17:0x")) << "the table is logged first in any zone";
    if (c.exit == 2) {
      EXPECT_TRUE(Has(run, std::string("the local time zone (TZ=") + c.zone + ")")) << run.output;
      EXPECT_EQ(Has(run, "could not be loaded"), c.notLoaded) << run.output;
      EXPECT_EQ(Has(run, "Run with TZ=Asia/Shanghai"), !c.notLoaded) << run.output;
      EXPECT_FALSE(Has(run, "contacting")) << "no store is contacted";
      ExpectUntouched();
    } else {
      EXPECT_TRUE(Has(run, "days failed: 0") || Has(run, "dry run: 45 documents on 45 days would be updated")) << run.output;
    }
  }
  EXPECT_EQ(Counts().at("2025-03-05"), std::pair(1, 1)) << "the run in Asia/Taipei counted as in Shanghai";
}

TEST_F(JobTest, NoStatisticsDocumentForTheWindowIsAFailure) {
  const std::vector<std::function<void()>> setups = {
      [&] { push_->Drop("push", testing_support::kDefaultTarget.collection); },
      [&] { push_->Insert("push", testing_support::kDefaultTarget.collection, {{{"ymd", pushstats::common::Value("2024-01-01")}}}); },
  };
  for (std::size_t i = 0; i < setups.size(); ++i) {
    SCOPED_TRACE(i);
    setups[i]();
    const JobRun run = RunJob(Settings());
    EXPECT_EQ(run.exit, 1) << run.output;
    // A collection that holds an earlier day is the right one, whose documents are not made yet.
    EXPECT_TRUE(Has(run, std::string("no statistics document ") + (i == 0 ? "" : "yet ") +
                             "for any day from 2025-02-17 to 2025-04-03 in push.temp_tongji_wxtpl_20250410 at " +
                             env_->push_addr)) << run.output;
    EXPECT_EQ(Has(run, "(wrong store or collection?)"), i == 0) << run.output;
    EXPECT_EQ(Has(run, ": the newest day that has one is 2024-01-01 (the day documents must exist before the night "
                       "runs)"), i == 1) << run.output;
    EXPECT_FALSE(Has(run, "subrecommend_log end...")) << "it fails before the long passes";
  }
}

// A read that breaks at every attempt, or cannot start, leaves every document as it was.
TEST_F(JobTest, FailedReadsWriteNothing) {
  struct Case {
    const char* name;
    bool breakPush;   // else the main store's wire breaks
    bool wrongPassword;
    const char* logged;
    const char* command = "";  // cut each time the job sends it
  };
  const Case cases[] = {
      {"push store's wire cut between two batches at each attempt", true, false,
       "the push-log read ended after 100 records", "getMore"},
      {"main store's wire cut at each find of the users", false, false, "the user read ended after 0 records", "find"},
      {"wrong password", false, true, "on database admin: Authentication failed.; nothing was read or written"},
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
      proxy->Arm(c.command, FaultProxy::Mode::kCut, {}, 0, 1000);
      settings[c.breakPush ? "PUSH_STORE_ADDR" : "MAIN_STORE_ADDR"] = proxy->Addr();
    }
    const JobRun run = RunJob(settings);
    EXPECT_EQ(run.exit, 1) << run.output;
    EXPECT_TRUE(Has(run, c.logged)) << run.output;
    if (proxy) {
      EXPECT_EQ(testing_support::LinesWith(run.output, "retry: the ").size(), 3u) << "three retries, then it fails";
    }
    EXPECT_TRUE(Has(run, "nothing was written") || Has(run, "nothing was read or written")) << run.output;
    EXPECT_FALSE(Has(run, wrong)) << "the password must never show";
    EXPECT_FALSE(Has(run, env_->push_password));
    ExpectUntouched();
  }
}

// An update whose connection is cut is sent once more; cut again, its day fails.
TEST_F(JobTest, FailedDayIsNamedAndARerunCompletesIt) {
  FaultProxy proxy(env_->push_addr);
  proxy.Arm("update", FaultProxy::Mode::kCut, {}, 0, 2);
  auto settings = Settings();
  settings["PUSH_STORE_ADDR"] = proxy.Addr();
  const std::string path = ReportPath("failed-day");
  const JobRun broken = RunJob(settings, {"--report", path});
  EXPECT_EQ(broken.exit, 1) << broken.output;
  const json report = ReadReport(path);
  EXPECT_EQ(report["exit"]["ending"], "write_failed");
  EXPECT_EQ(report["exit"]["status"], 1);
  EXPECT_EQ(Strings(report["days_failed"]), std::vector<std::string>{"2025-02-17"});
  EXPECT_EQ(report["days_updated"].size(), 44u);
  EXPECT_TRUE(report["days_not_sent"].empty());
  // The cut connection is one day's failure: the store answers again and the rest goes on.
  EXPECT_TRUE(std::regex_search(broken.output,
                                std::regex("更新错误 [^\n]*\n[^\n]* retry: the update of 2025-02-17 failed \\([^\n]+\\); "
                                           "it is sent once more\n([^\n]* stream: [^\n]*\n)?[^\n]*更新错误 [^\n]*\n"
                                           "[^\n]* day 2025-02-17 not written: [^\n]+\n")))
      << broken.output;
  EXPECT_EQ(report["update_retries"].size(), 1u);
  EXPECT_TRUE(Has(broken, "documents updated: 44 on 44 days, days without a statistics document: 1, days failed: 1, "
                          "days not sent: 0")) << broken.output;
  EXPECT_TRUE(Has(broken, "days failed: 2025-02-17\n")) << broken.output;
  EXPECT_EQ(Counts().at("2025-02-17"), std::pair(99, 99)) << "the first day's update was cut";
  EXPECT_EQ(Counts().at("2025-03-05"), std::pair(1, 1));

  const JobRun rerun = RunJob(Settings());
  EXPECT_EQ(rerun.exit, 0) << rerun.output;
  EXPECT_EQ(Counts().at("2025-02-17"), std::pair(1, 0));
  EXPECT_EQ(Counts().at("2025-03-05"), std::pair(1, 1));
}

// SIGINT or SIGTERM: during a read nothing is written; during the write-back the update in
// flight finishes and the rest is not sent.
TEST_F(JobTest, StopSignals) {
  struct Case {
    const char* name;
    const char* command;  // the signal is sent when the job sends this command
    int skip;
    int signal;
    const char* logged;
    int updated;       // documents written before the stop
    const char* step;  // in the report
  };
  const Case cases[] = {
      {"SIGTERM in the push-log read", "getMore", 0, SIGTERM, "job stopped: the push-log read ended after", 0,
       "push_log"},
      {"SIGHUP in the push-log read", "getMore", 0, SIGHUP, "(stopped by SIGHUP); nothing was written", 0, "push_log"},
      {"SIGINT during the write-back", "update", 10, SIGINT,
       "job stopped by SIGINT during the write-back: 11 days written, 34 not", 11, "write_back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seed();
    FaultProxy proxy(env_->push_addr);
    std::atomic<pid_t> pid{0};
    // The command goes on once the job has taken the signal, so that it stops right there.
    proxy.Arm(c.command, FaultProxy::Mode::kPass, [&] {
      ::kill(pid.load(), c.signal);
      EXPECT_TRUE(testing_support::WaitUntilLogged(std::string(SignalName(c.signal)) + " received"));
    }, c.skip);
    auto settings = Settings();
    settings["PUSH_STORE_ADDR"] = proxy.Addr();
    const std::string path = ReportPath("stopped");
    const JobRun run = RunJob(settings, {"--report", path}, &pid);
    ASSERT_TRUE(proxy.Triggered());
    EXPECT_EQ(run.exit, 128 + c.signal) << run.output;
    EXPECT_TRUE(Has(run, c.logged)) << run.output;
    const json report = ReadReport(path);
    EXPECT_EQ(report["exit"], json({{"status", 128 + c.signal},
                                    {"ending", "stopped"},
                                    {"reason", report["exit"]["reason"]},
                                    {"step", c.step},
                                    {"signal", SignalName(c.signal)}}));
    EXPECT_EQ(report["days_updated"].size(), static_cast<std::size_t>(c.updated));
    EXPECT_EQ(report["days_not_sent"].size(), static_cast<std::size_t>(45 - c.updated));
    EXPECT_EQ(report["days_without_document"], json({"2025-03-10"})) << "known from the checks";
    EXPECT_TRUE(Has(run, std::string(SignalName(c.signal)) + " received: the run stops at its next safe point"))
        << run.output;
    int changed = 0;
    for (const auto& [ymd, pair] : Counts()) changed += pair != std::pair(99, 99);
    EXPECT_LE(changed, c.updated);
    if (c.updated == 0) {
      EXPECT_TRUE(Has(run, "nothing was written")) << run.output;
      ExpectUntouched();
    } else {
      EXPECT_TRUE(Has(run, "days not sent: 2025-02-28 2025-03-01 ")) << run.output;
      EXPECT_EQ(Counts().at("2025-02-17"), std::pair(1, 0));
    }
  }
}

// An input collection that is missing, or that has nothing in the window, would make every
// count 0: such a run writes nothing unless --allow-empty says the window really is empty.
TEST_F(JobTest, MissingOrEmptyInputsWriteNothing) {
  const auto noPushInTheWindow = [&] {
    push_->Drop("push", "subrecommend_log");
    push_->Insert("push", "subrecommend_log", {Push(Value(Uid(1)), Value::Int(1743696000), Value(1), Value(0))});
  };
  const auto noUserWithAPhone = [&] {
    main_->Drop("kelp", "user");
    main_->Insert("kelp", "user", {{{"_id", Value(Id(1))}, {"i_appid", Value(2)}, {"s_phone", Value("")}},
                                   {{"_id", Value(Id(2))}, {"i_appid", Value(3)}, {"s_phone", Value("139")}}});
  };
  const std::string pushAt = "in the push store at " + env_->push_addr + ", user pushuser";
  const std::string emptyPush = "empty input: no record of push.subrecommend_log " + pushAt +
                                ", authentication database admin has a create_time in the window, 2025-02-17 to "
                                "2025-04-03 (46 days) at UTC+8 (from 1739721600 to before 1743696000): 0 records "
                                "read, 0 of them skipped";
  const std::string emptyUsers = "empty input: no user of application 2 in kelp.user in the main store at " +
                                 env_->main_addr + " has a phone\n";
  const std::string refused = "job stopped: an input is empty, so every count would be 0; nothing was written "
                              "(--allow-empty writes the zeros)";
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> args;
    int exit;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"no push log", [&] { push_->Drop("push", "subrecommend_log"); }, {}, 1,
       {"job stopped: the push store at " + env_->push_addr + ", user pushuser, authentication database admin has "
        "no collection push.subrecommend_log (wrong store or database?); nothing was read or written"}},
      {"no users", [&] { main_->Drop("kelp", "user"); }, {}, 1,
       {"job stopped: the main store at " + env_->main_addr + " has no collection kelp.user"}},
      {"no push record in the window", noPushInTheWindow, {}, 1, {emptyPush, refused}},
      {"no user with a phone", noUserWithAPhone, {}, 1, {emptyUsers, refused}},
      {"both, in a dry run", [&] { noPushInTheWindow(); noUserWithAPhone(); }, {"--dry-run"}, 1,
       {emptyPush, emptyUsers, refused}},
      {"--allow-empty", noPushInTheWindow, {"--allow-empty"}, 0,
       {emptyPush, "--allow-empty: the counts are written all the same",
        "documents updated: 45 on 45 days, days without a statistics document: 1, days failed: 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seed();
    c.setup();
    const JobRun run = RunJob(Settings(), c.args);
    EXPECT_EQ(run.exit, c.exit) << run.output;
    for (const std::string& line : c.logged) EXPECT_TRUE(Has(run, line)) << line << "\n" << run.output;
    if (c.exit == 0) {
      for (const auto& [ymd, pair] : Counts()) EXPECT_EQ(pair, std::pair(0, 0)) << ymd;
    } else {
      ExpectUntouched();
      EXPECT_FALSE(Has(run, "dry run: would set"));
    }
  }
}

// Several statistics documents of one day are all set; a "ymd" stored as a list counts, in
// the checks as in the write-back, for each day it holds, as the store matches it.
TEST_F(JobTest, DuplicatedDaysAreSetWhole) {
  const auto stats = [](Value ymd) {
    return DocMap{{"ymd", std::move(ymd)}, {"Dy_PushCount", Value(7)}, {"note", Value("keep")},
                  {"Ztn_Phone", Value(99)}, {"Ztt_Phone", Value(99)}};
  };
  push_->Insert("push", kDefaultTarget.collection,
                {stats(Value("2025-03-05")), stats(Value(pushstats::common::List{Value("2025-03-10")})),
                 stats(Value(pushstats::common::List{Value("2025-03-07"), Value("no day")}))});

  const JobRun dry = RunJob(Settings(), {"--dry-run"});
  EXPECT_EQ(dry.exit, 0) << dry.output;
  for (const std::string line : {"statistics documents found for 46 of 46 days\n",
                                 "days with several statistics documents, every one of which is set: "
                                 "2025-03-05 (2) 2025-03-07 (2)\n",
                                 "statistics documents whose ymd is a list, set by each day of the list: "
                                 "2025-03-07 (1) 2025-03-10 (1)\n",
                                 "dry run: would set Ztn_Phone=1 Ztt_Phone=1 where ymd=2025-03-05 (2 documents); "
                                 "counts changed: Ztn_Phone 99 -> 1, Ztt_Phone 99 -> 1\n",
                                 "dry run: would set Ztn_Phone=0 Ztt_Phone=0 where ymd=2025-03-10; counts changed: "
                                 "Ztn_Phone 99 -> 0, Ztt_Phone 99 -> 0\n",
                                 "dry run: 48 documents on 46 days would be updated, days without a statistics "
                                 "document: 0; nothing was written\n"}) {
    EXPECT_TRUE(Has(dry, line)) << line << dry.output;
  }

  const JobRun run = RunJob(Settings());
  EXPECT_EQ(run.exit, 0) << run.output;
  EXPECT_TRUE(Has(run, "documents updated: 48 on 46 days, days without a statistics document: 0, days failed: 0"))
      << run.output;
  const std::map<std::string, std::pair<int, int>> nonZero = {
      {"2025-02-17", {1, 0}}, {"2025-03-05", {1, 1}}, {"2025-03-07", {0, 1}}, {"2025-03-08", {1, 0}},
      {"2025-04-03", {0, 1}}};
  std::size_t documents = 0;
  for (const DocMap& d : push_->Find("push", kDefaultTarget.collection)) {
    ++documents;
    const Value& ymd = d.at("ymd");
    const std::string day = ymd.get<std::string>() ? *ymd.get<std::string>()
                                                   : *(*ymd.get<pushstats::common::List>())[0].get<std::string>();
    const auto want = nonZero.count(day) ? nonZero.at(day) : std::pair{0, 0};
    EXPECT_EQ(d.at("Ztn_Phone"), Value(want.first)) << day;
    EXPECT_EQ(d.at("Ztt_Phone"), Value(want.second)) << day;
  }
  EXPECT_EQ(documents, 48u);
}

// Options of a connection string that can carry a secret never show in the log.
TEST_F(JobTest, SecretsInConnectionStringsAreMasked) {
  const std::vector<std::string> secrets = {"Pass1phrase", "Sec2ret", "Tok3n", "Cli4ent"};
  auto failing = Settings();
  failing.erase("PUSH_STORE_ADDR");
  failing["PUSH_STORE_URI"] = "mongodb://" + env_->push_addr +
                              "/?tls=true&tlsCertificateKeyFile=/nonexistent/client.pem&"
                              "tlsCertificateKeyFilePassword=Pass1phrase&serverSelectionTimeoutMS=1000";
  auto working = Settings();
  working.erase("PUSH_STORE_ADDR");
  working.erase("MAIN_STORE_ADDR");
  working["PUSH_STORE_URI"] =
      "mongodb://" + env_->push_addr + "/?authMechanismProperties=SERVICE_NAME:Sec2ret&myToken=Tok3n";
  working["MAIN_STORE_URI"] = "mongodb://" + env_->main_addr + "/?clientSecret=Cli4ent";
  const struct {
    const char* name;
    std::map<std::string, std::string> settings;
    int exit;
    std::vector<std::string> logged;
  } cases[] = {
      {"key passphrase of a store that does not answer", failing, 1,
       {"contacting the push store at mongodb://" + env_->push_addr + "/?tls=true&tlsCertificateKeyFile=/nonexistent/"
        "client.pem&tlsCertificateKeyFilePassword=***&serverSelectionTimeoutMS=1000, user pushuser",
        "job stopped: the push store at mongodb://" + env_->push_addr + "/?tls=true&tlsCertificateKeyFile=/nonexistent/"
        "client.pem&tlsCertificateKeyFilePassword=***&serverSelectionTimeoutMS=1000, user pushuser"}},
      // Options the driver does not know (and ignores) are not shown.
      {"secrets of stores that answer", working, 0,
       {"contacting the push store at mongodb://" + env_->push_addr + "/?authMechanismProperties=SERVICE_NAME:***",
        "contacting the main store at mongodb://" + env_->main_addr + "/\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JobRun run = RunJob(c.settings);
    EXPECT_EQ(run.exit, c.exit) << run.output;
    for (const std::string& line : c.logged) EXPECT_TRUE(Has(run, line)) << line << "\n" << run.output;
    for (const std::string& secret : secrets) EXPECT_FALSE(Has(run, secret)) << secret;
  }
}

// A secret next to each character that a connection string or a member list gives a
// meaning to never shows, whatever the driver makes of the text: not in a log line, not in
// --help, not in a dry run's lines, not in the report.
TEST_F(JobTest, SecretsNextToEverySeparatorNeverShow) {
  for (const char separator : std::string(";&=%+#?@/,")) {
    const std::string secret = std::string("Pr3fix") + separator + "Suff1x";
    const auto uri = [&](const std::string& addr, const std::string& options) {
      return "mongodb://" + addr + "/?" + options;
    };
    auto keyPassword = Settings(), token = Settings(), password = Settings(), members = Settings(),
         properties = Settings();
    keyPassword.erase("PUSH_STORE_ADDR");
    // (The key file password turns TLS on, which this store does not speak.)
    keyPassword["PUSH_STORE_URI"] =
        uri(env_->push_addr, "serverSelectionTimeoutMS=1000&tlsCertificateKeyFilePassword=" + secret);
    token.erase("PUSH_STORE_ADDR");
    token["PUSH_STORE_URI"] = uri(env_->push_addr, "appname=job&myToken=" + secret);
    password.erase("PUSH_STORE_PASSWORD_FILE");
    password["PUSH_STORE_PASSWORD"] = secret;
    members["PUSH_STORE_ADDR"] = env_->push_addr + ",user:" + secret;
    properties.erase("MAIN_STORE_ADDR");
    properties["MAIN_STORE_URI"] = uri(env_->main_addr, "authMechanismProperties=SERVICE_NAME:" + secret);
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> cases = {
        {"key file password", keyPassword}, {"a token option", token}, {"push store password", password},
        {"credentials in the member list", members}, {"mechanism properties", properties}};
    // ";" is no separator to the driver: it takes "zlib;myToken=..." whole as the value of
    // the option before it, and quotes it in its errors and warnings.
    for (const char* option : {"appName=job", "readPreference=primary", "readPreferenceTags=dc:ny", "compressors=zlib"}) {
      auto hidden = Settings();
      hidden.erase("PUSH_STORE_ADDR");
      hidden["PUSH_STORE_URI"] = uri(env_->push_addr, std::string(option) + ";myToken=" + secret);
      cases.emplace_back(std::string("a token behind ") + option, hidden);
    }
    for (const auto& [name, settings] : cases) {
      SCOPED_TRACE(name + " with '" + separator + "'");
      const std::string path = ReportPath("secret");
      const std::string page = ReportPath("secret-page");
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"--help"},
            std::vector<std::string>{"--dry-run", "--report", path, "--report-page", page}}) {
        const JobRun run = RunJob(settings, args);
        std::string written;
        for (const std::string& file : {path, page}) {
          std::ifstream in(file);
          written.append((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }
        for (const std::string& text : {run.output, written}) {
          for (const char* part : {"Pr3fix", "Suff1x"}) EXPECT_EQ(text.find(part), std::string::npos) << part << ":\n" << text;
        }
      }
    }
  }
}

// A job whose log goes nowhere still does its work: closed standard descriptors are not
// reused for store connections, and a log reader that went away does not end the run.
TEST_F(JobTest, StandardStreamsClosedOrGone) {
  for (const auto output : {testing_support::JobOutput::kClosed, testing_support::JobOutput::kBrokenPipe}) {
    SCOPED_TRACE(static_cast<int>(output));
    Seed();
    const JobRun run = RunJob(Settings(), {}, nullptr, output);
    EXPECT_EQ(run.exit, 0);
    EXPECT_EQ(Counts().at("2025-03-05"), std::pair(1, 1));
    EXPECT_EQ(Counts().at("2025-04-03"), std::pair(0, 1));
  }
}

TEST_F(JobTest, UsageAndSettingsErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> settings;
    int exit;
    const char* output;
  };
  const auto with = [&](std::string key, std::string value) {
    auto s = Settings();
    if (value.empty()) {
      s.erase(key);
    } else {
      s[key] = value;
    }
    return s;
  };
  const std::string emptyFile = testing::TempDir() + "/empty-password";
  std::ofstream(emptyFile).flush();
  auto uriWithPassword = with("PUSH_STORE_ADDR", "");
  uriWithPassword["PUSH_STORE_URI"] = "mongodb://pushuser:Secret77@" + env_->push_addr + "/";
  const Case cases[] = {
      {"help", {"--help"}, {}, 0, "\n  75             lock_held: another run holds"},
      {"version", {"--version"}, {}, 0, "stats_job " PUSHSTATS_VERSION_STRING},
      {"unknown option", {"--frobnicate"}, Settings(), 2, "stats_job: unknown option --frobnicate; try --help\n"},
      {"no push address", {}, {}, 2, "PUSH_STORE_ADDR is not set"},
      {"no main address", {}, with("MAIN_STORE_ADDR", ""), 2, "MAIN_STORE_ADDR is not set"},
      {"port out of range", {}, with("MAIN_STORE_ADDR", "127.0.0.1:99999"), 2, "MAIN_STORE_ADDR: entry 1"},
      {"connection string as members", {}, with("PUSH_STORE_ADDR", "mongodb://" + env_->push_addr), 2,
       "PUSH_STORE_ADDR: entry 1"},
      {"options smuggled into members", {}, with("MAIN_STORE_ADDR", env_->main_addr + "/?ssl=true"), 2,
       "MAIN_STORE_ADDR: entry 1"},
      {"empty password file", {}, with("PUSH_STORE_PASSWORD_FILE", emptyFile), 2, "is empty"},
      {"password in the connection string", {}, uriWithPassword, 2, "holds credentials"},
      {"window ends before it starts", {"--from", "2025-04-03", "--to", "2025-02-17"}, Settings(), 2,
       "stats_job: --from 2025-04-03 --to 2025-02-17: the window ends (2025-02-17) before it starts (2025-04-03); "
       "try --help\n"},
      {"window beyond 365 days", {"--from", "2024-01-01", "--to", "2024-12-31"}, Settings(), 2,
       "holds 366 days, more than the 365 a run may count"},
      {"no such date", {"--to", "2025-02-29"}, Settings(), 2, "--to: \"2025-02-29\" is not a day; give YYYY-MM-DD"},
      {"missing date", {"--from"}, Settings(), 2, "stats_job: --from needs a DATE; try --help"},
      {"collection with $", {"--stats-collection", "stats$x"}, Settings(), 2,
       "--stats-collection: the collection name holds '$'"},
      {"empty collection", {"--stats-collection="}, Settings(), 2, "the collection name is empty"},
      {"collection too long", {"--stats-collection", std::string(251, 'c')}, Settings(), 2, "at most 250"},
      {"report in a missing folder", {"--report", testing::TempDir() + "/no-such-folder/report.json"}, Settings(),
       2, "stats_job: --report "},
      {"report over the job's own binary", {"--report", STATS_JOB_PATH}, Settings(), 2,
       "is not a report of stats_job; it is not replaced"},
      {"option not UTF-8", {"--stats-collection", "stats\xff"}, Settings(), 2,
       "stats_job: argument 2 is not UTF-8 text; try --help\n"},
      {"setting not UTF-8", {}, with("PUSH_STORE_ADDR", env_->push_addr + "\xc3"), 2,
       "settings: PUSH_STORE_ADDR is not UTF-8 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JobRun run = RunJob(c.settings, c.args);
    EXPECT_EQ(run.exit, c.exit) << run.output;
    EXPECT_TRUE(Has(run, c.output)) << run.output;
    EXPECT_FALSE(Has(run, "Secret77"));
    EXPECT_FALSE(Has(run, "contacting")) << "no store is contacted";
  }
  ExpectUntouched();
}

// A run that ends before it reaches a store leaves a report that says why.
TEST_F(JobTest, EarlyEndingsAreReported) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after --report
    std::map<std::string, std::string> settings;
    const char* ending;
    int status;
    bool windowKnown;
  };
  auto utc = Settings();
  utc["TZ"] = "UTC";
  auto noAddress = Settings();
  noAddress.erase("PUSH_STORE_ADDR");
  auto notUtf8 = Settings();
  notUtf8["MAIN_STORE_ADDR"] = "m\xe9in:27017";
  const Case cases[] = {
      {"window ends before it starts", {"--from", "2025-04-03", "--to", "2025-02-17"}, Settings(), "usage_error", 2,
       false},
      {"zone not UTC+8", {}, utc, "wrong_zone", 2, true},
      {"settings", {}, noAddress, "settings_error", 2, true},
      // Bytes that are not UTF-8 end the run as any usage or settings error does.
      {"an option not UTF-8", {"--stats-collection", "stats\xff"}, Settings(), "usage_error", 2, false},
      {"a setting not UTF-8", {}, notUtf8, "settings_error", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = ReportPath("early");
    std::vector<std::string> args{"--report", path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const JobRun run = RunJob(c.settings, args);
    EXPECT_EQ(run.exit, c.status) << run.output;
    const json report = ReadReport(path);
    EXPECT_EQ(report["exit"]["ending"], c.ending);
    EXPECT_EQ(report["exit"]["status"], c.status);
    EXPECT_EQ(report["exit"]["step"], "start");
    EXPECT_FALSE(report["exit"]["reason"].get<std::string>().empty());
    const json& settings = report.at("settings");
    EXPECT_TRUE(settings.is_null() || settings.at("push_store").is_null()) << "no store was set up";
    EXPECT_EQ(report["passes"]["push_log"]["status"], "not_started");
    EXPECT_TRUE(report["days"].empty());
    // Nothing was sent: with a window, every day of it is listed as not sent.
    EXPECT_EQ(report["days_not_sent"].size(), c.windowKnown ? 46u : 0u);
    EXPECT_EQ(report["window"].is_null(), !c.windowKnown);
  }
  ExpectUntouched();
}

// Blanks around member entries are trimmed; a connection string carries its options.
TEST_F(JobTest, MemberListsAndConnectionStrings) {
  const std::vector<std::map<std::string, std::string>> variants = [&] {
    auto blanks = Settings();
    blanks["PUSH_STORE_ADDR"] = " " + env_->push_addr + " ";
    auto uris = Settings();
    uris.erase("PUSH_STORE_ADDR");
    uris.erase("MAIN_STORE_ADDR");
    uris["PUSH_STORE_URI"] = "mongodb://" + env_->push_addr + "/?authSource=admin&readPreference=primary";
    uris["MAIN_STORE_URI"] = "mongodb://" + env_->main_addr + "/?appname=stats";
    return std::vector{blanks, uris};
  }();
  for (const auto& settings : variants) {
    Seed();
    const JobRun run = RunJob(settings);
    EXPECT_EQ(run.exit, 0) << run.output;
    EXPECT_EQ(Counts().at("2025-03-05"), std::pair(1, 1));
    EXPECT_FALSE(Has(run, env_->push_password));
  }
}

TEST_F(JobTest, StoreWithoutClientStopsBeforeReading) {
  auto settings = Settings();
  settings.erase("MAIN_STORE_ADDR");
  settings["MAIN_STORE_URI"] = "mongodb://127.0.0.1:99999/";  // the driver refuses the port
  const JobRun run = RunJob(settings);
  EXPECT_EQ(run.exit, 1) << run.output;
  EXPECT_TRUE(Has(run, "mgo init error: ")) << run.output;
  // The driver's reason reaches the last line, and so the report's reason.
  EXPECT_TRUE(Has(run, "job stopped: the main store could not be set up (the connection string cannot be read"))
      << run.output;
  EXPECT_FALSE(Has(run, "subrecommend_log end..."));
  ExpectUntouched();
}

}  // namespace
