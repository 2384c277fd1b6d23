#include "stats_job/reads/retry.h"

#include <algorithm>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "pushstats/common/log.h"
#include "pushstats/mongodb/errors.h"
#include "stats_job/core/plural.h"
#include "stats_job/core/stop_flag.h"

namespace stats {

using pushstats::common::Log;

bool IsTransient(const Status& failure) {
  // The job's own failures (a corrupt record, a stop) are not the store's; the store's are
  // told apart by the library, from their domain and code.
  return !failure.ok() && failure.domain() != pushstats::common::ErrorDomain::kProgram &&
         pushstats::mongodb::IsTransient(failure);
}

bool RetryLog::Take(Retry retry) {
  const std::lock_guard lock(mutex_);
  if (left_ <= 0) return false;
  --left_;
  retries_.push_back(std::move(retry));
  return true;
}

std::vector<Retry> RetryLog::retries() const {
  const std::lock_guard lock(mutex_);
  return retries_;
}

bool WaitUnless(std::chrono::milliseconds wait, const std::function<bool()>& stop) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!stop()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
  }
  return false;
}

Status WithRetries(const RetryPolicy& policy, RetryLog& log, std::string_view what, std::string_view unit,
                   const std::function<bool()>& stop, const std::function<Status(std::int64_t& read)>& attempt) {
  // A unit that would be read again but for a stop signal ends as stopped, whether the
  // signal came during the attempt or during the wait after it: on every path of every read.
  const auto stopped = [](Status failure) {
    if (const int signal = StopSignal(); signal != 0) {
      return Error(Code::kStopped, fmt::format("stopped by {}", SignalName(signal)));
    }
    return failure;  // another unit's failure ends this one: the caller tells that one
  };
  std::chrono::milliseconds wait = policy.firstWait;
  for (int n = 1;; ++n) {
    std::int64_t read = 0;
    Status s = attempt(read);
    if (s.ok() || n >= policy.attempts || !IsTransient(s)) return s;
    if (stop()) return stopped(std::move(s));
    if (!log.Take(Retry{std::string(unit), n + 1, s.message()})) {
      Log(fmt::format("retry: {} failed after {} ({}); the read has used all its retries ({})", what,
                      Plural(read, "record", "records"), s.message(), policy.perRead));
      return s;
    }
    Log(fmt::format("retry: {} failed after {} ({}); it is read again from its start in {:.1f} s (attempt {} "
                    "of {}), what it had counted is discarded",
                    what, Plural(read, "record", "records"), s.message(), std::chrono::duration<double>(wait).count(),
                    n + 1, policy.attempts));
    if (!WaitUnless(wait, stop)) return stopped(std::move(s));
    wait *= 2;
  }
}

std::jthread StartThread(const std::function<void()>& work) { return std::jthread(work); }

std::size_t RunOnThreads(std::size_t threads, const std::function<void()>& work, const ThreadStarter& start) {
  std::vector<std::jthread> workers;
  workers.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    try {
      workers.push_back(start(work));
    } catch (const std::system_error& e) {
      // The threads started go on; joined by their destructors, whatever comes.
      Log(fmt::format("a thread of the read could not be started ({}): {} at once instead of {}", e.what(),
                      std::max<std::size_t>(workers.size(), 1), threads));
      break;
    }
  }
  if (workers.empty()) {
    work();
    return 1;
  }
  return workers.size();
}

}  // namespace stats
