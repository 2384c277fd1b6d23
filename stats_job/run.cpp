#include "stats_job/run.h"

#include <cstdlib>
#include <iostream>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pushstats/common/log.h"
#include "pushstats/common/scope_exit.h"
#include "pushstats/mongodb/client.h"
#include "pushstats/mongodb/mongodb.h"
#include "pushstats/mongodb/session.h"
#include "stats_job/passes.h"
#include "stats_job/stop_signal.h"
#include "stats_job/version.h"
#include "stats_job/write_back.h"

namespace stats {

namespace mongodb = pushstats::mongodb;
using pushstats::common::Log;
using pushstats::common::ScopeExit;

namespace {

std::string DateText(CalendarDate d) { return fmt::format("{}-{:02}-{:02}", d.year, d.month, d.day); }

std::string Help() {
  std::string kinds, fields;
  for (const PushKind kind : kPushKinds) {
    const PushKindNames& names = NamesOf(kind);
    kinds += fmt::format("  {}  {}\n", names.prefix, names.meaning);
    fields += fmt::format("{}\"{}\"", fields.empty() ? "" : ", ", names.phoneField);
  }
  return fmt::format(
      R"(stats_job {version}
Counts, for every local day from {first} to {last} and for each push kind
{kinds}the users pushed without a phone who bound a phone that same day, and writes the
counts ({fields}) into that day's document of {pushDb}.{stats}
(found by "ymd"). It reads the push log {pushDb}.{log} (create_time from {from}
to before {to}: the window's UTC+8 midnights) and the users of application {app} in
{mainDb}.{users}. Days are local days, so the process's zone must be UTC+8 throughout the
window (TZ=Asia/Shanghai); in any other zone the job stops before reading anything.

Usage: stats_job [--dry-run] [--help] [--version]
  --dry-run   do the whole run but write nothing; log what would be written
  --help      print this text
  --version   print the version

{settings}
Exit status:
  0    every day was written (a day without a statistics document has nothing to set; the
       log names it)
  1    the run failed: a store could not be set up, reached or read, or holds no statistics
       document for the window (nothing written); or some days were not written (the log
       names them; a rerun sets them)
  2    usage or settings error, or a zone that is not UTC+8 (nothing read or written)
  130  stopped by SIGINT, 143 by SIGTERM (nothing written during the reads; during the
       write-back the update in flight finishes and the log names the days not written)
)",
      fmt::arg("version", kVersion), fmt::arg("first", DateText(kWindowFirst)),
      fmt::arg("last", DateText(kWindowLast)), fmt::arg("kinds", kinds), fmt::arg("fields", fields),
      fmt::arg("pushDb", kPushDb), fmt::arg("stats", kStatistics), fmt::arg("log", kPushLog),
      fmt::arg("from", kCreateTimeFrom), fmt::arg("to", kCreateTimeTo), fmt::arg("app", kAppId),
      fmt::arg("mainDb", kMainDb), fmt::arg("users", kUsers), fmt::arg("settings", SettingsHelp()));
}

void Configure(mongodb::MongodbSim& store, const StoreSettings& settings, std::string_view db) {
  store.MongodbAddr = settings.members;
  store.Uri = settings.uri;
  store.UserName = settings.user;
  store.Password = settings.password;
  store.Size = kPoolSize;
  store.DbName = std::string(db);
}

// The exit status of a step that ended early: a stop signal's, or a failure's.
int StoppedOrFailed() { return StopSignal() != 0 ? 128 + StopSignal() : kExitFailed; }

// Before the long passes: both stores answer (authentication included) and the push
// store holds statistics documents for the window. Fills `withDocument` with their days.
Status Preflight(mongodb::MongodbSim& push, mongodb::MongodbSim& main, mongodb::MgoSess& sess,
                 const DayTable& table, std::unordered_set<std::string>& withDocument) {
  for (const auto& [name, store] : {std::pair<const char*, mongodb::MongodbSim*>{"push", &push}, {"main", &main}}) {
    Log(fmt::format("contacting the {} store at {}", name, store->Describe()));
    std::string error;
    if (!store->Ping(&error)) {
      return Status::Error(fmt::format("the {} store at {} did not answer: {}", name, store->Describe(), error));
    }
    if (StopSignal() != 0) return Status::Error(fmt::format("stopped by {}", SignalName(StopSignal())));
  }
  mongodb::MgoIter it = StatisticsQuery(sess, table).Iter();
  pushstats::common::DocMap doc;
  while (it.Next(doc)) {
    if (const std::string* ymd = doc["ymd"].get<std::string>()) withDocument.insert(*ymd);
  }
  if (it.Failed()) return Status::Error(fmt::format("the statistics documents could not be read: {}", it.Err()));
  if (withDocument.empty()) {
    return Status::Error(fmt::format(
        "no statistics document for any day from {} to {} in {}.{} at {} (wrong store or collection?)",
        table.front().day.key, table.back().day.key, kPushDb, kStatistics, push.Describe()));
  }
  std::vector<std::string> missing;
  for (const auto& entry : table) {
    if (!withDocument.contains(entry.day.key)) missing.push_back(entry.day.key);
  }
  Log(fmt::format("statistics documents found for {} of {} days", table.size() - missing.size(), table.size()));
  if (!missing.empty()) Log(fmt::format("days without a statistics document: {}", fmt::join(missing, " ")));
  return Status::Ok();
}

void LogSummary(const DayTable& table, const PassStats& push, const PassStats& users, std::size_t withPhone) {
  std::string header = "summary: ymd       ";
  for (const PushKind kind : kPushKinds) {
    const std::string_view p = NamesOf(kind).prefix;
    header += fmt::format(" {:>8} {:>11} {:>9}", fmt::format("{}_Push", p), fmt::format("{}_NoPhone", p),
                          NamesOf(kind).phoneField);
  }
  Log(header);
  for (const auto& [day, record] : table) {
    std::string line = fmt::format("summary: {}", day.key);
    for (const KindTally& tally : record->kinds) {
      line += fmt::format(" {:8} {:11} {:9}", tally.PushCount, tally.PushPerson.NoPhoneSize(), tally.Phone);
    }
    Log(line);
  }
  Log(fmt::format("summary: {} push records read, {} users with a phone of {} users read", push.read,
                  withPhone, users.read));
}

// The closing lines of a write-back and its exit status.
int Report(const WriteBackReport& report, const PassStats& push) {
  Log(fmt::format("documents updated: {}, days without a statistics document: {}, days failed: {}, "
                  "days not sent: {}, push records skipped: {}",
                  report.updated.size(), report.withoutDocument.size(), report.failed.size(),
                  report.notSent.size(), push.skipped));
  if (!report.withoutDocument.empty()) {
    Log(fmt::format("days without a statistics document: {}", fmt::join(report.withoutDocument, " ")));
  }
  if (!report.failed.empty()) Log(fmt::format("days failed: {}", fmt::join(report.failed, " ")));
  if (!report.notSent.empty()) Log(fmt::format("days not sent: {}", fmt::join(report.notSent, " ")));
  if (report.stopSignal != 0) {
    Log(fmt::format("job stopped by {} during the write-back: {} days written, {} not; a rerun sets them",
                    SignalName(report.stopSignal), report.updated.size() + report.withoutDocument.size(),
                    report.failed.size() + report.notSent.size()));
    return 128 + report.stopSignal;
  }
  if (!report.storeLost.empty()) {
    Log(fmt::format("job stopped: the push store is gone ({}); the days above were not written; a rerun "
                    "sets them", report.storeLost));
    return kExitFailed;
  }
  if (!report.complete()) {
    Log(fmt::format("job failed: {} days were not written; a rerun sets them",
                    report.failed.size() + report.notSent.size()));
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

int Run(DayTable& table, const Settings& settings, const RunOptions& options) {
  mongodb::MongodbSim mgo;
  Configure(mgo, settings.push, kPushDb);
  mgo.InitPool();
  mongodb::MongodbSim mgoMain;
  Configure(mgoMain, settings.main, kMainDb);
  mgoMain.InitPool();
  if (!mgo.C || !mgoMain.C) {
    Log(fmt::format("job stopped: the {} store could not be set up; nothing was read or written",
                    !mgo.C ? "push" : "main"));
    return kExitFailed;
  }

  mongodb::MgoSess sess = mgo.GetMgoConn();
  const ScopeExit releasePush([&] { mgo.DestoryMongoConn(sess); });

  std::unordered_set<std::string> withDocument;
  if (Status s = Preflight(mgo, mgoMain, sess, table, withDocument); !s.ok()) {
    Log(fmt::format("job stopped: {}; nothing was read or written", s.message()));
    return StoppedOrFailed();
  }

  const DayIndex dayIndex(table);
  PassStats push;
  {
    mongodb::MgoSess& query = PushLogQuery(sess);
    Progress progress(kPushLog, query.EstimatedCount());
    mongodb::MgoIter it = query.Iter();
    if (Status s = TallyPushLog(it, dayIndex, progress, push); !s.ok()) {
      Log(fmt::format("job stopped: the push-log read ended after {} records ({}); nothing was written",
                      push.read, s.message()));
      return StoppedOrFailed();
    }
  }
  Log("subrecommend_log end...");
  if (push.skipped > 0) {
    Log(fmt::format("{} push records skipped: their create_time, read as a number, is no time of the "
                    "window (the store's filter matched them otherwise, e.g. an element of a list)",
                    push.skipped));
  }

  mongodb::MgoSess sessMain = mgoMain.GetMgoConn();
  const ScopeExit releaseMain([&] { mgoMain.DestoryMongoConn(sessMain); });
  PhoneBindings hasPhone;
  PassStats users;
  {
    mongodb::MgoSess& query = UserQuery(sessMain);
    Progress progress(kUsers, query.EstimatedCount());
    mongodb::MgoIter it = query.Iter();
    if (Status s = ReadPhoneBindings(it, dayIndex, progress, hasPhone, users); !s.ok()) {
      Log(fmt::format("job stopped: the user read ended after {} records ({}); nothing was written",
                      users.read, s.message()));
      return StoppedOrFailed();
    }
  }
  Log("user end...");

  Join(table, hasPhone);
  WriteBackReport report;
  if (options.dryRun) {
    LogPlannedWrites(table);
  } else if (StopSignal() != 0) {
    Log(fmt::format("job stopped by {} before the write-back; nothing was written", SignalName(StopSignal())));
    return StoppedOrFailed();
  } else {
    report = WriteBack(mgo, table);
  }
  Log("subrecommend_log end...");
  LogSummary(table, push, users, hasPhone.Size());
  if (options.dryRun) {
    Log(fmt::format("dry run: {} days would be written; nothing was written", table.size()));
    return kExitOk;
  }
  return Report(report, push);
}

int Main(int argc, char** argv, DayTable& table) {
  RunOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << Help();
      return kExitOk;
    }
    if (arg == "--version") {
      std::cout << "stats_job " << kVersion << "\n";
      return kExitOk;
    }
    if (arg == "--dry-run") {
      options.dryRun = true;
      continue;
    }
    std::cerr << "stats_job: unknown option " << arg << "; try --help\n";
    return kExitUsage;
  }

  if (Status s = table.Build(kWindowFirst, kWindowLast); !s.ok()) {
    Log(fmt::format("job stopped: {}", s.message()));
    return kExitUsage;
  }
  Log(TableLine(table));

  if (const auto mismatch = FirstDayOffOffset(table, kFilterUtcOffset)) {
    Log(fmt::format("job stopped: the local time zone is UTC{} on {}, not UTC+08:00; the push-log bounds are "
                    "UTC+8 midnights and the days local days, so the counts would be wrong. Run with "
                    "TZ=Asia/Shanghai (or another zone at UTC+8); nothing was read or written",
                    OffsetText(mismatch->offset), mismatch->day));
    return kExitUsage;
  }

  Settings settings;
  if (Status s = LoadSettings([](const char* name) { return std::getenv(name); }, settings); !s.ok()) {
    Log(s.message());
    return kExitUsage;
  }
  mongodb::InstallDriverLog();
  InstallStopSignals();
  return Run(table, settings, options);
}

}  // namespace stats
