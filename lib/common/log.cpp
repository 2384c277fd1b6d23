#include "pushstats/common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

namespace pushstats::common {

namespace {

// One lock for the whole process keeps lines of several threads apart even when a line is
// longer than the pipe's atomic write size; it also guards the sink and the repeats.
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

void WriteToStandardError(std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, p, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone; nothing else can be told
    }
    p += written;
    left -= static_cast<std::size_t>(written);
  }
}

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
