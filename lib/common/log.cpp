#include "pushstats/common/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

namespace pushstats::common {

namespace {

// One lock for the whole process keeps lines of several threads apart even when a line is
// longer than the pipe's atomic write size; it also guards the sink.
struct Logger {
  std::mutex mutex;
  LogSink sink;
};

// Never destroyed: the driver's threads, and a thread that ends the process, may log while
// the process exits.
Logger& TheLogger() {
  static Logger* const logger = new Logger;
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

}  // namespace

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

LogSink SetLogSink(LogSink sink) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mutex);
  return std::exchange(logger.sink, std::move(sink));
}

}  // namespace pushstats::common
