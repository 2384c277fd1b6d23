#include "stats_job/run.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <numeric>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pushstats/common/log.h"
#include "pushstats/common/scope_exit.h"
#include "pushstats/mongodb/client.h"
#include "pushstats/mongodb/mongodb.h"
#include "pushstats/mongodb/session.h"
#include "stats_job/passes.h"
#include "stats_job/std_streams.h"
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

Usage: stats_job [--dry-run] [--allow-empty] [--help] [--version]
  --dry-run      do the whole run but write nothing; log what would be written
  --allow-empty  write the counts even when the push log has no record in the window or no
                 user has a phone (every count 0); without it such a run writes nothing
  --help         print this text
  --version      print the version

{settings}
Exit status:
  0    every day was written (a day without a statistics document has nothing to set; the
       log names it)
  1    the run failed: a store could not be set up, reached or read, lacks the push log or
       the users, holds no statistics document for the window, or an input has nothing in
       the window (nothing written); or some days were not written (the log names them; a
       rerun sets them)
  2    usage or settings error, or a zone that is not UTC+8 (nothing read or written)
  129  stopped by SIGHUP, 130 by SIGINT, 143 by SIGTERM: nothing is written during the
       checks and reads; during the write-back the update in flight is waited for up to
       {grace} s and the log names the days not written. A store that does not answer ends
       the run {grace} s after the signal; a second signal ends it at once
)",
      fmt::arg("version", kVersion), fmt::arg("first", DateText(kWindowFirst)),
      fmt::arg("last", DateText(kWindowLast)), fmt::arg("kinds", kinds), fmt::arg("fields", fields),
      fmt::arg("pushDb", kPushDb), fmt::arg("stats", kStatistics), fmt::arg("log", kPushLog),
      fmt::arg("from", kCreateTimeFrom), fmt::arg("to", kCreateTimeTo), fmt::arg("app", kAppId),
      fmt::arg("mainDb", kMainDb), fmt::arg("users", kUsers), fmt::arg("settings", SettingsHelp()),
      fmt::arg("grace", std::chrono::duration<double>(kStopGrace).count()));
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

// Logs the closing line of a run that ends here and returns its status. The line is left out
// when the stop-signal watcher is already ending the process with its own last words.
int Close(int status, const std::string& line) {
  if (BeginEnding()) Log(line);
  return status;
}

// The last words of a run stopped by a signal in step, whose store call has not returned.
void LastWordsDuring(std::string step, std::string_view written) {
  SetLastWords([step = std::move(step), written](int signal) {
    Log(fmt::format("job stopped by {} during {}; {}", SignalName(signal), step, written));
  });
}

// The input collections: the push log in the push store, the users in the main store.
Status CheckInputsExist(mongodb::MongodbSim& push, mongodb::MongodbSim& main) {
  const struct {
    const char* name;
    mongodb::MongodbSim* store;
    std::string_view db, coll;
  } inputs[] = {{"push", &push, kPushDb, kPushLog}, {"main", &main, kMainDb, kUsers}};
  for (const auto& input : inputs) {
    mongodb::MgoSess sess = input.store->GetMgoConn();
    const ScopeExit release([&] { input.store->DestoryMongoConn(sess); });
    std::string error;
    const std::optional<bool> exists =
        sess.DB(std::string(input.db)).C(std::string(input.coll)).CollectionExists(&error);
    if (!exists) {
      return Status::Error(fmt::format("the collections of {} in the {} store at {} could not be listed: {}",
                                       input.db, input.name, input.store->Describe(), error));
    }
    if (!*exists) {
      return Status::Error(fmt::format("the {} store at {} has no collection {}.{} (wrong store or database?)",
                                       input.name, input.store->Describe(), input.db, input.coll));
    }
  }
  return Status::Ok();
}

// The days of the table without a statistics document.
std::vector<std::string> DaysWithout(const DayTable& table, const DocumentsPerDay& documents) {
  std::vector<std::string> days;
  for (const auto& entry : table) {
    if (!documents.contains(entry.day.key)) days.push_back(entry.day.key);
  }
  return days;
}

// A line for each input that has nothing in the window, saying where it was looked for.
std::vector<std::string> EmptyInputs(const mongodb::MongodbSim& pushStore, const mongodb::MongodbSim& mainStore,
                                     const PassStats& push, const PassStats& users, std::size_t withPhone) {
  std::vector<std::string> lines;
  if (push.read - push.skipped == 0) {
    lines.push_back(fmt::format("empty input: no record of {}.{} in the push store at {} has a create_time from {} "
                                "to before {} ({} records read, {} of them skipped)",
                                kPushDb, kPushLog, pushStore.Describe(), kCreateTimeFrom, kCreateTimeTo, push.read,
                                push.skipped));
  }
  if (withPhone == 0) {
    lines.push_back(fmt::format("empty input: no user of application {} in {}.{} in the main store at {} has a "
                                "phone ({} users read)",
                                kAppId, kMainDb, kUsers, mainStore.Describe(), users.read));
  }
  return lines;
}

