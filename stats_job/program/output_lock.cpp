#include "stats_job/program/output_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fmt/format.h>

namespace stats {

namespace {

std::string ReadAll(int fd) {
  std::string text;
  char buffer[256];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 4096;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  return text;
}

}  // namespace

OutputLock::~OutputLock() { Release(); }

void OutputLock::Release() {
  for (const int fd : fds_) ::close(fd);  // closing the descriptor gives the lock back
  fds_.clear();
}

Status OutputLock::Acquire(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    const std::string lock = path + ".lock";
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      const int error = errno;
      Release();
      return Error(Code::kIo, fmt::format("{}: cannot open its lock file: {}", lock, std::strerror(error)));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      const std::string holder = ReadAll(fd);
      ::close(fd);
      Release();
      if (error == EWOULDBLOCK) {
        return Error(Code::kLocked, fmt::format("{} is locked by another run ({}): two runs given the same file would "
                                                "overwrite each other's report; --ignore-lock runs all the same",
                                                lock, holder.empty() ? "unknown" : holder));
      }
      return Error(Code::kIo, fmt::format("{}: cannot lock it: {}", lock, std::strerror(error)));
    }
    // Who holds it, for the message of a run refused.
    const std::time_t now = std::time(nullptr);
    char started[32];
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(started, sizeof started, "%Y/%m/%d %H:%M:%S", &local);
    const std::string holder = fmt::format("process {} since {}\n", ::getpid(), started);
    if (::ftruncate(fd, 0) == 0) {
      [[maybe_unused]] const ssize_t n = ::pwrite(fd, holder.data(), holder.size(), 0);
    }
    fds_.push_back(fd);
  }
  return Status::Ok();
}

}  // namespace stats
