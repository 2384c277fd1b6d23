#include "pushstats/common/log.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace pushstats::common {

namespace {

using Clock = std::chrono::steady_clock;

// One lock for the whole process keeps lines of several threads apart; it also guards the
// sink and the repeats. It is never held across a write(2): lines for standard error are
// queued.
struct Logger {
  std::mutex mutex;
  LogSink sink;
  std::string last;       // the message of the last line written, stamp and newline left out
  std::string lastStamp;  // the stamp of its last repeat
  std::int64_t more = 0;  // the times it came again since
};

// Never destroyed: the driver's threads, and a thread that ends the process, may log while
// the process exits. A count still pending then is told at exit.
Logger& TheLogger() {
  static Logger* const logger = [] {
    auto* made = new Logger;
    std::atexit(FlushLog);
    return made;
  }();
  return *logger;
}

// What waits for standard error beyond this is dropped, and counted, rather than held: a
// standard error that never drains must not take the process's memory.
constexpr std::size_t kMostQueued = std::size_t{4} << 20;

// Standard error, written by a thread of its own. Callers queue their text and return, so a
// standard error that does not drain (a full pipe, a terminal paused with Ctrl-S, a log
// collector that stopped reading) stalls only that thread: nothing that another part of the
// process waits for (the stop of a run, say) is held while write(2) waits.
struct StandardError {
  std::mutex mutex;  // guards the fields below; never held across write(2)
  std::condition_variable queued, written;
  std::string queue;
  std::size_t dropped = 0;  // lines dropped since the last that went out
  bool writing = false;     // the writer has text out of the queue that it is writing
  bool started = false;     // the writer runs, or could not be started (threadless)
  bool threadless = false;  // no thread could be had: callers write themselves
  std::atomic<Clock::rep> lastProgress{0};  // when the writer last wrote a byte, or took text

  void Progress() { lastProgress = Clock::now().time_since_epoch().count(); }
};

StandardError& TheStandardError() {
  static StandardError* const out = new StandardError;
  return *out;
}

// Writes all of text to standard error, however long that takes; false once standard error
// is gone (closed, a pipe whose reader has gone).
bool WriteAll(std::string_view text, StandardError& out) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.Progress();
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string DroppedLine(std::size_t dropped) {
  return "(" + std::to_string(dropped) + (dropped == 1 ? " log line" : " log lines") +
         " dropped: standard error did not take them)\n";
}

[[noreturn]] void Writer() {
  StandardError& out = TheStandardError();
  std::string text;
  while (true) {
    {
      std::unique_lock lock(out.mutex);
      out.writing = false;
      out.written.notify_all();
      out.queued.wait(lock, [&] { return !out.queue.empty(); });
      text.clear();
      std::swap(text, out.queue);
      out.writing = true;
      out.Progress();
    }
    (void)WriteAll(text, out);  // standard error gone: nothing else can be told
  }
}

// Registered when the library is loaded, so that it runs after every exit handler that a
// program registers from main on (which may still log).
void FlushAtExit() { (void)FlushStandardError(); }
[[maybe_unused]] const int kFlushAtExit = std::atexit(FlushAtExit);

// The line to the sink, or to standard error. Under the logger's lock.
void Emit(Logger& logger, std::string_view line) {
  if (logger.sink) {
    // Logging is called from the driver's C callbacks and from fault handlers: a sink that
    // throws must not take the caller down, and its line goes to standard error instead.
    try {
      logger.sink(line);
      return;
    } catch (...) {
    }
  }
  WriteToStandardError(line);
}

// "<stamp><last message> (repeated N more times)", when the last line came again. Under
// the logger's lock.
void TellRepeats(Logger& logger) {
  if (logger.more == 0) return;
  const std::string line = logger.lastStamp + logger.last + " (repeated " +
                           CountOf(logger.more, "more time", "more times") + ")\n";
  logger.more = 0;
  Emit(logger, line);
}

}  // namespace

std::string CountOf(std::int64_t n, std::string_view one, std::string_view many) {
  std::string text = std::to_string(n);
  text += ' ';
  text += n == 1 ? one : many;
  return text;
}

void FlushLog() {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mutex);
  TellRepeats(logger);
}

void WriteToStandardError(std::string_view text) {
  StandardError& out = TheStandardError();
  {
    std::lock_guard lock(out.mutex);
    if (!out.started) {
      out.started = true;
      // The writer takes no signal: a program's signals go to the threads that wait for
      // them, whenever its first line is written.
      sigset_t all, previous;
      sigfillset(&all);
      ::pthread_sigmask(SIG_SETMASK, &all, &previous);
      try {
        std::thread(Writer).detach();
      } catch (const std::system_error&) {
        out.threadless = true;
      }
      ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    if (!out.threadless) {
      if (out.queue.size() + text.size() > kMostQueued) {
        ++out.dropped;
        return;
      }
      if (out.dropped > 0) {
        out.queue += DroppedLine(out.dropped);
        out.dropped = 0;
      }
      if (out.queue.empty() && !out.writing) out.Progress();  // a stall counts from here
      out.queue.append(text);
      out.queued.notify_one();
      return;
    }
  }
  (void)WriteAll(text, out);
}

bool FlushStandardError(std::chrono::milliseconds stalled) {
  StandardError& out = TheStandardError();
  std::unique_lock lock(out.mutex);
  while (out.writing || !out.queue.empty()) {
    const Clock::time_point last{Clock::duration(out.lastProgress.load())};
    if (Clock::now() - last >= stalled) return false;
    out.written.wait_for(lock, std::chrono::milliseconds(10));
  }
  return true;
}

void LogLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  // One entry, one line: a reader that splits the log at newlines (a collector, grep)
  // must not take the rest of a multi-line error text for entries of their own.
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n);
  for (const char c : message) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line.push_back(c);
    }
  }
  line.push_back('\n');

  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mutex);
  // A line the same as the one before, its time aside, is counted, and the count told with
  // the next different line (or FlushLog): a store that fails the same way thousands of
  // times costs two lines, whoever logs them.
  const std::string_view text = std::string_view(line).substr(n, line.size() - n - 1);
  if (!logger.last.empty() && text == logger.last) {
    ++logger.more;
    logger.lastStamp.assign(stamp, n);
    return;
  }
  TellRepeats(logger);
  logger.last = text;
  Emit(logger, line);
}

LogSink SetLogSink(LogSink sink) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mutex);
  // The count pending goes where its line went; the next line is compared with none.
  TellRepeats(logger);
  logger.last.clear();
  return std::exchange(logger.sink, std::move(sink));
}

}  // namespace pushstats::common