// The days a statistics document counts for: those its update filter ("ymd" equal to the
// day) matches. That is its "ymd" when it is a day of the table, and, when "ymd" is a list,
// every day of the table in it: the store matches a list by its elements.
std::vector<std::string> DaysOf(const pushstats::common::Value& ymd, const DayTable& table) {
  std::vector<std::string> days;
  if (const std::string* day = ymd.get<std::string>()) {
    if (table.contains(*day)) days.push_back(*day);
  } else if (const pushstats::common::List* list = ymd.get<pushstats::common::List>()) {
    for (const pushstats::common::Value& element : *list) {
      const std::string* text = element.get<std::string>();
      if (text && table.contains(*text) && std::find(days.begin(), days.end(), *text) == days.end()) {
        days.push_back(*text);
      }
    }
  }
  return days;
}

// Before the long passes: both stores answer (authentication included), hold the input
// collections, and the push store holds statistics documents for the window. Fills
// `documents` with their days and counts, and names the days that have several.
Status Preflight(mongodb::MongodbSim& push, mongodb::MongodbSim& main, mongodb::MgoSess& sess,
                 const DayTable& table, DocumentsPerDay& documents) {
  for (const auto& [name, store] : {std::pair<const char*, mongodb::MongodbSim*>{"push", &push}, {"main", &main}}) {
    Log(fmt::format("contacting the {} store at {}", name, store->Describe()));
    std::string error;
    if (!store->Ping(&error)) {
      return Status::Error(fmt::format("the {} store at {} did not answer: {}", name, store->Describe(), error));
    }
    if (StopSignal() != 0) return Status::Error(fmt::format("stopped by {}", SignalName(StopSignal())));
  }
  if (Status s = CheckInputsExist(push, main); !s.ok()) return s;
  mongodb::MgoIter it = StatisticsQuery(sess, table).Iter();
  pushstats::common::DocMap doc;
  std::map<std::string, int> inLists;  // day to the documents matched by a list in "ymd"
  while (it.Next(doc)) {
    const pushstats::common::Value& ymd = doc["ymd"];
    for (const std::string& day : DaysOf(ymd, table)) {
      ++documents[day];
      if (ymd.get<pushstats::common::List>()) ++inLists[day];
    }
  }
  if (it.Failed()) return Status::Error(fmt::format("the statistics documents could not be read: {}", it.Err()));
  if (StopSignal() != 0) return Status::Error(fmt::format("stopped by {}", SignalName(StopSignal())));
  if (documents.empty()) {
    return Status::Error(fmt::format(
        "no statistics document for any day from {} to {} in {}.{} at {} (wrong store or collection?)",
        table.front().day.key, table.back().day.key, kPushDb, kStatistics, push.Describe()));
  }
  const std::vector<std::string> missing = DaysWithout(table, documents);
  std::vector<std::string> several, listed;
  for (const auto& [day, count] : documents) {
    if (count > 1) several.push_back(fmt::format("{} ({})", day, count));
  }
  for (const auto& [day, count] : inLists) listed.push_back(fmt::format("{} ({})", day, count));
  Log(fmt::format("statistics documents found for {} of {} days", table.size() - missing.size(), table.size()));
  if (!missing.empty()) Log(fmt::format("days without a statistics document: {}", fmt::join(missing, " ")));
  if (!several.empty()) {
    Log(fmt::format("days with several statistics documents, every one of which is set: {}", fmt::join(several, " ")));
  }
  if (!listed.empty()) {
    Log(fmt::format("statistics documents whose ymd is a list, set by each day of the list: {}",
                    fmt::join(listed, " ")));
  }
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
  Log(fmt::format("documents updated: {} on {} days, days without a statistics document: {}, days failed: {}, "
                  "days not sent: {}, push records skipped: {}",
                  report.documents, report.updated.size(), report.withoutDocument.size(), report.failed.size(),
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
    return Close(kExitFailed, fmt::format("job stopped: the {} store could not be set up; nothing was read or written",
                                          !mgo.C ? "push" : "main"));
  }

  mongodb::MgoSess sess = mgo.GetMgoConn();
  const ScopeExit releasePush([&] { mgo.DestoryMongoConn(sess); });

  DocumentsPerDay documents;
  LastWordsDuring("the checks", "nothing was read or written");
  if (Status s = Preflight(mgo, mgoMain, sess, table, documents); !s.ok()) {
    return Close(StoppedOrFailed(), fmt::format("job stopped: {}; nothing was read or written", s.message()));
  }

  const DayIndex dayIndex(table);
  PassStats push;
  LastWordsDuring("the push-log read", "nothing was written");
  {
    mongodb::MgoSess& query = PushLogQuery(sess);
    Progress progress(kPushLog, query.EstimatedCount());
    mongodb::MgoIter it = query.Iter();
    if (Status s = TallyPushLog(it, dayIndex, progress, push); !s.ok()) {
      return Close(StoppedOrFailed(), fmt::format("job stopped: the push-log read ended after {} records ({}); "
                                                  "nothing was written", push.read, s.message()));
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
  LastWordsDuring("the user read", "nothing was written");
  {
    mongodb::MgoSess& query = UserQuery(sessMain);
    Progress progress(kUsers, query.EstimatedCount());
    mongodb::MgoIter it = query.Iter();
    if (Status s = ReadPhoneBindings(it, dayIndex, progress, hasPhone, users); !s.ok()) {
      return Close(StoppedOrFailed(), fmt::format("job stopped: the user read ended after {} records ({}); "
                                                  "nothing was written", users.read, s.message()));
    }
  }
  Log("user end...");

  // An input with nothing in the window makes every count 0, and zeros written over good
  // counts are lost data: such a run writes only when told that the window really is empty.
  if (const std::vector<std::string> empty = EmptyInputs(mgo, mgoMain, push, users, hasPhone.Size()); !empty.empty()) {
    for (const std::string& line : empty) Log(line);
    if (!options.allowEmpty) {
      return Close(kExitFailed, "job stopped: an input is empty, so every count would be 0; nothing was written "
                                "(--allow-empty writes the zeros)");
    }
    Log("--allow-empty: the counts are written all the same");
  }

  if (StopSignal() != 0) {
    return Close(StoppedOrFailed(), fmt::format("job stopped by {} before the write-back; nothing was written",
                                                SignalName(StopSignal())));
  }
  Join(table, hasPhone);
  WriteBackLedger ledger;
  if (options.dryRun) {
    LogPlannedWrites(table, documents);
  } else {
    SetLastWords([&](int signal) {
      WriteBackReport report = ledger.Copy();
      if (!report.inFlight.empty()) {
        Log(fmt::format("the update of {} had no answer yet; it may or may not have been applied", report.inFlight));
      }
      // The day in flight and every day after it count as not written.
      std::unordered_set<std::string> done(report.updated.begin(), report.updated.end());
      done.insert(report.withoutDocument.begin(), report.withoutDocument.end());
      done.insert(report.failed.begin(), report.failed.end());
      done.insert(report.notSent.begin(), report.notSent.end());
      for (const auto& entry : table) {
        if (!done.contains(entry.day.key)) report.notSent.push_back(entry.day.key);
      }
      report.stopSignal = signal;
      Report(report, push);
    });
    WriteBack(mgo, table, documents, ledger);
  }
  if (!BeginEnding()) return 128 + StopSignal();
  Log("subrecommend_log end...");
  LogSummary(table, push, users, hasPhone.Size());
  if (options.dryRun) {
    const int withDocument = static_cast<int>(documents.size());
    const int total = std::accumulate(documents.begin(), documents.end(), 0,
                                      [](int sum, const auto& day) { return sum + day.second; });
    const std::vector<std::string> missing = DaysWithout(table, documents);
    Log(fmt::format("dry run: {} documents on {} days would be updated, days without a statistics document: {}; "
                    "nothing was written", total, withDocument, missing.size()));
    if (!missing.empty()) Log(fmt::format("days without a statistics document: {}", fmt::join(missing, " ")));
    return kExitOk;
  }
  return Report(ledger.Copy(), push);
}

int Main(int argc, char** argv, DayTable& table) {
  SecureStandardStreams();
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
    if (arg == "--allow-empty") {
      options.allowEmpty = true;
      continue;
    }
    std::cerr << "stats_job: unknown option " << arg << "; try --help\n";
    return kExitUsage;
  }
  // Before the store driver starts its threads, which must not receive the stop signals.
  const StopWatcher stopWatcher;

  if (Status s = table.Build(kWindowFirst, kWindowLast); !s.ok()) {
    Log(fmt::format("job stopped: {}", s.message()));
    return kExitUsage;
  }
  Log(TableLine(table));

  if (const auto mismatch = FirstDayOffOffset(table, kFilterUtcOffset)) {
    const ZoneOrigin zone = ZoneOriginOf(std::getenv("TZ"), std::getenv("TZDIR"));
    if (!zone.notLoaded.empty()) {
      Log(fmt::format("job stopped: the local time zone ({}) could not be loaded ({}), so the C library used "
                      "UTC{}; the days are local days at UTC+8. Install the zone files (Debian: tzdata) or set "
                      "TZDIR to their folder; nothing was read or written",
                      zone.setting, zone.notLoaded, OffsetText(mismatch->offset)));
    } else {
      Log(fmt::format("job stopped: the local time zone ({}) is UTC{} on {}, not UTC+08:00; the push-log bounds "
                      "are UTC+8 midnights and the days local days, so the counts would be wrong. Run with "
                      "TZ=Asia/Shanghai (or another zone at UTC+8); nothing was read or written",
                      zone.setting, OffsetText(mismatch->offset), mismatch->day));
    }
    return kExitUsage;
  }

  Settings settings;
  if (Status s = LoadSettings([](const char* name) { return std::getenv(name); }, settings); !s.ok()) {
    Log(s.message());
    return kExitUsage;
  }
  mongodb::InstallDriverLog();
  return Run(table, settings, options);
}

}  // namespace stats
