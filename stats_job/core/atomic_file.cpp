#include "stats_job/core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace stats {

namespace {

Status Failed(const std::string& path, std::string_view what, int error) {
  return Error(Code::kIo, fmt::format("{}: {}: {}", path, what, std::strerror(error)));
}

bool WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Status ReplaceFile(const std::string& path, std::string_view content) {
  const std::filesystem::path target(path);
  if (!target.has_filename()) return Error(Code::kIo, fmt::format("{}: names a folder, not a file", path));
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";

  // A name of this process's own, made with O_EXCL: a file or link someone placed under a
  // guessable name is never written through.
  static std::atomic<unsigned> serial{0};
  std::string temporary;
  int fd = -1;
  while (fd < 0) {
    temporary = (folder / fmt::format(".{}.{}.{}.tmp", target.filename().string(), ::getpid(), serial++)).string();
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return Failed(path, "cannot create a file in its folder", errno);
  }
  const bool written = WriteAll(fd, content) && ::fsync(fd) == 0;
  const int writeError = errno;
  if (::close(fd) != 0 || !written) {
    const int error = written ? errno : writeError;
    ::unlink(temporary.c_str());
    return Failed(path, "cannot write", error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return Failed(path, "cannot replace it", error);
  }
  // The rename itself reaches the disk with the folder.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return Status::Ok();
}

Status CheckReplaceable(const std::string& path, bool (*ours)(std::string_view content), std::string_view what) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return Status::Ok();
    return Failed(path, "cannot be looked at", errno);
  }
  const auto refuse = [&](std::string_view why) {
    return Error(Code::kIo, fmt::format("{}: {} and is not {}; it is not replaced", path, why, what));
  };
  if (S_ISDIR(info.st_mode)) return refuse("is a folder");
  if (!S_ISREG(info.st_mode)) return refuse("is not a regular file");
  if (info.st_size == 0) return Status::Ok();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failed(path, "cannot be read", errno);
  std::ostringstream content;
  content << in.rdbuf();
  if (!ours(content.str())) return refuse("exists");
  return Status::Ok();
}

}  // namespace stats
