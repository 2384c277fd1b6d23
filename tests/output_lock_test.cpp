// One run at a time per output: the lock beside each file, what a refused run is told, and
// a file of the lock's name that is someone else's.
#include "stats_job/program/output_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace stats {
namespace {

std::string Text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(OutputLock, OneRunAtATimePerOutput) {
  const std::filesystem::path folder = std::filesystem::path(testing::TempDir()) / "output-lock-test";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string report = (folder / "r.json").string(), page = (folder / "p.html").string();
  {
    OutputLock first;
    ASSERT_TRUE(first.Acquire({{"--report", report}, {"--report-page", page}}).ok());
    EXPECT_TRUE(Text(report + ".lock").starts_with("process ")) << "it says who holds it";
    // Another run given the page alone is refused, and told who holds it.
    OutputLock second;
    const Status refused = second.Acquire({{"--report-page", page}});
    EXPECT_TRUE(Is(refused, Code::kLocked)) << refused.message();
    EXPECT_NE(refused.message().find(page + ".lock is locked by another run (process "), std::string::npos)
        << refused.message();
    // Outputs of its own are free.
    OutputLock other;
    EXPECT_TRUE(other.Acquire({{"--report", (folder / "other.json").string()}}).ok());
  }
  OutputLock again;
  EXPECT_TRUE(again.Acquire({{"--report", report}}).ok()) << "the lock goes with its run; the file stays";

  // A file of the lock's name with other content is left as it is.
  const std::string notes = (folder / "notes.txt").string();
  std::ofstream(notes + ".lock") << "my notes";
  OutputLock refusedNotes;
  const Status s = refusedNotes.Acquire({{"--metrics", notes}});
  EXPECT_TRUE(Is(s, Code::kIo)) << s.message();
  EXPECT_EQ(Text(notes + ".lock"), "my notes");
  // A lock file that cannot be opened is no lock: the run is refused and told why. It holds
  // the other outputs' locks, to say so on them, until it goes.
  std::filesystem::create_directories(folder / "d.json.lock");
  const std::string mine = (folder / "mine.json").string();
  struct Unopenable {
    const char* name;
    std::string path, cause;
  } cases[] = {
      {"a folder that does not exist", (folder / "no" / "r.json").string(), "No such file or directory"},
      {"a lock file that is a folder", (folder / "d.json").string(), "Is a directory"},
  };
  for (const Unopenable& c : cases) {
    SCOPED_TRACE(c.name);
    {
      OutputLock unopenable;
      const Status refused = unopenable.Acquire({{"--metrics", c.path}, {"--report", mine}});
      EXPECT_TRUE(Is(refused, Code::kIo)) << refused.message();
      EXPECT_EQ(refused.message(), "--metrics " + c.path + ": its lock file " + c.path + ".lock cannot be opened: " +
                                       c.cause + "; a run does not write its outputs without their lock "
                                       "(--ignore-lock runs without it)");
      OutputLock meanwhile;
      EXPECT_TRUE(Is(meanwhile.Acquire({{"--report", mine}}), Code::kLocked)) << "the report's lock is held";
    }
    OutputLock next;
    EXPECT_TRUE(next.Acquire({{"--report", mine}}).ok()) << "and given back with the run";
  }
}

// Two runs that name one file by two paths take one lock; one run that names a file twice
// takes its lock once, not against itself.
TEST(OutputLock, OneFileOneLockHoweverItIsNamed) {
  const std::filesystem::path folder = std::filesystem::path(testing::TempDir()) / "output-lock-names";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "sub");
  const std::string nightly = (folder / "nightly.json").string();
  std::filesystem::create_symlink("nightly.json", folder / "latest.json");
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"a link to the file", (folder / "latest.json").string()},
      {"a dot in the path", (folder / "." / "nightly.json").string()},
      {"a folder and back", (folder / "sub" / ".." / "nightly.json").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputLock first;
    ASSERT_TRUE(first.Acquire({{"--report", nightly}}).ok());
    OutputLock second;
    EXPECT_TRUE(Is(second.Acquire({{"--report", c.path}}), Code::kLocked));
  }
  OutputLock twice;
  EXPECT_TRUE(twice.Acquire({{"--report", nightly}, {"--metrics", (folder / "latest.json").string()}}).ok())
      << "one file named twice is locked once";
  EXPECT_FALSE(std::filesystem::exists(folder / "latest.json.lock")) << "the lock lies beside the file itself";
}

}  // namespace
}  // namespace stats
