// The job writes a count only where the input shows evidence for it: days and inputs whose
// push records or bindings are missing are named and left alone, and every record read is
// counted or held under a named reason, on both read paths.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pushstats/common/common.h"
#include "support/hostile.h"
#include "support/job_fixture.h"

namespace {

using nlohmann::json;
using pushstats::common::DocMap;
using pushstats::common::ObjectId;
using pushstats::common::Value;
using testing_support::Has;
using testing_support::JobRun;
using testing_support::JobTest;
using testing_support::kDay;
using testing_support::kDefaultTarget;
using testing_support::ReadReport;
using testing_support::ReportPath;
using testing_support::RunJob;
using testing_support::StatsTarget;
using testing_support::Strings;
using testing_support::Uid;
using testing_support::Utc8Day;
using testing_support::Utc8Midnight;
using testing_support::WindowDays;

using DayCounts = std::map<std::string, std::pair<int, int>>;


class EvidenceTest : public JobTest {
 protected:
  // Keeps the push records for which keep() holds.
  void KeepPushes(const std::function<bool(DocMap&)>& keep) {
    std::vector<DocMap> kept;
    for (DocMap doc : push_->Find("push", "subrecommend_log")) {
      if (keep(doc)) kept.push_back(std::move(doc));
    }
    push_->Drop("push", "subrecommend_log");
    push_->Insert("push", "subrecommend_log", kept);
  }
  void KeepUsers(const std::function<void(DocMap&)>& change) {
    std::vector<DocMap> users = main_->Find("kelp", "user");
    for (DocMap& user : users) change(user);
    main_->Drop("kelp", "user");
    main_->Insert("kelp", "user", users);
  }
};

// What an operator had, and what the job must do with it: the days or inputs without
// evidence are named and not written (exit 1); with --allow-empty they are written as the
// rules count them.
TEST_F(EvidenceTest, DaysAndInputsWithoutEvidenceAreNotWritten) {
  const std::int64_t march6 = Utc8Midnight("2025-03-06");
  const auto archivedBeforeMarch6 = [&] {
    KeepPushes([&](DocMap& d) { return pushstats::common::Int64All(d.at("create_time")) >= march6; });
  };
  const auto useridsAsObjectIds = [&] {
    KeepPushes([](DocMap& d) {
      if (const std::string* text = d["userid"].get<std::string>()) {
        if (const auto id = ObjectId::FromHex(*text)) d["userid"] = Value(*id);
      }
      return true;
    });
  };
  const auto bindingTimesAbsent = [&] { KeepUsers([](DocMap& u) { u.erase("l_bindphonetime"); }); };
  const std::vector<std::string> march1To10 = {"--from", "2025-03-01", "--to", "2025-03-10"};
  const std::string archivedLine =
      "days without usable push records, not written: 2025-03-01 .. 2025-03-05 (push log archived?)";
  const std::string noTextUserid = "has a userid that is text";
  const std::string noBindingTime = "have a phone, but none has a readable l_bindphonetime";
  const std::string emptyRefused = "job stopped: an input is empty, so every count would be 0; nothing was written";

  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> args;
    int exit;
    std::vector<std::string> logged;
    const char* ending;
    // Day to its counts afterwards; days not named keep what they held (99, 99).
    DayCounts written;
    std::vector<std::string> withoutEvidence;  // the report's list
  };
  const DayCounts march6To9 = {{"2025-03-06", {0, 0}}, {"2025-03-07", {0, 1}}, {"2025-03-08", {1, 0}},
                               {"2025-03-09", {0, 0}}};
  DayCounts march1To9 = march6To9;
  for (const char* day : {"2025-03-01", "2025-03-02", "2025-03-03", "2025-03-04", "2025-03-05"}) {
    march1To9[day] = {0, 0};
  }
  DayCounts everyDayZero;
  for (const std::string& day : WindowDays(kDefaultTarget)) {
    if (day != "2025-03-10") everyDayZero[day] = {0, 0};
  }
  const std::vector<std::string> march1To5 = {"2025-03-01", "2025-03-02", "2025-03-03", "2025-03-04", "2025-03-05"};
  // No push record under a text userid: every day is without evidence, and the run stops for
  // the empty input before it writes.
  const std::vector<std::string> everyDay = WindowDays(kDefaultTarget);
  std::vector<std::string> allowEmpty = march1To10;
  allowEmpty.push_back("--allow-empty");
  std::vector<std::string> dryRun = march1To10;
  dryRun.push_back("--dry-run");
  std::vector<std::string> grouped = march1To10;
  grouped.push_back("--group-on-store");
  const Case cases[] = {
      {"push log archived before 2025-03-06, a rerun of 2025-03-01..2025-03-10", archivedBeforeMarch6, march1To10,
       1, {archivedLine, "job failed: 5 days without usable push records were not written"}, "no_evidence",
       march6To9, march1To5},
      {"the same, read grouped by the store", archivedBeforeMarch6, grouped, 1, {archivedLine}, "no_evidence",
       march6To9, march1To5},
      {"the same in a dry run", archivedBeforeMarch6, dryRun, 1, {archivedLine}, "no_evidence", {}, march1To5},
      {"the same with --allow-empty", archivedBeforeMarch6, allowEmpty, 0,
       {"days without usable push records, written with their zeros (--allow-empty): 2025-03-01 .. 2025-03-05"},
       "completed", march1To9, {}},
      {"userid stored as an ObjectId", useridsAsObjectIds, {}, 1, {noTextUserid, emptyRefused}, "empty_input", {},
       everyDay},
      {"the same, read grouped by the store", useridsAsObjectIds, {"--group-on-store", "--parallel", "4"}, 1,
       {noTextUserid, emptyRefused}, "empty_input", {}, everyDay},
      {"l_bindphonetime absent", bindingTimesAbsent, {}, 1, {noBindingTime, emptyRefused}, "empty_input", {}, {}},
      {"the same with --allow-empty", bindingTimesAbsent, {"--allow-empty"}, 0, {noBindingTime}, "completed",
       everyDayZero, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seed();
    c.setup();
    const std::string path = ReportPath("evidence");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--report", path});
    const JobRun run = RunJob(Settings(), args);
    EXPECT_EQ(run.exit, c.exit) << run.output;
    for (const std::string& line : c.logged) EXPECT_TRUE(Has(run, line)) << line << "\n" << run.output;
    for (const auto& [day, counts] : Counts()) {
      const auto want = c.written.contains(day) ? c.written.at(day) : std::pair(99, 99);
      EXPECT_EQ(counts, want) << day;
    }
    const json report = ReadReport(path);
    EXPECT_EQ(report["exit"]["ending"], c.ending);
    EXPECT_EQ(Strings(report["days_without_evidence"]), c.withoutEvidence);
    for (const std::string& day : c.withoutEvidence) {
      EXPECT_FALSE(Has(run, "would set Ztn_Phone=0 Ztt_Phone=0 where ymd=" + day)) << "a dry run shows the refusal";
    }
  }
}

// Days from today on (by the clock, at UTC+8) have no pushes yet: they are named and left
// alone, and the run succeeds with the days that are over.
TEST_F(EvidenceTest, DaysNotOverAreLeftAlone) {
  const std::int64_t now = std::time(nullptr);
  const std::string today = Utc8Day(now);
  const StatsTarget recent{"stats_recent", Utc8Day(now - 2 * kDay), Utc8Day(now + 2 * kDay)};
  SeedStatistics(recent);
  std::vector<DocMap> log;
  for (int back = 1; back <= 2; ++back) {
    log.push_back(Push(Value(Uid(3000 + back)), Value::Int(Utc8Midnight(Utc8Day(now - back * kDay)) + 3600), Value(1),
                       Value(1)));
  }
  push_->Insert("push", "subrecommend_log", log);
  const std::string path = ReportPath("not-over");
  const JobRun run = RunJob(Settings(), {"--from", recent.first, "--to", recent.last, "--stats-collection",
                                         recent.collection, "--report", path});
  EXPECT_EQ(run.exit, 0) << run.output;
  EXPECT_TRUE(Has(run, "days not over yet, without push records so far, not written: " + today + " .. " +
                           recent.last)) << run.output;
  const auto counts = Counts(recent);
  EXPECT_EQ(counts.at(recent.first), std::pair(0, 0));
  EXPECT_EQ(counts.at(today), std::pair(99, 99));
  EXPECT_EQ(counts.at(recent.last), std::pair(99, 99));
  const json report = ReadReport(path);
  EXPECT_EQ(report["exit"]["ending"], "completed");
  EXPECT_EQ(report["days_not_over"].size(), 3u);
  EXPECT_TRUE(report["days_not_sent"].empty()) << "every day is in one list";
}

// Every record read is counted or held under a reason, on records of every kind, by both
// read paths alike: read = counted + counted by the rules + not counted, in the report and
// reason by reason.
TEST_F(EvidenceTest, LedgersBalanceOnHostileRecords) {
  for (const char* field : {"userid", "create_time", "isnewestbid", "hasphone"}) {
    for (const auto& kind : testing_support::HostileKinds()) {
      if (std::string_view(kind.name) == "huge text" || std::string_view(kind.name) == "nested document") continue;
      const pushstats::mongodb::BsonDocument doc = testing_support::RecordWith(field, kind, {
          {"userid", [](bson_t* b, const char* k) { BSON_APPEND_UTF8(b, k, Uid(1).c_str()); }},
          {"create_time", [](bson_t* b, const char* k) { BSON_APPEND_INT64(b, k, testing_support::kMarch5); }},
          {"isnewestbid", [](bson_t* b, const char* k) { BSON_APPEND_INT32(b, k, 1); }},
          {"hasphone", [](bson_t* b, const char* k) { BSON_APPEND_INT32(b, k, 0); }},
      });
      std::string refused;  // FerretDB refuses a few kinds
      push_->InsertRaw("push", "subrecommend_log", *doc.get(), &refused);
    }
  }
  // A create_time list matches the store's filter by an element, and is no time itself.
  {
    pushstats::mongodb::BsonDocument doc;
    BSON_APPEND_UTF8(doc.get(), "userid", Uid(1).c_str());
    bson_t list;
    BSON_APPEND_ARRAY_BEGIN(doc.get(), "create_time", &list);
    BSON_APPEND_INT64(&list, "0", testing_support::kMarch5);
    bson_append_array_end(doc.get(), &list);
    std::string refused;
    ASSERT_TRUE(push_->InsertRaw("push", "subrecommend_log", *doc.get(), &refused)) << refused;
  }
  for (const char* field : {"_id", "s_phone", "s_m_phone", "l_bindphonetime"}) {
    for (const auto& kind : testing_support::HostileKinds()) {
      if (std::string_view(kind.name) == "huge text" || std::string_view(kind.name) == "nested document") continue;
      pushstats::mongodb::BsonDocument doc;
      BSON_APPEND_INT32(doc.get(), "i_appid", 2);
      const std::string_view name(field);
      if (name != "l_bindphonetime") BSON_APPEND_INT64(doc.get(), "l_bindphonetime", testing_support::kMarch5);
      // The second phone counts only when the first is empty.
      if (name != "s_phone") BSON_APPEND_UTF8(doc.get(), "s_phone", name == "s_m_phone" ? "" : "138");
      kind.append(doc.get(), field);
      std::string refused;
      main_->InsertRaw("kelp", "user", *doc.get(), &refused);
    }
  }
  const std::vector<std::string> days = {"--from", "2025-03-04", "--to", "2025-03-07"};
  const testing_support::RunOutcome records = RunAndCollect(days);
  std::vector<std::string> groupedArgs = days;
  groupedArgs.insert(groupedArgs.end(), {"--group-on-store", "--parallel", "4"});
  const testing_support::RunOutcome grouped = RunAndCollect(groupedArgs);
  for (const auto* outcome : {&records, &grouped}) {
    ASSERT_EQ(outcome->run.exit, 0) << outcome->run.output.substr(0, 4000);
    for (const char* pass : {"push_log", "users"}) {
      SCOPED_TRACE(pass);
      const json& ledger = outcome->report["ledgers"][pass];
      const std::int64_t read = outcome->report["passes"][pass]["read"];
      EXPECT_EQ(ledger["read"], read);
      EXPECT_EQ(read, ledger["counted"].get<std::int64_t>() + ledger["counted_by_rules"].get<std::int64_t>() +
                          ledger["not_counted"].get<std::int64_t>());
      std::int64_t held = 0;
      for (const json& reason : ledger["reasons"]) {
        held += reason["count"].get<std::int64_t>();
        EXPECT_FALSE(reason["example_id"].is_null()) << reason;
        EXPECT_FALSE(reason["example_id"].get<std::string>().starts_with("unknown")) << reason;
        EXPECT_TRUE(Has(outcome->run, fmt::format("{} {}: {}", reason["count"].get<std::int64_t>(),
                                                  reason["counted_by_rules"] ? "counted by the loose rules"
                                                                             : "not counted",
                                                  reason["text"].get<std::string>())))
            << reason;
      }
      EXPECT_EQ(held, read - ledger["counted"].get<std::int64_t>());
    }
  }
  // Both paths hold the same records under the same reasons; only the examples may differ.
  const auto withoutExamples = [](json ledger) {
    for (json& reason : ledger["reasons"]) reason.erase("example_id");
    return ledger;
  };
  EXPECT_EQ(withoutExamples(grouped.report["ledgers"]["push_log"]),
            withoutExamples(records.report["ledgers"]["push_log"]));
  EXPECT_EQ(grouped.report["ledgers"]["users"], records.report["ledgers"]["users"]);
  // Each odd field is named: a reason for every field of the push records that held a kind
  // of its own.
  std::set<std::string> named;
  for (const json& reason : records.report["ledgers"]["push_log"]["reasons"]) named.insert(reason["reason"]);
  for (const char* reason : {"create_time_outside_window", "userid_not_text", "isnewestbid_odd_kind",
                             "hasphone_odd_kind"}) {
    EXPECT_TRUE(named.contains(reason)) << reason;
  }
}

// A document whose "ymd" lists several days of the window is set by each of them and
// counted once.
TEST_F(EvidenceTest, DocumentOfSeveralDaysCountsOnce) {
  push_->Insert("push", kDefaultTarget.collection,
                {{{"ymd", Value(pushstats::common::List{Value("2025-03-11"), Value("2025-03-12")})},
                  {"Ztn_Phone", Value(99)}, {"Ztt_Phone", Value(99)}}});
  const JobRun run = RunJob(Settings(), {"--from", "2025-03-11", "--to", "2025-03-12"});
  EXPECT_EQ(run.exit, 0) << run.output;
  EXPECT_TRUE(Has(run, "documents updated: 3 on 2 days")) << run.output;
}

}  // namespace
