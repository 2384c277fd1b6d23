// The run, step by step as the log shows them: the stores, the checks, the push-log read,
// the user read, the evidence, the join, the write-back and the closing lines. Each step
// changes the run's model; the ending and every closing line come from it.
#include "stats_job/program/run.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pushstats/common/log.h"
#include "pushstats/mongodb/mongodb.h"
#include "pushstats/mongodb/session.h"
#include "stats_job/core/collections.h"
#include "stats_job/core/evidence.h"
#include "stats_job/core/stop_flag.h"
#include "stats_job/program/stop_signal.h"
#include "stats_job/reads/bindings.h"
#include "stats_job/reads/checks.h"
#include "stats_job/reads/grouped_read.h"
#include "stats_job/reads/push_reads.h"
#include "stats_job/reads/queries.h"
#include "stats_job/report/closing_lines.h"
#include "stats_job/write/join.h"
#include "stats_job/write/write_back.h"

namespace stats {

namespace mongodb = pushstats::mongodb;
using pushstats::common::Log;

namespace {

void Configure(mongodb::MongodbSim& store, const StoreSettings& settings, std::string_view db) {
  store.MongodbAddr = settings.members;
  store.Uri = settings.uri;
  store.UserName = settings.user;
  store.Password = settings.password;
  store.Size = kPoolSize;
  store.DbName = std::string(db);
}

void LogAll(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) Log(line);
}

// The push log's records of the window into the table, with one cursor, day by day or
// grouped by the store; then the examples of the ledger's reasons. Logs the pass's end and
// its ledger.
Status ReadPushLog(mongodb::MongodbSim& store, DayTable& table, const DayIndex& dayIndex, RunModel& model) {
  const RunOptions options = *model.Snapshot().run;
  // Said before the first wait: a store that went away costs the retries' server selections here.
  Log(fmt::format("reading {}.{} in the push store at {}", kPushDb, kPushLog, store.Describe()));
  const ReadProgress told = [&model](std::int64_t read) { model.PassProgress(Pass::kPushLogRead, read); };
  PushReadStats read;
  Status s = options.groupOnStore    ? ReadPushLogGrouped(store, table, dayIndex, options.parallel, read, told)
             : options.parallelGiven ? ReadPushLogByDay(store, table, dayIndex, options.parallel, read, told)
                                     : ReadPushLogWindow(store, table, dayIndex, read, told);
  PassStats& push = read.records;
  if (options.groupOnStore || options.parallelGiven) model.SetGroupedRead(read.groups, read.oneByOne);
  if (s.ok()) LookUpExamples(store, push.ledger);
  model.PassEnded(Pass::kPushLogRead, push, s.ok());
  if (!s.ok()) {
    return Error(CodeOf(s), fmt::format("the push-log read ended after {} ({}); nothing was written",
                                        Plural(push.read, "record", "records"), s.message()));
  }
  Log("subrecommend_log end...");
  if (push.skipped > 0) {
    Log(fmt::format("{} skipped: their create_time, read as a number, is no time of the window (the store's "
                    "filter matched them otherwise, e.g. an element of a list)",
                    Plural(push.skipped, "push record", "push records")));
  }
  LogAll(LedgerLines(kPushLog, push.read, push.ledger));
  return Status::Ok();
}

// The users of the application who may have bound a phone in the window, and the day each
// bound it. Logs the pass's end and its ledger.
Status ReadUsers(mongodb::MongodbSim& store, const DayIndex& dayIndex, RunModel& model, PhoneBindings& hasPhone,
                 PassStats& users, UserEvidence& evidence) {
  Log(fmt::format("reading {}.{} in the main store at {}", kMainDb, kUsers, store.Describe()));
  const Status s = ReadUserBindings(store, model.Snapshot().run->window, dayIndex, hasPhone, users, evidence,
                                    [&model](std::int64_t read) { model.PassProgress(Pass::kUserRead, read); });
  model.PassEnded(Pass::kUserRead, users, s.ok(), static_cast<std::int64_t>(hasPhone.Size()));
  if (!s.ok()) {
    return Error(CodeOf(s), fmt::format("the user read ended after {} ({}); nothing was written",
                                        Plural(users.read, "record", "records"), s.message()));
  }
  Log("user end...");
  LogAll(LedgerLines(kUsers, users.read, users.ledger));
  return Status::Ok();
}

// The run's last words when it cannot write them itself (a store call that does not return
// after a stop signal): the model ends as stopped, and its closing lines and outputs say
// what was and was not written.
LastWords LastWordsOf(RunModel& model, RunReport& outputs) {
  return [&model, &outputs](int signal) {
    const RunSnapshot now = model.Snapshot();
    const bool writing = now.step == Step::kWriteBack && !now.DryRun();
    std::string why;
    if (writing) {
      for (const std::string& day : now.DaysIn(DayState::kInFlight)) {
        Log(fmt::format("the update of {} had no answer yet; it may or may not have been applied", day));
      }
      why = StoppedDuringWriteBack(now, signal);
    } else {
      why = fmt::format("stopped by {} during {}; {}", SignalName(signal), RowOf(now.step).text,
                        RowOf(now.step).leftUndone);
    }
    model.End(Ending::kStopped, why, signal);
    if (writing) LogAll(ClosingLines(model.Snapshot()));
    Log("job " + why);
    (void)outputs.Write();
  };
}

}  // namespace

