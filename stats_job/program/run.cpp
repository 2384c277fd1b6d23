// The run, step by step as the log shows them: the stores, the checks, the push-log read,
// the user read, the evidence, the join, the write-back and the closing lines.
#include "stats_job/program/run.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "pushstats/common/log.h"
#include "pushstats/common/scope_exit.h"
#include "pushstats/mongodb/mongodb.h"
#include "pushstats/mongodb/session.h"
#include "stats_job/reads/bindings.h"
#include "stats_job/reads/checks.h"
#include "stats_job/core/collections.h"
#include "stats_job/core/evidence.h"
#include "stats_job/reads/grouped_read.h"
#include "stats_job/write/join.h"
#include "stats_job/reads/push_reads.h"
#include "stats_job/reads/queries.h"
#include "stats_job/program/run_steps.h"
#include "stats_job/program/stop_signal.h"
#include "stats_job/report/summary.h"
#include "stats_job/write/write_back.h"

namespace stats {

namespace mongodb = pushstats::mongodb;
using pushstats::common::Log;
using pushstats::common::ScopeExit;

namespace {

void Configure(mongodb::MongodbSim& store, const StoreSettings& settings, std::string_view db) {
  store.MongodbAddr = settings.members;
  store.Uri = settings.uri;
  store.UserName = settings.user;
  store.Password = settings.password;
  store.Size = kPoolSize;
  store.DbName = std::string(db);
}

// The push log's records of the window into the table, with one cursor, day by day or
// grouped by the store; then the examples of the ledger's reasons. Logs the pass's end and
// its ledger.
Status ReadPushLog(mongodb::MongodbSim& store, DayTable& table, const DayIndex& dayIndex, const RunOptions& options,
                   RunReport& report, PassStats& push) {
  // Said before the first wait: a store that went away costs the retries' server selections here.
  Log(fmt::format("reading {}.{} in the push store at {}", kPushDb, kPushLog, store.Describe()));
  PushReadStats read;
  Status s = options.groupOnStore    ? ReadPushLogGrouped(store, table, dayIndex, options.parallel, read)
             : options.parallelGiven ? ReadPushLogByDay(store, table, dayIndex, options.parallel, read)
                                     : ReadPushLogWindow(store, table, dayIndex, read);
  push = read.records;
  if (options.groupOnStore || options.parallelGiven) report.SetGroupedRead(read.groups, read.oneByOne);
  if (s.ok()) LookUpExamples(store, push.ledger);
  report.PassEnded(Pass::kPushLogRead, push, s.ok());
  if (!s.ok()) {
    return Error(CodeOf(s), 
        fmt::format("the push-log read ended after {} records ({}); nothing was written", push.read, s.message()));
  }
  Log("subrecommend_log end...");
  if (push.skipped > 0) {
    Log(fmt::format("{} push records skipped: their create_time, read as a number, is no time of the "
                    "window (the store's filter matched them otherwise, e.g. an element of a list)",
                    push.skipped));
  }
  for (const std::string& line : LedgerLines(kPushLog, push.read, push.ledger)) Log(line);
  return Status::Ok();
}

// The users of the application who may have bound a phone in the window, and the day each
// bound it. Logs the pass's end and its ledger.
Status ReadUsers(mongodb::MongodbSim& store, const Window& window, const DayIndex& dayIndex, RunReport& report,
                 PhoneBindings& hasPhone, PassStats& users, UserEvidence& evidence) {
  Log(fmt::format("reading {}.{} in the main store at {}", kMainDb, kUsers, store.Describe()));
  const Status s = ReadUserBindings(store, window, dayIndex, hasPhone, users, evidence);
  report.PassEnded(Pass::kUserRead, users, s.ok(), static_cast<std::int64_t>(hasPhone.Size()));
  if (!s.ok()) {
    return Error(CodeOf(s), 
        fmt::format("the user read ended after {} records ({}); nothing was written", users.read, s.message()));
  }
  Log("user end...");
  for (const std::string& line : LedgerLines(kUsers, users.read, users.ledger)) Log(line);
  return Status::Ok();
}

// The days not to write: those not over yet, and those over without evidence unless
// --allow-empty. Logs them and puts them in the report.
struct NotWritten {
  DaySet days;
  std::string refused;  // why the days without evidence fail the run; empty when none do
};

NotWritten DaysNotToWrite(const DayTable& table, const RunOptions& options, RunReport& report) {
  const DaysWithoutEvidence noEvidence = WithoutEvidence(table, options.clockDate);
  NotWritten result;
  result.days.insert(noEvidence.notOver.begin(), noEvidence.notOver.end());
  if (!noEvidence.notOver.empty()) {
    Log(fmt::format("days not over yet, without push records so far, not written: {} (a run once they are over "
                    "sets their counts)", DayRuns(noEvidence.notOver)));
  }
  const bool refuse = !noEvidence.over.empty() && !options.allowEmpty;
  if (refuse) {
    Log(fmt::format("days without usable push records, not written: {} (push log archived?)",
                    DayRuns(noEvidence.over)));
    result.days.insert(noEvidence.over.begin(), noEvidence.over.end());
    result.refused = fmt::format("{} days without usable push records were not written: {}; --allow-empty "
                                 "writes their zeros", noEvidence.over.size(), DayRuns(noEvidence.over));
  } else if (!noEvidence.over.empty()) {
    Log(fmt::format("days without usable push records, written with their zeros (--allow-empty): {}",
                    DayRuns(noEvidence.over)));
  }
  report.SetDaysWithoutEvidence(refuse ? noEvidence.over : std::vector<std::string>(), noEvidence.notOver);
  return result;
}

}  // namespace

int Run(DayTable& table, const Settings& settings, const RunOptions& options, RunReport& report) {
  mongodb::MongodbSim mgo;
  Configure(mgo, settings.push, kPushDb);
  mgo.InitPool();
  mongodb::MongodbSim mgoMain;
  Configure(mgoMain, settings.main, kMainDb);
  mgoMain.InitPool();
  // Declared after the stores: its last words are cleared before they go.
  RunSteps steps(report);
  report.SetStores(mgo.Describe(), mgoMain.Describe());
  if (!mgo.C || !mgoMain.C) {
    const std::string why = fmt::format("the {} store could not be set up; nothing was read or written",
                                        !mgo.C ? "push" : "main");
    return steps.Close(fmt::format("job stopped: {}", why), Ending::kStoreSetupFailed, why);
  }
  mongodb::MgoSess sess = mgo.GetMgoConn();
  const ScopeExit releasePush([&] { mgo.DestoryMongoConn(sess); });

  steps.Enter(Step::kChecks);
  StatisticsDocuments documents;
  std::vector<IndexWarning> indexes;
  const Status checked = Preflight(mgo, mgoMain, sess, table, options.statsCollection,
                                   options.groupOnStore || options.parallelGiven, documents, indexes);
  report.SetIndexWarnings(indexes);
  if (!checked.ok()) {
    return steps.Stop(Ending::kCheckFailed, fmt::format("{}; nothing was read or written", checked.message()));
  }

  const DayIndex dayIndex(table);
  steps.Enter(Step::kPushLogRead);
  PassStats push;
  if (Status s = ReadPushLog(mgo, table, dayIndex, options, report, push); !s.ok()) {
    return steps.Stop(Ending::kReadFailed, s.message());
  }

  steps.Enter(Step::kUserRead);
  PhoneBindings hasPhone;
  PassStats users;
  UserEvidence evidence;
  if (Status s = ReadUsers(mgoMain, options.window, dayIndex, report, hasPhone, users, evidence); !s.ok()) {
    return steps.Stop(Ending::kReadFailed, s.message());
  }

  // An input with nothing in the window makes every count 0, and zeros written over good
  // counts are lost data: such a run writes only when told that the window really is empty.
  if (const std::vector<std::string> empty =
          EmptyInputs(mgo.Describe(), mgoMain.Describe(), table, options.window, push, evidence);
      !empty.empty()) {
    for (const std::string& line : empty) Log(line);
    if (!options.allowEmpty) {
      const std::string why = "an input is empty, so every count would be 0; nothing was written "
                              "(--allow-empty writes the zeros)";
      return steps.Close(fmt::format("job stopped: {}", why), Ending::kEmptyInput, why);
    }
    Log("--allow-empty: the counts are written all the same");
  }
  // Likewise for a day: one without a push record counted under a text userid (the log
  // archived before it, say) has no evidence for its counts.
  const NotWritten notWritten = DaysNotToWrite(table, options, report);
  if (const int signal = StopSignal(); signal != 0) {
    const std::string why = fmt::format("stopped by {} before the write-back; nothing was written", SignalName(signal));
    return steps.Close(fmt::format("job {}", why), Ending::kStopped, why, signal);
  }

  Join(table, hasPhone);
  report.SetCounts(table);
  steps.Enter(Step::kWriteBack);
  WriteBackLedger ledger([&report](const WriteBackReport& sofar) { report.SetWriteBack(sofar); });
  if (options.dryRun) {
    LogPlannedWrites(table, documents, notWritten.days);
  } else {
    const ScopedLastWords words(LastWordsOfWriteBack(report, table, ledger, push, notWritten.days));
    WriteBack(mgo, table, options.statsCollection, documents, notWritten.days, ledger);
  }

  if (!steps.BeginClosing()) return steps.Stopped();
  Log("subrecommend_log end...");
  LogSummary(table, options, push, users, hasPhone.Size());
  const RunEnding end = options.dryRun ? LogDryRunEnd(table, documents, notWritten.days)
                                       : LogWriteBackEnd(ledger.Copy(), push);
  // A write-back that went through: the days without evidence fail the run.
  if (end.ending == Ending::kCompleted && !notWritten.refused.empty()) {
    Log(fmt::format("job failed: {}", notWritten.refused));
    return steps.End(Ending::kNoEvidence, notWritten.refused);
  }
  return steps.End(end.ending, end.why, end.signal);
}

}  // namespace stats
