/*
 * Keeps the stop-signal watcher supplied with last words that fit the current step, and ends a run
 * early through one path. The run and the watcher compete for the closing lines, so Close claims
 * them through BeginClosing before it logs, and End belongs after such a claim. End writes the
 * report's ending and hands the exit status to the watcher. During the updates,
 * LastWordsOfWriteBack supplies words built from the ledger instead.
 */
#include "stats_job/program/run_steps.h"

#include <unordered_set>

#include <fmt/format.h>

#include "pushstats/common/log.h"
#include "stats_job/program/stop_signal.h"
#include "stats_job/report/summary.h"

namespace stats {

using pushstats::common::Log;

// Waits while last words are being spoken, since SetLastWords takes the mutex the watcher holds
// during the call.
RunSteps::~RunSteps() { SetLastWords({}); }

void RunSteps::Enter(Step step) {
  report_.Enter(step);
  const StepRow& row = RowOf(step);
  SetLastWords([&report = report_, &row](int signal) {
    Log(fmt::format("job stopped by {} during {}; {}", SignalName(signal), row.text, row.leftUndone));
    report.ForceEnd(signal);
  });
}

int RunSteps::Stop(Ending failure, const std::string& why) {
  const std::string line = fmt::format("job stopped: {}", why);
  // A stop signal outranks the step's failure: the ending becomes kStopped and carries the signal.
  if (const int signal = StopSignal(); signal != 0) return Close(line, Ending::kStopped, why, signal);
  return Close(line, failure, why);
}

int RunSteps::Close(const std::string& line, Ending ending, const std::string& why, int signal) {
  if (!BeginClosing()) return Stopped();
  Log(line);
  return End(ending, why, signal);
}

bool RunSteps::BeginClosing() { return BeginEnding(); }

// SIGTERM, number 15, gives 143.
int RunSteps::Stopped() const { return 128 + StopSignal(); }

int RunSteps::End(Ending ending, const std::string& why, int signal) {
  const int status = report_.End(ending, why, signal);
  // Only after the report is written: once the grace is over, a status set here lets the watcher
  // exit at once.
  EndingWritten(status);
  return status;
}

LastWords LastWordsOfWriteBack(RunReport& report, const DayTable& table, const WriteBackLedger& ledger,
                               const PassStats& push, const DaySet& notWritten) {
  return LastWords([&report, &table, &ledger, &push, &notWritten](int signal) {
    WriteBackReport writeBack = ledger.Copy();
    if (!writeBack.inFlight.empty()) {
      Log(fmt::format("the update of {} had no answer yet; it may or may not have been applied", writeBack.inFlight));
    }
    std::unordered_set<std::string> done(writeBack.updated.begin(), writeBack.updated.end());
    done.insert(writeBack.withoutDocument.begin(), writeBack.withoutDocument.end());
    done.insert(writeBack.failed.begin(), writeBack.failed.end());
    done.insert(writeBack.notSent.begin(), writeBack.notSent.end());
    done.insert(notWritten.begin(), notWritten.end());
    // With days 1 to 4 in the table, 1 updated and 2 in flight, this adds 2, 3 and 4.
    for (const auto& entry : table) {
      if (!done.contains(entry.day.key)) writeBack.notSent.push_back(entry.day.key);
    }
    writeBack.stopSignal = signal;
    const RunEnding end = LogWriteBackEnd(writeBack, push);
    report.End(end.ending, end.why, end.signal);
  });
}

}  // namespace stats
