/*
 * Carries a run from step to step and closes it with a log line, an ending in the report and an
 * exit status. Entering a step replaces the last words, so they describe the step the signal
 * interrupted.
 */
#include "stats_job/run_steps.h"

#include <fmt/format.h>

#include "pushstats/common/log.h"
#include "stats_job/stop_signal.h"

namespace stats {

using pushstats::common::Log;

// The last words hold a reference to the report, so they must not outlive this object's use of it.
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
  // A pending stop signal outranks the caller's failure: the ending becomes kStopped, while why is
  // kept.
  if (const int signal = StopSignal(); signal != 0) return Close(line, Ending::kStopped, why, signal);
  return Close(line, failure, why);
}

int RunSteps::Close(const std::string& line, Ending ending, const std::string& why, int signal) {
  // When closing can't begin, nothing is logged or ended here; SIGTERM (15) then gives 143.
  if (!BeginClosing()) return Stopped();
  Log(line);
  return End(ending, why, signal);
}

bool RunSteps::BeginClosing() { return BeginEnding(); }

int RunSteps::Stopped() const { return 128 + StopSignal(); }

int RunSteps::End(Ending ending, const std::string& why, int signal) {
  const int status = report_.End(ending, why, signal);
  EndingWritten(status);
  return status;
}

}  // namespace stats
