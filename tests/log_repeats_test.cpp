// A line repeated at once is written once, and its repeats are told with the next different
// line or at the end.
#include "stats_job/program/log_repeats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace stats {
namespace {

// Feeds each case's lines to a RepeatCollapser, whose callback gathers what it lets through, then
// flushes and compares the whole list, so a repeat written too early or told twice fails too.
TEST(RepeatCollapser, RepeatsAreCountedNotWritten) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> written;  // after a flush
  };
  // The time in front is left out when lines are compared. The count carries the time of the line
  // that ends the repeats: with repeats at 02:00:02 and 02:00:03 it reads 02:00:04. At a flush it
  // has the last repeat's own time, 02:00:05.
  const Case cases[] = {
      {"different lines pass", {"2025/04/10 02:00:01 a\n", "2025/04/10 02:00:01 b\n"},
       {"2025/04/10 02:00:01 a\n", "2025/04/10 02:00:01 b\n"}},
      {"a repeat at another second still repeats",
       {"2025/04/10 02:00:01 report not written: x\n", "2025/04/10 02:00:02 report not written: x\n",
        "2025/04/10 02:00:03 report not written: x\n", "2025/04/10 02:00:04 next\n"},
       {"2025/04/10 02:00:01 report not written: x\n",
        "2025/04/10 02:00:04 report not written: x (repeated 2 more times)\n", "2025/04/10 02:00:04 next\n"}},
      {"one repeat, told at the end", {"2025/04/10 02:00:01 a\n", "2025/04/10 02:00:05 a\n"},
       {"2025/04/10 02:00:01 a\n", "2025/04/10 02:00:05 a (repeated 1 more time)\n"}},
      {"a line again after another is no repeat",
       {"2025/04/10 02:00:01 a\n", "2025/04/10 02:00:01 b\n", "2025/04/10 02:00:01 a\n"},
       {"2025/04/10 02:00:01 a\n", "2025/04/10 02:00:01 b\n", "2025/04/10 02:00:01 a\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> written;
    // The callback gets a view, so emplace_back makes a string of its own that outlasts the call.
    RepeatCollapser collapser([&](std::string_view line) { written.emplace_back(line); });
    for (const std::string& line : c.lines) collapser.Line(line);
    collapser.Flush();
    collapser.Flush();  // nothing more to tell
    EXPECT_EQ(written, c.written);
  }
}

}  // namespace
}  // namespace stats
