#include "stats_job/run.h"

#include <algorithm>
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

std::string Help(const CommandLine& line) {
  const RunOptions& options = line.run;
  const CreateTimeBounds bounds = WindowBounds(options.window);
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

Usage: {usage}
{options}
{settings}
Exit status:
  0    every day was written (a day without a statistics document has nothing to set; the
       log names it)
  1    the run failed: a store could not be set up, reached or read, or holds no statistics
       document for the window (nothing written); or some days were not written (the log
       names them; a rerun sets them)
  2    usage or settings error (an unknown option, a malformed date, a window that ends
       before it starts or holds more than {maxDays} days, a collection name MongoDB
       refuses, a report that cannot be written), or a zone that is not UTC+8 (nothing
       read or written)
  130  stopped by SIGINT, 143 by SIGTERM (nothing written during the reads; during the
       write-back the update in flight finishes and the log names the days not written)
)",
      fmt::arg("version", kVersion), fmt::arg("first", DateText(options.window.first)),
      fmt::arg("last", DateText(options.window.last)), fmt::arg("kinds", kinds), fmt::arg("fields", fields),
      fmt::arg("pushDb", kPushDb), fmt::arg("stats", options.statsCollection), fmt::arg("log", kPushLog),
      fmt::arg("from", bounds.from), fmt::arg("to", bounds.to), fmt::arg("app", kAppId),
      fmt::arg("mainDb", kMainDb), fmt::arg("users", kUsers), fmt::arg("usage", UsageLine()),
      fmt::arg("options", OptionsHelp(line)), fmt::arg("settings", SettingsHelp()),
      fmt::arg("maxDays", kMaxWindowDays));
}

// "2025-02-17 to 2025-04-03 (46 days)".
std::string WindowText(const Window& window) {
  return fmt::format("{} to {} ({} day{})", DateText(window.first), DateText(window.last), window.Days(),
                     window.Days() == 1 ? "" : "s");
}

// The window in use, after the table line; and a window that is not over yet.
void LogWindow(const RunOptions& options) {
  const Window& window = options.window;
  const CreateTimeBounds bounds = WindowBounds(window);
  Log(fmt::format("window {}: push-log create_time from {} to before {}; statistics in {}.{}", WindowText(window),
                  bounds.from, bounds.to, kPushDb, options.statsCollection));
  const std::int64_t ahead = DaysFromCivil(window.last) - DaysFromCivil(options.today);
  if (ahead > 0) {
    const bool holdsToday = DaysFromCivil(window.first) <= DaysFromCivil(options.today);
    Log(fmt::format("the window reaches past today ({} at UTC+8): {} of its days have no pushes yet{}; a run once "
                    "they are over sets their counts",
                    DateText(options.today), std::min(ahead, window.Days()),
                    holdsToday ? " and today's are not all in" : ""));
  } else if (ahead == 0) {
    Log(fmt::format("the window ends today ({} at UTC+8): today's pushes are not all in yet; a run once it is over "
                    "sets its counts", DateText(options.today)));
  }
}

void Configure(mongodb::MongodbSim& store, const StoreSettings& settings, std::string_view db) {
  store.MongodbAddr = settings.members;
  store.Uri = settings.uri;
  store.UserName = settings.user;
  store.Password = settings.password;
  store.Size = kPoolSize;
  store.DbName = std::string(db);
}

// Logs "job stopped: <why>" and ends the run: as stopped when a stop signal came, else with
// the step's own failure.
int StopEarly(RunReport& report, Ending failure, const std::string& why) {
  Log(fmt::format("job stopped: {}", why));
  if (const int signal = StopSignal(); signal != 0) return report.End(Ending::kStopped, why, signal);
  return report.End(failure, why);
}

// Before the long passes: both stores answer (authentication included) and the push
// store holds statistics documents for the window. Fills `withDocument` with their days.
Status Preflight(mongodb::MongodbSim& push, mongodb::MongodbSim& main, mongodb::MgoSess& sess,
                 const DayTable& table, std::string_view collection,
                 std::unordered_set<std::string>& withDocument) {
  for (const auto& [name, store] : {std::pair<const char*, mongodb::MongodbSim*>{"push", &push}, {"main", &main}}) {
    Log(fmt::format("contacting the {} store at {}", name, store->Describe()));
    std::string error;
    if (!store->Ping(&error)) {
      return Status::Error(fmt::format("the {} store at {} did not answer: {}", name, store->Describe(), error));
    }
    if (StopSignal() != 0) return Status::Error(fmt::format("stopped by {}", SignalName(StopSignal())));
  }
  mongodb::MgoIter it = StatisticsQuery(sess, table, collection).Iter();
  pushstats::common::DocMap doc;
  while (it.Next(doc)) {
    if (const std::string* ymd = doc["ymd"].get<std::string>()) withDocument.insert(*ymd);
  }
  if (it.Failed()) return Status::Error(fmt::format("the statistics documents could not be read: {}", it.Err()));
  if (withDocument.empty()) {
    return Status::Error(fmt::format(
        "no statistics document for any day from {} to {} in {}.{} at {} (wrong store or collection?)",
        table.front().day.key, table.back().day.key, kPushDb, collection, push.Describe()));
  }
  std::vector<std::string> missing;
  for (const auto& entry : table) {
    if (!withDocument.contains(entry.day.key)) missing.push_back(entry.day.key);
  }
  Log(fmt::format("statistics documents found for {} of {} days", table.size() - missing.size(), table.size()));
  if (!missing.empty()) Log(fmt::format("days without a statistics document: {}", fmt::join(missing, " ")));
  return Status::Ok();
}

