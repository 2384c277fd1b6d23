// Replacing a file atomically: through symbolic links, and when the system writes nothing.
#include "stats_job/core/atomic_file.h"

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// While set, a write to any file but the standard streams reports success and writes
// nothing, as a broken file system may.
std::atomic<bool> writeNothing{false};

}  // namespace

// Every write of this test program comes through here.
extern "C" ssize_t write(int fd, const void* data, size_t size) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static const auto next = reinterpret_cast<Write>(::dlsym(RTLD_NEXT, "write"));
  if (writeNothing && fd > STDERR_FILENO) return 0;
  return next(fd, data, size);
}

namespace stats {
namespace {

namespace fs = std::filesystem;

// Folders of this process's own (ctest runs the cases in two zones at once), removed after
// each case.
class ReplaceFileTest : public testing::Test {
 protected:
  void TearDown() override { fs::remove_all(root_); }
  fs::path Folder(const std::string& name) const {
    const fs::path folder = root_ / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
  }

 private:
  const fs::path root_ = fs::path(testing::TempDir()) / ("atomic-file-" + std::to_string(::getpid()));
};

std::string Content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::size_t Entries(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// A report path that is a symbolic link replaces the file the link leads to, which is the
// one CheckReplaceable judged, and leaves the link as it was.
TEST_F(ReplaceFileTest, ThroughASymbolicLinkReplacesTheFileItLeadsTo) {
  struct Case {
    const char* name;
    bool absolute;   // the link names its file by an absolute path
    bool chained;    // through a second link
    bool fileThere;  // the file exists before
  };
  const Case cases[] = {
      {"relative link", false, false, true},
      {"absolute link", true, false, true},
      {"link to a link", false, true, true},
      {"link to no file yet", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path links = Folder("links"), files = Folder("files");
    const fs::path file = files / "report.json", link = links / "report.json";
    if (c.fileThere) std::ofstream(file) << "old";
    const fs::path named = c.absolute ? file : fs::path("../files/report.json");
    if (c.chained) {
      fs::create_symlink(named, links / "middle");
      fs::create_symlink("middle", link);
    } else {
      fs::create_symlink(named, link);
    }
    ASSERT_TRUE(CheckReplaceable(link.string(), [](std::string_view) { return true; }, "a test file").ok());
    const Status s = ReplaceFile(link.string(), "new");
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Content(file), "new");
    EXPECT_EQ(Entries(files), 1u) << "no temporary file is left behind";
    EXPECT_EQ(Entries(links), c.chained ? 2u : 1u);
  }
  // A loop of links leads to no file: nothing is written.
  const fs::path folder = Folder("loop");
  fs::create_symlink("b", folder / "a");
  fs::create_symlink("a", folder / "b");
  const Status s = ReplaceFile((folder / "a").string(), "new");
  EXPECT_NE(s.message().find("a: cannot be followed: Too many levels of symbolic links"), std::string::npos)
      << s.message();
  EXPECT_EQ(Entries(folder), 2u);
}

// A write that writes nothing and reports no error fails the replacement with that cause,
// not with whatever errno held before.
TEST_F(ReplaceFileTest, AWriteThatWritesNothingIsAnError) {
  const fs::path folder = Folder("nothing-written");
  const fs::path path = folder / "report.json";
  std::ofstream(path) << "old";
  errno = ENOSPC;
  writeNothing = true;
  const Status s = ReplaceFile(path.string(), "new");
  writeNothing = false;
  EXPECT_EQ(s.message(), path.string() + ": cannot write: nothing was written, and no error was reported");
  EXPECT_EQ(Content(path), "old");
  EXPECT_EQ(Entries(folder), 1u) << "no temporary file is left behind";
}

}  // namespace
}  // namespace stats
