// SIGINT and SIGTERM ask the run to stop at its next safe point (between two records,
// between two updates) instead of killing it halfway through a write-back. A second
// signal of either kind ends the process at once, as usual.
#pragma once

namespace stats {

// Installs the handlers; call once, before the run.
void InstallStopSignals();

// The signal that asked for a stop, or 0.
int StopSignal();

// The signal's name for log lines ("SIGTERM").
const char* SignalName(int signal);

}  // namespace stats