namespace {

// The model's ending, every output written, the exit status. A final output that cannot be
// written turns a success into a failure that says so.
int Close(RunModel& model, RunReport& outputs, Ending ending, const std::string& reason, int signal) {
  model.End(ending, reason, signal);
  int exit = ExitStatus(ending, signal);
  if (const Status written = outputs.Write(); !written.ok() && exit == kExitOk) {
    // The report is what a scheduler reads: a run that cannot leave one has not succeeded.
    const std::string why = fmt::format("{}; {}", written.message(),
                                        model.Snapshot().documentsUpdated > 0 ? "the statistics documents were written"
                                                                              : "no statistics document was written");
    Log(fmt::format("job failed: {}", why));
    model.Amend(Ending::kOutputFailed, why);
    (void)outputs.Write();
    exit = kExitFailed;
  }
  EndingWritten(exit);
  return exit;
}

}  // namespace

int NothingToDo(RunModel& model, RunReport& outputs) {
  if (!BeginEnding()) return 128 + StopSignal();
  model.AheadOfToday();
  const RunSnapshot snapshot = model.Snapshot();  // the options live in it, not in a temporary
  const RunOptions& run = *snapshot.run;
  const std::string reason = fmt::format("nothing to do: the window {} lies wholly after today ({} at UTC+8); "
                                         "nothing was checked or written",
                                         WindowText(run.window), DateText(run.clockDate));
  Log(fmt::format("job ended: {}", reason));
  return Close(model, outputs, Ending::kNothingToDo, reason, 0);
}

int Finish(RunModel& model, RunReport& outputs, const Status& status) {
  // From here the run writes its last lines itself, unless the watcher already is.
  if (!BeginEnding()) return 128 + StopSignal();
  Ending ending = Ending::kCompleted;
  std::string reason;
  int signal = 0;
  if (!status.ok()) {
    ending = RowOf(status).ending;
    reason = status.message();
    if (ending == Ending::kStopped) signal = StopSignal();
    Log(LastLine(status));
  } else {
    const RunSnapshot run = model.Snapshot();
    const auto written = static_cast<std::int64_t>(run.Count(DayState::kWritten) + run.Count(DayState::kPartial));
    if (run.Count(DayState::kWithoutEvidence) > 0 && run.evidence == EvidencePolicy::kSkip) {
      ending = Ending::kCompletedSkipping;
      const std::int64_t skipped = static_cast<std::int64_t>(run.Count(DayState::kWithoutEvidence));
      const std::string days = DayRuns(run.DaysIn(DayState::kWithoutEvidence));
      // A dry run wrote nothing: it says what it planned.
      reason = run.DryRun()
                   ? fmt::format("{}; {} without usable push records would be left as they were "
                                 "(--skip-days-without-evidence): {}",
                                 ClosingLines(run).front(), Plural(skipped, "day", "days"), days)
                   : fmt::format("{} written; {} without usable push records left as they were "
                                 "(--skip-days-without-evidence): {}",
                                 Plural(written, "day", "days"), Plural(skipped, "day", "days"), days);
      Log(fmt::format("job completed: {}", reason));
    } else if (run.DryRun()) {
      reason = ClosingLines(run).front();
    } else {
      reason = fmt::format("documents updated: {} on {}, days without a statistics document: {}",
                           run.documentsUpdated, Plural(written, "day", "days"), run.Count(DayState::kWithoutDocument));
    }
  }
  return Close(model, outputs, ending, reason, signal);
}

