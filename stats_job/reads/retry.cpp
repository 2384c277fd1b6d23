#include "stats_job/reads/retry.h"

#include <algorithm>
#include <iterator>
#include <cctype>
#include <system_error>

#include <fmt/format.h>

#include "pushstats/common/log.h"
#include "stats_job/core/stop_flag.h"

namespace stats {

using pushstats::common::Log;

namespace {

// Pieces of the driver's and the servers' messages for failures that may pass, in lower
// case: the wire (libmongoc's stream and socket errors), server selection, a primary that
// steps down or a server that shuts down, a cursor the server no longer has.
constexpr std::string_view kTransientTexts[] = {
    "socket error or timeout", "stream probably closed or timed out", "timeout reading from stream",
    "failed to send", "failure during socket delivery", "failure to send all requested bytes",
    "server closed connection", "could not establish stream", "could not find stream",
    "failed to connect", "failed connection to", "connection refused", "connection reset",
    "no suitable servers found", "not primary", "not master", "node is recovering",
    "stepped down", "shutdown in progress", "interrupted at shutdown", "quiesce mode",
};

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

}  // namespace

bool IsTransient(const Status& failure) {
  if (failure.ok() || Is(failure, Code::kStopped)) return false;
  const std::string text = Lower(failure.message());
  // "cursor id N not found", "CursorNotFound": the store lost the cursor (a restart, a failover).
  if (text.find("cursor") != std::string::npos && text.find("not found") != std::string::npos) return true;
  return std::any_of(std::begin(kTransientTexts), std::end(kTransientTexts),
                     [&](std::string_view piece) { return text.find(piece) != std::string::npos; });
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
  std::chrono::milliseconds wait = policy.firstWait;
  for (int n = 1;; ++n) {
    std::int64_t read = 0;
    Status s = attempt(read);
    if (s.ok() || n >= policy.attempts || !IsTransient(s) || stop()) return s;
    if (!log.Take(Retry{std::string(unit), n + 1, s.message()})) {
      Log(fmt::format("retry: {} failed after {} records ({}); the read has used all its {} retries", what, read,
                      s.message(), policy.perRead));
      return s;
    }
    Log(fmt::format("retry: {} failed after {} records ({}); it is read again from its start in {:.1f} s (attempt {} "
                    "of {}), what it had counted is discarded",
                    what, read, s.message(), std::chrono::duration<double>(wait).count(), n + 1, policy.attempts));
    if (!WaitUnless(wait, stop)) {
      if (const int signal = StopSignal(); signal != 0) {
        return Error(Code::kStopped, fmt::format("stopped by {}", SignalName(signal)));
      }
      return s;
    }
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
