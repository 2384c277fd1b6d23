/*
 * Keeps the process's stop signal in one atomic int, first come first held, until a 0 clears it.
 */
#include "stats_job/core/stop_flag.h"

#include <signal.h>

#include <atomic>

namespace stats {

namespace {
// Process-wide, as signals are.
std::atomic<int> stopSignal{0};
}  // namespace

int StopSignal() { return stopSignal.load(); }

int RequestStop(int signal) {
  if (signal == 0) {
    stopSignal = 0;
    return 0;
  }
  // A failed exchange loads the held signal into expected: with SIGTERM held, SIGINT changes
  // nothing and SIGTERM is returned.
  int expected = 0;
  return stopSignal.compare_exchange_strong(expected, signal) ? signal : expected;
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

}  // namespace stats