namespace {

// What the reads give evidence of, and the guard against empty inputs: an error when the run
// must not write.
Status JudgeInputs(const mongodb::MongodbSim& mgo, const mongodb::MongodbSim& mgoMain, DayTable& table,
                   const RunOptions& options, const UserEvidence& evidence, RunModel& model) {
  // A day without a push record counted under a text userid (the log archived before it,
  // say) has no evidence for its counts; days from today on have none yet.
  model.JudgeEvidence(table, model.Snapshot().evidence);
  LogAll(EvidenceLines(model.Snapshot()));
  // An input with nothing in the window makes every count 0, and zeros written over good
  // counts are lost data: such a run writes only when told that the window really is empty.
  // A run that has no day to write has nothing to guard.
  if (const RunSnapshot run = model.Snapshot(); run.Count(DayState::kNotOver) < run.days.size()) {
    const PassStats& push = run.passes[static_cast<std::size_t>(Pass::kPushLogRead)].stats;
    if (const std::vector<std::string> empty =
            EmptyInputs(mgo.Describe(), mgoMain.Describe(), table, options.window, push, evidence);
        !empty.empty()) {
      LogAll(empty);
      if (!options.allowEmpty) {
        return Error(Code::kEmptyInput, "an input is empty, so every count would be 0; nothing was written "
                                        "(--allow-empty writes the zeros)");
      }
      Log("--allow-empty: the counts are written all the same");
    }
  }
  if (const int signal = StopSignal(); signal != 0) {
    return Error(Code::kStopped, fmt::format("stopped by {} before the write-back; nothing was written",
                                             SignalName(signal)));
  }
  return Status::Ok();
}

// The checks, the push-log read and the user read, step by step: the phone bindings into
// hasPhone, or why the run must not write.
Status ReadInputs(mongodb::MongodbSim& mgo, mongodb::MongodbSim& mgoMain, mongodb::MgoSess& sess, DayTable& table,
                  const RunOptions& options, RunModel& model, PhoneBindings& hasPhone) {
  model.Enter(Step::kChecks);
  StatisticsDocuments documents;
  std::vector<IndexWarning> indexes;
  const RunSnapshot planned = model.Snapshot();
  const bool anyDayOver = std::any_of(planned.days.begin(), planned.days.end(), [](const DayRecord& d) { return !d.partial; });
  const Status checked = Preflight(mgo, mgoMain, sess, table, options.statsCollection,
                                   options.groupOnStore || options.parallelGiven, documents, indexes, anyDayOver);
  model.SetIndexWarnings(std::move(indexes));
  if (!checked.ok()) return Error(CodeOf(checked), fmt::format("{}; nothing was read or written", checked.message()));
  model.DocumentsFound(documents);

  const DayIndex dayIndex(table);
  model.Enter(Step::kPushLogRead);
  if (Status s = ReadPushLog(mgo, table, dayIndex, model); !s.ok()) return s;

  model.Enter(Step::kUserRead);
  PassStats users;
  UserEvidence evidence;
  if (Status s = ReadUsers(mgoMain, dayIndex, model, hasPhone, users, evidence); !s.ok()) return s;
  return JudgeInputs(mgo, mgoMain, table, options, evidence, model);
}

}  // namespace

int Run(DayTable& table, const Settings& settings, RunModel& model, RunReport& outputs) {
  const RunOptions options = *model.Snapshot().run;
  Status pushSetUp;
  Status mainSetUp;
  mongodb::MongodbSim mgo;
  Configure(mgo, settings.push, kPushDb);
  mgo.InitPool(&pushSetUp);
  mongodb::MongodbSim mgoMain;
  Configure(mgoMain, settings.main, kMainDb);
  mgoMain.InitPool(&mainSetUp);
  // After the stores, so that they are gone only once the last words are cleared.
  const ScopedLastWords words(LastWordsOf(model, outputs));
  model.SetStores(mgo.Describe(), mgoMain.Describe());
  if (!pushSetUp.ok() || !mainSetUp.ok()) {
    const bool push = !pushSetUp.ok();
    return Finish(model, outputs,
                  Error(Code::kStoreSetup, fmt::format("the {} store could not be set up ({}); nothing was read or written",
                                                       push ? "push" : "main", (push ? pushSetUp : mainSetUp).message())));
  }
  mongodb::MgoSess sess = mgo.GetMgoConn();
  PhoneBindings hasPhone;
  if (Status s = ReadInputs(mgo, mgoMain, sess, table, options, model, hasPhone); !s.ok()) {
    mgo.DestoryMongoConn(sess);
    return Finish(model, outputs, s);
  }

  Join(table, hasPhone);
  model.SetCounts(table);
  model.Enter(Step::kWriteBack);
  Status written;
  if (options.dryRun) {
    model.Plan();
    LogAll(PlanLines(model.Snapshot()));
  } else {
    written = WriteBack(mgo, table, options.statsCollection, model);
  }
  mgo.DestoryMongoConn(sess);
  // The watcher may be writing the run's last words already; else they are the run's own.
  if (!BeginEnding()) return 128 + StopSignal();
  // The second "subrecommend_log end..." closes the run, as the first closed the push-log
  // read: both are lines schedulers' log checks know.
  Log("subrecommend_log end...");
  LogAll(SummaryLines(model.Snapshot()));
  LogAll(ClosingLines(model.Snapshot()));
  if (Is(written, Code::kStopped)) written = Error(Code::kStopped, StoppedDuringWriteBack(model.Snapshot(), StopSignal()));
  return Finish(model, outputs, written.ok() ? WrittenOutcome(model.Snapshot()) : written);
}

}  // namespace stats