void LogSummary(const DayTable& table, const RunOptions& options, const PassStats& push, const PassStats& users,
                std::size_t withPhone) {
  Log(fmt::format("summary: window {}, statistics in {}.{}", WindowText(options.window), kPushDb,
                  options.statsCollection));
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
      const KindCounts counts = CountsOf(tally);
      line += fmt::format(" {:8} {:11} {:9}", counts.pushCount, counts.noPhoneUsers, counts.phone);
    }
    Log(line);
  }
  Log(fmt::format("summary: {} push records read, {} users with a phone of {} users read", push.read,
                  withPhone, users.read));
}

// The closing lines of a write-back, and the run's end.
int CloseWriteBack(const WriteBackReport& writeBack, const PassStats& push, RunReport& report) {
  Log(fmt::format("documents updated: {}, days without a statistics document: {}, days failed: {}, "
                  "days not sent: {}, push records skipped: {}",
                  writeBack.updated.size(), writeBack.withoutDocument.size(), writeBack.failed.size(),
                  writeBack.notSent.size(), push.skipped));
  if (!writeBack.withoutDocument.empty()) {
    Log(fmt::format("days without a statistics document: {}", fmt::join(writeBack.withoutDocument, " ")));
  }
  if (!writeBack.failed.empty()) Log(fmt::format("days failed: {}", fmt::join(writeBack.failed, " ")));
  if (!writeBack.notSent.empty()) Log(fmt::format("days not sent: {}", fmt::join(writeBack.notSent, " ")));
  if (writeBack.stopSignal != 0) {
    const std::string why = fmt::format("stopped by {} during the write-back: {} days written, {} not; a rerun sets them",
                                        SignalName(writeBack.stopSignal),
                                        writeBack.updated.size() + writeBack.withoutDocument.size(),
                                        writeBack.failed.size() + writeBack.notSent.size());
    Log(fmt::format("job {}", why));
    return report.End(Ending::kStopped, why, writeBack.stopSignal);
  }
  if (!writeBack.storeLost.empty()) {
    const std::string why = fmt::format("the push store is gone ({}); the days above were not written; a rerun "
                                        "sets them", writeBack.storeLost);
    Log(fmt::format("job stopped: {}", why));
    return report.End(Ending::kWriteFailed, why);
  }
  if (!writeBack.complete()) {
    const std::string why = fmt::format("{} days were not written; a rerun sets them",
                                        writeBack.failed.size() + writeBack.notSent.size());
    Log(fmt::format("job failed: {}", why));
    return report.End(Ending::kWriteFailed, why);
  }
  return report.End(Ending::kCompleted,
                    fmt::format("documents updated: {}, days without a statistics document: {}",
                                writeBack.updated.size(), writeBack.withoutDocument.size()));
}

}  // namespace

