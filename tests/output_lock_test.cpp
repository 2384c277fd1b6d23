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
  // A folder that does not exist locks nothing: the output's own write says why.
  OutputLock missing;
  EXPECT_TRUE(missing.Acquire({{"--report", (folder / "no" / "r.json").string()}}).ok());
}

}  // namespace
}  // namespace stats
