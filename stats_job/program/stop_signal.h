// Stop signals: SIGINT, SIGTERM and SIGHUP ask the run to stop at its next safe point
// (between two records, between two updates) instead of killing it halfway through a
// write-back. No handler takes them: they are blocked in every thread — so the store
// driver's threads never see them and no store call is interrupted — and a watcher thread
// waits for them.
//
// After the first signal the run has a grace to reach a safe point and end by itself. When
// it does not (a store call hangs on a store that stopped answering), the watcher calls the
// last words, which log what was and was not written, and ends the process with 128 + the
// signal. A second stop signal, of any of the three kinds, does the same at once, with 128 +
// the second signal. While the last words are being written, a further stop signal ends the
// process at once with 128 + that signal, whatever the last words are doing.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "stats_job/core/stop_flag.h"

namespace stats {

// How long the run may take to stop by itself after the first stop signal.
inline constexpr std::chrono::milliseconds kStopGrace{3000};

// The watcher, for the life of the run. Constructed in the main thread before any other
// thread exists (before the store driver is set up): it blocks the stop signals in the
// calling thread, so every thread started later inherits the mask. One at a time; each
// starts with no signal seen and no last words. Its destruction, when the run has ended,
// stops the watcher, or waits for the process to end when the watcher has begun to end it;
// the signals stay blocked, so one that comes while the process exits is ignored.
// The watcher sleeps until a signal comes, and takes no CPU while none does: its
// destruction wakes it with SIGRTMIN, which is blocked with the stop signals (and, sent from
// outside, ignored).
class StopWatcher {
 public:
  explicit StopWatcher(std::chrono::milliseconds grace = kStopGrace);
  ~StopWatcher();
  StopWatcher(const StopWatcher&) = delete;
  StopWatcher& operator=(const StopWatcher&) = delete;

 private:
  std::thread thread_;
};

// Called on a thread of the watcher's, with the signal, just before it ends the process:
// the run's closing lines for a run that could not write them itself (and, say, a report).
// The run's own thread is then stuck or busy: last words read only what that thread
// publishes under a lock of its own, and never wait for it.
using LastWords = std::function<void(int signal)>;

// Sets the last words (empty for none) and returns the ones set before. Setting waits while
// the watcher is calling them — and the process then ends — so that what they refer to may
// go away once this returns.
LastWords SetLastWords(LastWords words);

// Last words for as long as this object lives, none once it is gone: declared after what
// the words refer to, they never outlive it.
class ScopedLastWords {
 public:
  explicit ScopedLastWords(LastWords words) { SetLastWords(std::move(words)); }
  ~ScopedLastWords() { SetLastWords({}); }
  ScopedLastWords(const ScopedLastWords&) = delete;
  ScopedLastWords& operator=(const ScopedLastWords&) = delete;
};

// Called by the run when its last store call is behind it, before its closing lines: from
// then on the watcher leaves the closing lines to the run, and until they are written
// (EndingWritten) only a second signal ends the process early. False when the watcher has
// already begun ending the process: the run must then write nothing more, as the watcher's
// last words are being written instead.
bool BeginEnding();

// Called by the run once its closing lines are written, with the exit status it ends with:
// what is left is closing the store connections. Should that hang past the grace of a stop
// signal, the watcher ends the process with this status.
void EndingWritten(int status);

}  // namespace stats
