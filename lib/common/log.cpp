#include "pushstats/common/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace pushstats::common {

void LogLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n).append(message);
  if (line.back() != '\n') line.push_back('\n');

  // One lock for the whole process keeps lines of several threads apart even when a
  // line is longer than the pipe's atomic write size.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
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

}  // namespace pushstats::common
