// A stop asked for by a signal (SIGINT, SIGTERM, SIGHUP). The long loops of the reads and
// of the write-back look at it between two records or two updates and end early, saying
// so in their status; the program's watcher (program/stop_signal.h) sets it.
#pragma once

namespace stats {

// The first stop signal that came, or 0.
int StopSignal();

// Records signal as the stop signal unless one came before; 0 clears it (a new run).
// Returns the stop signal that holds.
int RequestStop(int signal);

// The signal's name for log lines ("SIGTERM").
const char* SignalName(int signal);

}  // namespace stats
