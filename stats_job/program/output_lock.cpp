#include "stats_job/program/output_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fmt/format.h>

#include "stats_job/core/atomic_file.h"

namespace stats {

namespace {

// What a lock file holds: "process 4242 since 2025/04/10 02:00:01".
constexpr std::string_view kHolder = "process ";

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

Status OutputLock::Acquire(const std::vector<Output>& outputs) {
  Status failed;  // the first lock that could not be taken for another cause than a run holding it
  const auto fail = [&failed](Status s) {
    if (failed.ok()) failed = std::move(s);
  };
  std::vector<std::string> taken;  // one lock per file, however its outputs name it
  for (const auto& [option, path] : outputs) {
    if (path.empty()) continue;
    // The lock of the file the output reaches, so that two runs naming it by two paths (a
    // link, "./") take one lock.
    const std::string lock = OutputIdentity(path) + ".lock";
    if (std::find(taken.begin(), taken.end(), lock) != taken.end()) continue;
    taken.push_back(lock);
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    // A run that cannot take its lock does not run unlocked: another run could be writing
    // the same file at once.
    if (fd < 0) {
      fail(Error(Code::kIo, fmt::format("{} {}: its lock file {} cannot be opened: {}; a run does not write its "
                                        "outputs without their lock (--ignore-lock runs without it)",
                                        option, path, lock, std::strerror(errno))));
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      const std::string holder = ReadAll(fd);
      ::close(fd);
      if (error == EWOULDBLOCK) {
        Release();
        return Error(Code::kLocked, fmt::format("{} is locked by another run ({}): two runs given the same file would "
                                                "overwrite each other's report; --ignore-lock runs all the same",
                                                lock, holder.empty() ? "unknown" : holder));
      }
      fail(Error(Code::kIo, fmt::format("{} {}: cannot lock {}: {}", option, path, lock, std::strerror(error))));
      continue;
    }
    // A file of that name that is not one of these locks (someone's notes) is not written over.
    if (const std::string before = ReadAll(fd); !before.empty() && !before.starts_with(kHolder)) {
      ::close(fd);
      fail(Error(Code::kIo, fmt::format("{} {}: {} exists and is not a lock of stats_job; it is not replaced", option,
                                        path, lock)));
      continue;
    }
    // Who holds it, for the message of a run refused.
    const std::time_t now = std::time(nullptr);
    char started[32];
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(started, sizeof started, "%Y/%m/%d %H:%M:%S", &local);
    const std::string holder = fmt::format("{}{} since {}\n", kHolder, ::getpid(), started);
    if (::ftruncate(fd, 0) == 0) {
      [[maybe_unused]] const ssize_t n = ::pwrite(fd, holder.data(), holder.size(), 0);
    }
    fds_.push_back(fd);
  }
  return failed;
}

}  // namespace stats
