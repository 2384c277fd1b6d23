// Reads that outlive transient faults: a unit of a read (the whole read, one day) that
// fails with a transient error is read again from its start, its partial counts thrown
// away by the caller, a few times with waits in between; and the worker threads of a read
// of several days at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "stats_job/core/read_notes.h"
#include "stats_job/core/status.h"

namespace stats {

// Whether a read's failure may pass if the unit is read again: a network error or timeout,
// a server that is not (or no longer) the primary or is shutting down, a cursor the store
// lost, a server selection that found no server within its timeout. Anything else (a
// refused login, a query the store refuses, a corrupt record, a stop signal) is not. The
// store's failures are the library's Status, judged from their domain and code.
bool IsTransient(const Status& failure);

// How often and after how long a unit is read again.
struct RetryPolicy {
  int attempts = 4;                                  // per unit, the first included
  std::chrono::milliseconds firstWait{1000};         // before the first retry, doubled before each next
  int perRead = 20;                                  // retries in one read, over all its units
};

// The retries of one read, from any of its threads.
class RetryLog {
 public:
  explicit RetryLog(int budget) : left_(budget) {}
  // Records a retry; false (and nothing recorded) once the read's budget is spent.
  bool Take(Retry retry);
  std::vector<Retry> retries() const;

 private:
  mutable std::mutex mutex_;
  int left_;
  std::vector<Retry> retries_;
};

// Sleeps for `wait`, waking every few milliseconds to ask stop(); false when it said to stop.
bool WaitUnless(std::chrono::milliseconds wait, const std::function<bool()>& stop);

// Runs attempt() until it succeeds or fails for good: a failure that is not transient, the
// unit's last attempt, the read's budget spent, or stop() (a stop signal, another unit's
// failure). A transient failure that stop() keeps from being read again ends as kStopped
// when a stop signal has come, else as itself. Before each further attempt it logs "retry: <what> failed after N records
// (<cause>); ...", records the retry under unit in log and waits the policy's time.
// attempt() starts its unit afresh each time and tells, through `read`, how many records
// it had read when it failed.
Status WithRetries(const RetryPolicy& policy, RetryLog& log, std::string_view what, std::string_view unit,
                   const std::function<bool()>& stop, const std::function<Status(std::int64_t& read)>& attempt);

// Starts a thread that runs work; the threads a read runs its days on.
using ThreadStarter = std::function<std::jthread(const std::function<void()>&)>;
std::jthread StartThread(const std::function<void()>& work);

// Runs work on `threads` threads at once and waits for them; returns how many ran it. A
// thread that cannot be started is logged and the work goes on with those that could, on
// the calling thread when none could: the work must take its units from a shared queue.
std::size_t RunOnThreads(std::size_t threads, const std::function<void()>& work,
                         const ThreadStarter& start = StartThread);

}  // namespace stats
