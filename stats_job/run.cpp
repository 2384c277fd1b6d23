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
#include "stats_job/daily_figures.h"
#include "stats_job/grouped_read.h"
#include "stats_job/bindings.h"
#include "stats_job/collections.h"
#include "stats_job/join.h"
#include "stats_job/queries.h"
#include "stats_job/tally.h"
#include "stats_job/std_streams.h"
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
    for (const FigureRow& figure : kFigures) {
      if (figure.written) fields += fmt::format("{}\"{}\"", fields.empty() ? "" : ", ", FigureName(kind, figure));
    }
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
  1    the run failed: a store could not be set up, reached or read, lacks the push log or
       the users, holds no statistics document for the window, or an input has nothing in
       the window (nothing written); or some days were not written (the log names them; a
       rerun sets them)
  2    usage or settings error (an unknown option, a malformed date, a window that ends
       before it starts or holds more than {maxDays} days, a collection name MongoDB
       refuses, a report that cannot be written), or a zone that is not UTC+8 (nothing
       read or written)
  129  stopped by SIGHUP, 130 by SIGINT, 143 by SIGTERM: nothing is written during the
       checks and reads; during the write-back the update in flight is waited for up to
       {grace} s and the log names the days not written. A store that does not answer ends
       the run {grace} s after the signal; a second signal ends it at once
)",
      fmt::arg("version", kVersion), fmt::arg("first", DateText(options.window.first)),
      fmt::arg("last", DateText(options.window.last)), fmt::arg("kinds", kinds), fmt::arg("fields", fields),
      fmt::arg("pushDb", kPushDb), fmt::arg("stats", options.statsCollection), fmt::arg("log", kPushLog),
      fmt::arg("from", bounds.from), fmt::arg("to", bounds.to), fmt::arg("app", kAppId),
      fmt::arg("mainDb", kMainDb), fmt::arg("users", kUsers), fmt::arg("usage", UsageLine()),
      fmt::arg("options", OptionsHelp(line)), fmt::arg("settings", SettingsHelp()),
      fmt::arg("maxDays", kMaxWindowDays), fmt::arg("grace", std::chrono::duration<double>(kStopGrace).count()));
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
  // By the clock: a replay of another night (--today) has all its pushes in.
  const CalendarDate today = options.clockDate;
  const std::int64_t ahead = DaysFromCivil(window.last) - DaysFromCivil(today);
  if (ahead > 0) {
    const bool holdsToday = DaysFromCivil(window.first) <= DaysFromCivil(today);
    Log(fmt::format("the window reaches past today ({} at UTC+8): {} of its days have no pushes yet{}; a run once "
                    "they are over sets their counts",
                    DateText(today), std::min(ahead, window.Days()), holdsToday ? " and today's are not all in" : ""));
  } else if (ahead == 0) {
    Log(fmt::format("the window ends today ({} at UTC+8): today's pushes are not all in yet; a run once it is over "
                    "sets its counts", DateText(today)));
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

// The run's closing lines are written: the status it ends with, also for the stop-signal
// watcher should the stores' connections then not close.
int Ended(int status) {
  EndingWritten(status);
  return status;
}

// Ends the run here with its closing line and the report's ending. Writes nothing when the
// stop-signal watcher has already begun ending the process with its own last words.
int Close(RunReport& report, const std::string& line, Ending ending, const std::string& why, int signal = 0) {
  if (!BeginEnding()) return 128 + StopSignal();
  Log(line);
  return Ended(report.End(ending, why, signal));
}

// Logs "job stopped: <why>" and ends the run: as stopped when a stop signal came, else with
// the step's own failure.
int StopEarly(RunReport& report, Ending failure, const std::string& why) {
  const std::string line = fmt::format("job stopped: {}", why);
  if (const int signal = StopSignal(); signal != 0) return Close(report, line, Ending::kStopped, why, signal);
  return Close(report, line, failure, why);
}

// The last words of a run stopped by a signal in step, whose store call has not returned.
void LastWordsDuring(RunReport& report, std::string step, std::string_view written) {
  SetLastWords([&report, step = std::move(step), written](int signal) {
    Log(fmt::format("job stopped by {} during {}; {}", SignalName(signal), step, written));
    report.ForceEnd(signal);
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
std::vector<std::string> DaysWithout(const DayTable& table, const StatisticsDocuments& documents) {
  std::vector<std::string> days;
  for (const auto& entry : table) {
    if (!documents.perDay.contains(entry.day.key)) days.push_back(entry.day.key);
  }
  return days;
}

// A line for each input that has nothing in the window, saying where it was looked for:
// no push record counted, none under a text userid, no user with a phone, no user with a
// phone and a readable binding time.
std::vector<std::string> EmptyInputs(const mongodb::MongodbSim& pushStore, const mongodb::MongodbSim& mainStore,
                                     const DayTable& table, const Window& window, const PassStats& push,
                                     const PassStats& users, std::size_t withPhone) {
  std::vector<std::string> lines;
  const std::string pushLog = fmt::format("{}.{} in the push store at {}", kPushDb, kPushLog, pushStore.Describe());
  const std::string userColl =
      fmt::format("{}.{} in the main store at {}", kMainDb, kUsers, mainStore.Describe());
  const std::int64_t evidence = std::accumulate(table.begin(), table.end(), std::int64_t{0},
                                                [](std::int64_t sum, const DayTable::Entry& entry) {
                                                  return sum + entry.result->TextUserPushes;
                                                });
  if (push.read - push.skipped == 0) {
    const CreateTimeBounds bounds = WindowBounds(window);
    lines.push_back(fmt::format("empty input: no record of {} has a create_time from {} to before {} ({} records "
                                "read, {} of them skipped)",
                                pushLog, bounds.from, bounds.to, push.read, push.skipped));
  } else if (evidence == 0) {
    lines.push_back(fmt::format("empty input: no record of {} in the window has a userid that is text: {} records "
                                "counted, all under the empty user id (see the reasons above)",
                                pushLog, push.read - push.skipped));
  }
  const Ledger& bindings = users.ledger;
  const std::int64_t absent = bindings.Held(Reason::kBindTimeAbsent);
  const std::int64_t unreadable = bindings.Held(Reason::kBindTimeUnreadable);
  if (withPhone == 0) {
    lines.push_back(fmt::format("empty input: no user of application {} in {} has a phone ({} users read)", kAppId,
                                userColl, users.read));
  } else if (bindings.counted() + bindings.Held(Reason::kBindTimeOutsideWindow) +
                 bindings.Held(Reason::kIdNotObjectId) == 0) {
    lines.push_back(fmt::format("empty input: {} users of application {} in {} have a phone, but none has a readable "
                                "l_bindphonetime ({} absent, {} not a number)",
                                absent + unreadable, kAppId, userColl, absent, unreadable));
  }
  return lines;
}

// The days of the table for which the push log shows no evidence: no record counted under a
// text userid. Those before today (by the clock) are over; today and the days after are not.
struct DaysWithoutEvidence {
  std::vector<std::string> over, notOver;
};

DaysWithoutEvidence WithoutEvidence(const DayTable& table, CalendarDate today) {
  DaysWithoutEvidence days;
  for (const auto& [day, record] : table) {
    if (record->TextUserPushes > 0) continue;
    (DaysFromCivil(day.date) < DaysFromCivil(today) ? days.over : days.notOver).push_back(day.key);
  }
  return days;
}

// Day keys in order as runs of consecutive days: "2025-03-01 .. 2025-03-05, 2025-03-09".
std::string DayRuns(const std::vector<std::string>& keys) {
  std::vector<std::string> runs;
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t j = i;
    while (j + 1 < keys.size() && DaysFromCivil(*ParseDate(keys[j + 1])) == DaysFromCivil(*ParseDate(keys[j])) + 1) {
      ++j;
    }
    runs.push_back(j == i ? keys[i] : fmt::format("{} .. {}", keys[i], keys[j]));
    i = j + 1;
  }
  return fmt::format("{}", fmt::join(runs, ", "));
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
// collections, and the push store holds statistics documents for the window in collection.
// Fills `documents` with their days and counts, and names the days that have several.
Status Preflight(mongodb::MongodbSim& push, mongodb::MongodbSim& main, mongodb::MgoSess& sess,
                 const DayTable& table, std::string_view collection, StatisticsDocuments& documents) {
  for (const auto& [name, store] : {std::pair<const char*, mongodb::MongodbSim*>{"push", &push}, {"main", &main}}) {
    Log(fmt::format("contacting the {} store at {}", name, store->Describe()));
    std::string error;
    if (!store->Ping(&error)) {
      return Status::Error(fmt::format("the {} store at {} did not answer: {}", name, store->Describe(), error));
    }
    if (StopSignal() != 0) return Status::Error(fmt::format("stopped by {}", SignalName(StopSignal())));
  }
  if (Status s = CheckInputsExist(push, main); !s.ok()) return s;
  mongodb::MgoIter it = StatisticsQuery(sess, table, collection).Iter();
  pushstats::common::DocMap doc;
  std::map<std::string, int> inLists;  // day to the documents matched by a list in "ymd"
  while (it.Next(doc)) {
    const pushstats::common::Value& ymd = doc["ymd"];
    std::vector<std::string> days = DaysOf(ymd, table);
    for (const std::string& day : days) {
      ++documents.perDay[day];
      if (ymd.get<pushstats::common::List>()) ++inLists[day];
    }
    if (days.size() > 1) documents.multiDay.push_back(std::move(days));
  }
  if (it.Failed()) return Status::Error(fmt::format("the statistics documents could not be read: {}", it.Err()));
  if (StopSignal() != 0) return Status::Error(fmt::format("stopped by {}", SignalName(StopSignal())));
  if (documents.perDay.empty()) {
    return Status::Error(fmt::format(
        "no statistics document for any day from {} to {} in {}.{} at {} (wrong store or collection?)",
        table.front().day.key, table.back().day.key, kPushDb, collection, push.Describe()));
  }
  const std::vector<std::string> missing = DaysWithout(table, documents);
  std::vector<std::string> several, listed;
  for (const auto& [day, count] : documents.perDay) {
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

void LogSummary(const DayTable& table, const RunOptions& options, const PassStats& push, const PassStats& users,
                std::size_t withPhone) {
  Log(fmt::format("summary: window {}, statistics in {}.{}", WindowText(options.window), kPushDb,
                  options.statsCollection));
  // A column per kind and figure, as wide as its name.
  std::string header = "summary: ymd       ";
  for (const PushKind kind : kPushKinds) {
    for (const FigureRow& figure : kFigures) header += fmt::format(" {}", FigureName(kind, figure));
  }
  Log(header);
  for (const auto& [day, record] : table) {
    std::string line = fmt::format("summary: {}", day.key);
    for (const PushKind kind : kPushKinds) {
      for (const FigureRow& figure : kFigures) {
        line += fmt::format(" {:{}}", figure.of((*record)[kind]), FigureName(kind, figure).size());
      }
    }
    Log(line);
  }
  Log(fmt::format("summary: {} push records read, {} users with a phone of {} users read", push.read,
                  withPhone, users.read));
}

// How a write-back ended: the report's ending, why, and the signal that stopped it.
struct WriteBackEnding {
  Ending ending;
  std::string why;
  int signal = 0;
};

// Logs the closing lines of a write-back, the one that names how it ended last.
WriteBackEnding LogWriteBackEnd(const WriteBackReport& writeBack, const PassStats& push) {
  Log(fmt::format("documents updated: {} on {} days, days without a statistics document: {}, days failed: {}, "
                  "days not sent: {}, push records skipped: {}",
                  writeBack.documents, writeBack.updated.size(), writeBack.withoutDocument.size(),
                  writeBack.failed.size(), writeBack.notSent.size(), push.skipped));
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
    return {Ending::kStopped, why, writeBack.stopSignal};
  }
  if (!writeBack.storeLost.empty()) {
    const std::string why = fmt::format("the push store is gone ({}); the days above were not written; a rerun "
                                        "sets them", writeBack.storeLost);
    Log(fmt::format("job stopped: {}", why));
    return {Ending::kWriteFailed, why};
  }
  if (!writeBack.complete()) {
    const std::string why = fmt::format("{} days were not written; a rerun sets them",
                                        writeBack.failed.size() + writeBack.notSent.size());
    Log(fmt::format("job failed: {}", why));
    return {Ending::kWriteFailed, why};
  }
  return {Ending::kCompleted, fmt::format("documents updated: {} on {} days, days without a statistics document: {}",
                                          writeBack.documents, writeBack.updated.size(),
                                          writeBack.withoutDocument.size())};
}

// The last words of a run whose update hangs after a stop signal: what the ledger says was
// written, the day in flight and every day after it as not written.
void LastWordsOfWriteBack(RunReport& report, const DayTable& table, const WriteBackLedger& ledger,
                          const PassStats& push, const DaySet& notWritten) {
  SetLastWords([&report, &table, &ledger, &push, &notWritten](int signal) {
    WriteBackReport writeBack = ledger.Copy();
    if (!writeBack.inFlight.empty()) {
      Log(fmt::format("the update of {} had no answer yet; it may or may not have been applied", writeBack.inFlight));
    }
    std::unordered_set<std::string> done(writeBack.updated.begin(), writeBack.updated.end());
    done.insert(writeBack.withoutDocument.begin(), writeBack.withoutDocument.end());
    done.insert(writeBack.failed.begin(), writeBack.failed.end());
    done.insert(writeBack.notSent.begin(), writeBack.notSent.end());
    done.insert(notWritten.begin(), notWritten.end());
    for (const auto& entry : table) {
      if (!done.contains(entry.day.key)) writeBack.notSent.push_back(entry.day.key);
    }
    writeBack.stopSignal = signal;
    const WriteBackEnding end = LogWriteBackEnd(writeBack, push);
    report.End(end.ending, end.why, end.signal);
  });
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
    return Close(report, fmt::format("job stopped: {}", why), Ending::kStoreSetupFailed, why);
  }

  mongodb::MgoSess sess = mgo.GetMgoConn();
  const ScopeExit releasePush([&] { mgo.DestoryMongoConn(sess); });

  report.Enter(Step::kChecks);
  LastWordsDuring(report, "the checks", "nothing was read or written");
  StatisticsDocuments documents;
  if (Status s = Preflight(mgo, mgoMain, sess, table, options.statsCollection, documents); !s.ok()) {
    return StopEarly(report, Ending::kCheckFailed, fmt::format("{}; nothing was read or written", s.message()));
  }

  const DayIndex dayIndex(table);
  report.Enter(Step::kPushLogRead);
  LastWordsDuring(report, "the push-log read", "nothing was written");
  PassStats push;
  {
    Status s = Status::Ok();
    // Said before the first wait: a store that went away costs one server selection here.
    Log(fmt::format("reading {}.{} in the push store at {}", kPushDb, kPushLog, mgo.Describe()));
    if (options.groupOnStore) {
      GroupedReadStats grouped;
      s = ReadPushLogGrouped(mgo, table, dayIndex, options.parallel, grouped);
      push = grouped.records;
      report.SetGroupedRead(grouped.groups, grouped.oneByOne);
    } else {
      mongodb::MgoSess& query = PushLogQuery(sess, WindowBounds(options.window));
      mongodb::MgoIter it = query.Iter();
      // Asked for once the store has answered the find.
      Progress progress(kPushLog, it.HasCursor() ? query.EstimatedCount() : std::nullopt);
      s = TallyPushLog(it, dayIndex, progress, push);
    }
    if (s.ok()) LookUpExamples(mgo, push.ledger);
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
  for (const std::string& line : LedgerLines(kPushLog, push.read, push.ledger)) Log(line);

  mongodb::MgoSess sessMain = mgoMain.GetMgoConn();
  const ScopeExit releaseMain([&] { mgoMain.DestoryMongoConn(sessMain); });
  report.Enter(Step::kUserRead);
  LastWordsDuring(report, "the user read", "nothing was written");
  PhoneBindings hasPhone;
  PassStats users;
  {
    Log(fmt::format("reading {}.{} in the main store at {}", kMainDb, kUsers, mgoMain.Describe()));
    mongodb::MgoSess& query = UserQuery(sessMain);
    mongodb::MgoIter it = query.Iter();
    Progress progress(kUsers, it.HasCursor() ? query.EstimatedCount() : std::nullopt);
    const Status s = ReadPhoneBindings(it, dayIndex, progress, hasPhone, users);
    report.PassEnded(Pass::kUserRead, users, s.ok(), static_cast<std::int64_t>(hasPhone.Size()));
    if (!s.ok()) {
      return StopEarly(report, Ending::kReadFailed,
                       fmt::format("the user read ended after {} records ({}); nothing was written", users.read,
                                   s.message()));
    }
  }
  Log("user end...");
  for (const std::string& line : LedgerLines(kUsers, users.read, users.ledger)) Log(line);

  // An input with nothing in the window makes every count 0, and zeros written over good
  // counts are lost data: such a run writes only when told that the window really is empty.
  if (const std::vector<std::string> empty =
          EmptyInputs(mgo, mgoMain, table, options.window, push, users, hasPhone.Size());
      !empty.empty()) {
    for (const std::string& line : empty) Log(line);
    if (!options.allowEmpty) {
      const std::string why = "an input is empty, so every count would be 0; nothing was written "
                              "(--allow-empty writes the zeros)";
      return Close(report, fmt::format("job stopped: {}", why), Ending::kEmptyInput, why);
    }
    Log("--allow-empty: the counts are written all the same");
  }

  // Likewise for a day: one without a push record counted under a text userid (the log
  // archived before it, say) has no evidence for its counts, and is not written. The days
  // that are not over yet have no pushes to expect.
  const DaysWithoutEvidence noEvidence = WithoutEvidence(table, options.clockDate);
  DaySet notWritten(noEvidence.notOver.begin(), noEvidence.notOver.end());
  if (!noEvidence.notOver.empty()) {
    Log(fmt::format("days not over yet, without push records so far, not written: {} (a run once they are over "
                    "sets their counts)", DayRuns(noEvidence.notOver)));
  }
  const bool refuseDays = !noEvidence.over.empty() && !options.allowEmpty;
  if (refuseDays) {
    Log(fmt::format("days without usable push records, not written: {} (push log archived?)",
                    DayRuns(noEvidence.over)));
    notWritten.insert(noEvidence.over.begin(), noEvidence.over.end());
  } else if (!noEvidence.over.empty()) {
    Log(fmt::format("days without usable push records, written with their zeros (--allow-empty): {}",
                    DayRuns(noEvidence.over)));
  }
  report.SetDaysWithoutEvidence(refuseDays ? noEvidence.over : std::vector<std::string>(), noEvidence.notOver);

  if (const int signal = StopSignal(); signal != 0) {
    const std::string why = fmt::format("stopped by {} before the write-back; nothing was written", SignalName(signal));
    return Close(report, fmt::format("job {}", why), Ending::kStopped, why, signal);
  }
  Join(table, hasPhone);
  report.SetCounts(table);
  report.Enter(Step::kWriteBack);
  WriteBackLedger ledger([&report](const WriteBackReport& sofar) { report.SetWriteBack(sofar); });
  if (options.dryRun) {
    LogPlannedWrites(table, documents, notWritten);
  } else {
    LastWordsOfWriteBack(report, table, ledger, push, notWritten);
    WriteBack(mgo, table, options.statsCollection, documents, notWritten, ledger);
  }
  if (!BeginEnding()) return 128 + StopSignal();
  Log("subrecommend_log end...");
  LogSummary(table, options, push, users, hasPhone.Size());
  // The ending of a write-back that went through: the days without evidence fail the run.
  const std::string noEvidenceWhy =
      refuseDays ? fmt::format("{} days without usable push records were not written: {}; --allow-empty writes "
                               "their zeros", noEvidence.over.size(), DayRuns(noEvidence.over))
                 : std::string();
  if (options.dryRun) {
    int total = 0, days = 0;
    for (const auto& [day, count] : documents.perDay) {
      if (notWritten.contains(day)) continue;
      total += count;
      ++days;
    }
    const std::vector<std::string> missing = DaysWithout(table, documents);
    const std::string why = fmt::format("dry run: {} documents on {} days would be updated, days without a "
                                        "statistics document: {}; nothing was written",
                                        total, days, missing.size());
    Log(why);
    if (!missing.empty()) Log(fmt::format("days without a statistics document: {}", fmt::join(missing, " ")));
    if (refuseDays) {
      Log(fmt::format("job failed: {}", noEvidenceWhy));
      return Ended(report.End(Ending::kNoEvidence, noEvidenceWhy));
    }
    return Ended(report.End(Ending::kCompleted, why));
  }
  const WriteBackEnding end = LogWriteBackEnd(ledger.Copy(), push);
  if (end.ending == Ending::kCompleted && refuseDays) {
    Log(fmt::format("job failed: {}", noEvidenceWhy));
    return Ended(report.End(Ending::kNoEvidence, noEvidenceWhy));
  }
  return Ended(report.End(end.ending, end.why, end.signal));
}

int Main(int argc, char** argv, DayTable& table) {
  SecureStandardStreams();
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  CommandLine line;
  const Status parsed = ParseCommandLine(args, std::time(nullptr), line);
  // A report is written from here on, as soon as its path is known: also for a usage error.
  RunReport report(line.run.reportPath, line.run.reportPagePath);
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
  if (Status s = report.WritePage(); !s.ok()) {
    std::cerr << "stats_job: --report-page " << s.message() << "\n";
    return report.End(Ending::kUsageError, "--report-page " + s.message());
  }
  const RunOptions& options = line.run;
  // Before the store driver starts its threads, which must not receive the stop signals.
  const StopWatcher stopWatcher;

  if (Status s = table.Build(options.window); !s.ok()) {
    Log(fmt::format("job stopped: {}", s.message()));
    return report.End(Ending::kUsageError, s.message());
  }
  Log(TableLine(table));

  if (const auto mismatch = FirstDayOffOffset(table, kFilterUtcOffset)) {
    const ZoneOrigin zone = ZoneOriginOf(std::getenv("TZ"), std::getenv("TZDIR"));
    const std::string why =
        zone.notLoaded.empty()
            ? fmt::format("the local time zone ({}) is UTC{} on {}, not UTC+08:00; the push-log bounds are UTC+8 "
                          "midnights and the days local days, so the counts would be wrong. Run with "
                          "TZ=Asia/Shanghai (or another zone at UTC+8); nothing was read or written",
                          zone.setting, OffsetText(mismatch->offset), mismatch->day)
            : fmt::format("the local time zone ({}) could not be loaded ({}), so the C library used UTC{}; the "
                          "days are local days at UTC+8. Install the zone files (Debian: tzdata) or set TZDIR to "
                          "their folder; nothing was read or written",
                          zone.setting, zone.notLoaded, OffsetText(mismatch->offset));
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
  return Run(table, settings, options, report);
}

}  // namespace stats