int Run(DayTable& table, const Settings& settings, const RunOptions& options, RunReport& report) {
  mongodb::MongodbSim mgo;
  Configure(mgo, settings.push, kPushDb);
  mgo.InitPool();
  mongodb::MongodbSim mgoMain;
  Configure(mgoMain, settings.main, kMainDb);
  mgoMain.InitPool();
  report.SetStores(mgo.Describe(), mgoMain.Describe());
  if (!mgo.C || !mgoMain.C) {
    const std::string why = fmt::format("the {} store could not be set up; nothing was read or written",
                                        !mgo.C ? "push" : "main");
    Log(fmt::format("job stopped: {}", why));
    return report.End(Ending::kStoreSetupFailed, why);
  }

  mongodb::MgoSess sess = mgo.GetMgoConn();
  const ScopeExit releasePush([&] { mgo.DestoryMongoConn(sess); });

  report.Enter(Step::kChecks);
  std::unordered_set<std::string> withDocument;
  if (Status s = Preflight(mgo, mgoMain, sess, table, options.statsCollection, withDocument); !s.ok()) {
    return StopEarly(report, Ending::kCheckFailed, fmt::format("{}; nothing was read or written", s.message()));
  }

  const DayIndex dayIndex(table);
  report.Enter(Step::kPushLogRead);
  PassStats push;
  {
    mongodb::MgoSess& query = PushLogQuery(sess, WindowBounds(options.window));
    Progress progress(kPushLog, query.EstimatedCount());
    mongodb::MgoIter it = query.Iter();
    const Status s = TallyPushLog(it, dayIndex, progress, push);
    report.PassEnded(Pass::kPushLogRead, push, s.ok());
    if (!s.ok()) {
      return StopEarly(report, Ending::kReadFailed,
                       fmt::format("the push-log read ended after {} records ({}); nothing was written", push.read,
                                   s.message()));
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
  report.Enter(Step::kUserRead);
  PhoneBindings hasPhone;
  PassStats users;
  {
    mongodb::MgoSess& query = UserQuery(sessMain);
    Progress progress(kUsers, query.EstimatedCount());
    mongodb::MgoIter it = query.Iter();
    const Status s = ReadPhoneBindings(it, dayIndex, progress, hasPhone, users);
    report.PassEnded(Pass::kUserRead, users, s.ok(), static_cast<std::int64_t>(hasPhone.Size()));
    if (!s.ok()) {
      return StopEarly(report, Ending::kReadFailed,
                       fmt::format("the user read ended after {} records ({}); nothing was written", users.read,
                                   s.message()));
    }
  }
  Log("user end...");

  Join(table, hasPhone);
  report.SetCounts(table);
  report.Enter(Step::kWriteBack);
  WriteBackReport writeBack;
  if (options.dryRun) {
    LogPlannedWrites(table);
  } else if (const int signal = StopSignal(); signal != 0) {
    const std::string why = fmt::format("stopped by {} before the write-back; nothing was written", SignalName(signal));
    Log(fmt::format("job {}", why));
    return report.End(Ending::kStopped, why, signal);
  } else {
    writeBack = WriteBack(mgo, table, options.statsCollection,
                          [&report](const WriteBackReport& sofar) { report.SetWriteBack(sofar); });
  }
  Log("subrecommend_log end...");
  LogSummary(table, options, push, users, hasPhone.Size());
  if (options.dryRun) {
    const std::string why = fmt::format("dry run: {} days would be written; nothing was written", table.size());
    Log(why);
    return report.End(Ending::kCompleted, why);
  }
  return CloseWriteBack(writeBack, push, report);
}

int Main(int argc, char** argv, DayTable& table) {
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  CommandLine line;
  const Status parsed = ParseCommandLine(args, std::time(nullptr), line);
  // A report is written from here on, as soon as its path is known: also for a usage error.
  RunReport report(line.run.reportPath);
  if (!parsed.ok()) {
    std::cerr << "stats_job: " << parsed.message() << "; try --help\n";
    return report.End(Ending::kUsageError, parsed.message());
  }
  if (line.action == Action::kHelp) {
    std::cout << Help(line);
    return kExitOk;
  }
  if (line.action == Action::kVersion) {
    std::cout << "stats_job " << kVersion << "\n";
    return kExitOk;
  }
  report.SetCommandLine(line);
  // The report exists from the start: one that cannot be written stops the run before
  // anything else, and a run that dies leaves one that says "running", not an older run's.
  if (Status s = report.Write(); !s.ok()) {
    std::cerr << "stats_job: --report " << s.message() << "\n";
    return kExitUsage;
  }
  const RunOptions& options = line.run;

  if (Status s = table.Build(options.window); !s.ok()) {
    Log(fmt::format("job stopped: {}", s.message()));
    return report.End(Ending::kUsageError, s.message());
  }
  Log(TableLine(table));

  if (const auto mismatch = FirstDayOffOffset(table, kFilterUtcOffset)) {
    const std::string why = fmt::format(
        "the local time zone is UTC{} on {}, not UTC+08:00; the push-log bounds are UTC+8 midnights and the "
        "days local days, so the counts would be wrong. Run with TZ=Asia/Shanghai (or another zone at UTC+8); "
        "nothing was read or written",
        OffsetText(mismatch->offset), mismatch->day);
    Log(fmt::format("job stopped: {}", why));
    return report.End(Ending::kWrongZone, why);
  }
  LogWindow(options);

  Settings settings;
  if (Status s = LoadSettings([](const char* name) { return std::getenv(name); }, settings); !s.ok()) {
    Log(s.message());
    return report.End(Ending::kSettingsError, s.message());
  }
  mongodb::InstallDriverLog();
  InstallStopSignals();
  return Run(table, settings, options, report);
}

}  // namespace stats
