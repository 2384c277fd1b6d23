#include "stats_job/program/stop_signal.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "pushstats/common/log.h"
#include "pushstats/mongodb/client.h"

namespace stats {

namespace {

using pushstats::common::Log;
using Clock = std::chrono::steady_clock;

// Wakes the watcher when the run has ended: sent to the watcher's thread only, and blocked
// with the stop signals in every thread, so it is never delivered as a signal. The watcher
// sleeps until a stop signal or this one comes (a timed wait only while a grace runs).
int WakeSignal() { return SIGRTMIN; }

// How often the watcher looks again, once the grace has run out, whether a run that is
// writing its closing lines has written them.
constexpr std::chrono::milliseconds kClosingLinesPoll{100};

// Who writes the closing lines: nobody yet, the run (BeginEnding), or the watcher.
enum class ClosingLinesBy { kNobody, kRun, kWatcher };

// The state a signal changes: process-wide by nature. Reset by each StopWatcher.
struct StopState {
  std::atomic<ClosingLinesBy> closingLinesBy{ClosingLinesBy::kNobody};
  std::atomic<bool> runEnded{false};
  std::atomic<int> endStatus{-1};  // the run's exit status once its closing lines are written
  std::mutex lastWordsMutex;  // held while the last words are set or called
  LastWords lastWords;
};

StopState& State() {
  static StopState state;
  return state;
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, WakeSignal()}) sigaddset(&set, s);
  return set;
}

// Takes the ending from the run: false when the run is writing its closing lines itself.
bool ClaimEnding() {
  ClosingLinesBy expected = ClosingLinesBy::kNobody;
  return State().closingLinesBy.compare_exchange_strong(expected, ClosingLinesBy::kWatcher);
}

// Ends the process at once, without the destructors and exit handlers that other threads
// may still be using; the log is flushed (as far as standard error takes it) and the
// driver's counters are removed first, as a normal exit would.
[[noreturn]] void ExitNow(int status) {
  pushstats::common::FlushLog();
  (void)pushstats::common::FlushStandardError();
  pushstats::mongodb::DropDriverCounters();
  ::_exit(status);
}

// Ends the process with 128 + signal after the last words.
[[noreturn]] void EndWithLastWords(int signal) {
  StopState& state = State();
  {
    std::lock_guard lock(state.lastWordsMutex);
    if (state.lastWords) state.lastWords(signal);
  }
  ExitNow(128 + signal);
}

// The last words on a thread of their own, which then ends the process: the watcher stays
// free to end it at once on another stop signal while they hang (writing a report to a disk
// that stopped answering, say). Without a thread to be had, on the watcher's own.
void StartLastWords(int signal) {
  try {
    std::thread(EndWithLastWords, signal).detach();
  } catch (const std::system_error&) {
    EndWithLastWords(signal);
  }
}

// Waits for one of the signals, until the deadline when there is one: the signal, or 0
// when the deadline passed first.
int WaitForSignal(const sigset_t& signals, const std::optional<Clock::time_point>& deadline) {
  while (true) {
    int signal = 0;
    if (!deadline) {
      signal = ::sigwaitinfo(&signals, nullptr);
    } else {
      const auto left = std::max(Clock::duration::zero(), *deadline - Clock::now());
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec wait{static_cast<time_t>(seconds.count()),
                          static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
      signal = ::sigtimedwait(&signals, nullptr, &wait);
      if (signal < 0 && errno == EAGAIN) return 0;
    }
    if (signal > 0) return signal;
    // EINTR (a signal outside the set, handled by a handler of the process): wait on.
  }
}

void Watch(sigset_t signals, std::chrono::milliseconds grace) {
  StopState& state = State();
  std::optional<Clock::time_point> deadline;
  // Once the last words are started the process ends, by them or by the next stop signal;
  // the watcher no longer returns, even when the run ends (its end waits for the watcher).
  bool speaking = false;
  while (true) {
    const int signal = WaitForSignal(signals, speaking ? std::nullopt : deadline);
    if (state.runEnded && !speaking) return;
    if (signal == WakeSignal()) continue;  // not from the run's end: sent from outside, ignored
    if (speaking) {
      Log(fmt::format("{} received while the last words are written: the process ends now", SignalName(signal)));
      ExitNow(128 + signal);
    }
    if (signal > 0 && StopSignal() == 0) {
      RequestStop(signal);
      deadline = Clock::now() + grace;
      Log(fmt::format("{} received: the run stops at its next safe point, at the latest in {} s", SignalName(signal),
                      std::chrono::duration<double>(grace).count()));
    } else if (signal > 0) {
      Log(fmt::format("{} received after {}: the process ends now", SignalName(signal), SignalName(StopSignal())));
      // Without last words when the run is writing its own closing lines.
      if (!ClaimEnding()) ExitNow(128 + signal);
      StartLastWords(signal);
      speaking = true;
    } else if (deadline) {
      if (ClaimEnding()) {
        Log(fmt::format("the run did not reach a safe point within {} s of {}; ending it",
                        std::chrono::duration<double>(grace).count(), SignalName(StopSignal())));
        StartLastWords(StopSignal());
        speaking = true;
        continue;
      }
      if (const int status = state.endStatus; status >= 0) {
        Log(fmt::format("the run's closing lines are written, but its store connections did not close within {} s "
                        "of {}; the process ends now",
                        std::chrono::duration<double>(grace).count(), SignalName(StopSignal())));
        ExitNow(status);
      }
      deadline = Clock::now() + kClosingLinesPoll;  // the run is writing its closing lines
    }
  }
}

}  // namespace

StopWatcher::StopWatcher(std::chrono::milliseconds grace) {
  StopState& state = State();
  RequestStop(0);
  state.closingLinesBy = ClosingLinesBy::kNobody;
  state.runEnded = false;
  state.endStatus = -1;
  SetLastWords({});
  const sigset_t signals = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  thread_ = std::thread(Watch, signals, grace);
}

StopWatcher::~StopWatcher() {
  State().runEnded = true;
  // The wake stays pending when the watcher is not waiting yet: its next wait returns at once.
  ::pthread_kill(thread_.native_handle(), WakeSignal());
  thread_.join();
}

LastWords SetLastWords(LastWords words) {
  StopState& state = State();
  std::lock_guard lock(state.lastWordsMutex);
  return std::exchange(state.lastWords, std::move(words));
}

bool BeginEnding() {
  ClosingLinesBy expected = ClosingLinesBy::kNobody;
  return State().closingLinesBy.compare_exchange_strong(expected, ClosingLinesBy::kRun) || expected == ClosingLinesBy::kRun;
}

void EndingWritten(int status) { State().endStatus = status; }

}  // namespace stats
