// The run's steps as one object: entering a step (the report follows, and a stop signal
// whose store call does not return gets the step's last words), ending the run early, and
// handing the closing lines over from the stop-signal watcher to the run.
#pragma once

#include <string>

#include "stats_job/core/ending.h"
#include "stats_job/report/report.h"
#include "stats_job/core/steps.h"
#include "stats_job/core/write_back_record.h"
#include "stats_job/program/stop_signal.h"

namespace stats {

class RunSteps {
 public:
  explicit RunSteps(RunReport& report) : report_(report) {}
  // Clears the last words it set: nothing they refer to is used once the run has returned.
  ~RunSteps();
  RunSteps(const RunSteps&) = delete;
  RunSteps& operator=(const RunSteps&) = delete;

  // Enters step: the report on disk says so, and a stop signal whose store call does not
  // return ends the process with "job stopped by SIGTERM during the push-log read; nothing
  // was written". The write-back's updates set last words of their own, which name the days
  // written (ScopedLastWords).
  void Enter(Step step);

  // Ends the run here: "job stopped: <why>", as stopped when a stop signal came, else with
  // the step's own failure. Returns the exit status.
  int Stop(Ending failure, const std::string& why);
  // Ends the run here with line as its closing line.
  int Close(const std::string& line, Ending ending, const std::string& why, int signal = 0);

  // The last store call is behind the run: from here it writes its closing lines itself.
  // False when the watcher has already begun writing its own last words; the run then
  // writes nothing more and returns Stopped().
  bool BeginClosing();
  int Stopped() const;
  // The closing lines are written: the report's ending. Returns the exit status, which the
  // watcher also uses should the store connections then not close.
  int End(Ending ending, const std::string& why, int signal = 0);

 private:
  RunReport& report_;
};

// The last words of a run whose update hangs after a stop signal: what the ledger says was
// written, the day in flight and every day after it as not written. They refer to every
// argument: set them only for as long as those live (ScopedLastWords).
LastWords LastWordsOfWriteBack(RunReport& report, const DayTable& table, const WriteBackLedger& ledger,
                               const PassStats& push, const DaySet& notWritten);

}  // namespace stats
