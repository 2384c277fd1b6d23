#include "stats_job/core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

namespace stats {

namespace {

Status Failed(const std::string& path, std::string_view what, int error) {
  return Error(Code::kIo, fmt::format("{}: {}: {}", path, what, std::strerror(error)));
}

// Why content could not all be written to fd; nothing when it was.
std::optional<std::string> WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::strerror(errno);
    // No error and no progress: errno tells nothing of this write, and trying again may
    // never end.
    if (n == 0) return "nothing was written, and no error was reported";
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// As many links as the system follows in one path before it gives up (ELOOP).
constexpr int kMaxLinks = 40;

// The file that path leads to: path itself, or the file its symbolic link (and the links
// that one leads to) names, a relative link read from the link's folder; nothing for a
// loop of links.
std::optional<std::filesystem::path> FileAt(std::filesystem::path path) {
  std::error_code error;
  for (int links = 0; std::filesystem::is_symlink(path, error); ++links) {
    if (links == kMaxLinks) return std::nullopt;
    const std::filesystem::path next = std::filesystem::read_symlink(path, error);
    if (error) break;  // gone meanwhile: the path as it is
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;
}

}  // namespace

std::string OutputIdentity(const std::string& path) {
  const std::filesystem::path target = FileAt(path).value_or(path);
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(target, error);
  if (error) return target.string();
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
  return (error ? absolute.lexically_normal() : resolved).string();
}

Status ReplaceFile(const std::string& path, std::string_view content) {
  // Through a symbolic link, the file it leads to is replaced and the link stays: that is the
  // file CheckReplaceable judged. The content never goes through a link: it is written to a
  // new file of this process's and renamed over a name that is no link.
  const std::optional<std::filesystem::path> target = FileAt(path);
  if (!target) return Failed(path, "cannot be followed", ELOOP);
  if (!target->has_filename()) return Error(Code::kIo, fmt::format("{}: names a folder, not a file", path));
  const std::filesystem::path folder = target->has_parent_path() ? target->parent_path() : ".";

  // A name of this process's own, made with O_EXCL: a file or link someone placed under a
  // guessable name is never written through.
  static std::atomic<unsigned> serial{0};
  std::string temporary;
  int fd = -1;
  while (fd < 0) {
    temporary = (folder / fmt::format(".{}.{}.{}.tmp", target->filename().string(), ::getpid(), serial++)).string();
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return Failed(path, "cannot create a file in its folder", errno);
  }
  std::optional<std::string> cause = WriteAll(fd, content);
  if (!cause && ::fsync(fd) != 0) cause = std::strerror(errno);
  if (::close(fd) != 0 && !cause) cause = std::strerror(errno);
  if (cause) {
    ::unlink(temporary.c_str());
    return Error(Code::kIo, fmt::format("{}: cannot write: {}", path, *cause));
  }
  if (::rename(temporary.c_str(), target->c_str()) != 0) {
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
