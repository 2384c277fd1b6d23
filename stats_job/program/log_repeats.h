// The job's log collapses a line repeated at once: the first is written, the others counted,
// and "<line> (repeated N more times)" follows with the next different line or at exit. A
// store that fails the same way thousands of times then costs two lines, not thousands.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace stats {

// Collapses repeated lines ("YYYY/MM/DD HH:MM:SS message\n", as the logger writes them: the
// message decides) on their way to out. Safe from any thread.
class RepeatCollapser {
 public:
  explicit RepeatCollapser(std::function<void(std::string_view)> out) : out_(std::move(out)) {}

  void Line(std::string_view line);
  // Writes the pending "(repeated N more times)" line, if any.
  void Flush();

 private:
  void TellLocked(std::string_view stamp);

  const std::function<void(std::string_view)> out_;
  std::mutex mutex_;
  std::string last_;       // the last line written, stamp and newline included
  std::string lastStamp_;  // the stamp of its last repeat
  long more_ = 0;          // the times it came again since
};

// Installs a collapser writing to standard error as the process logger's sink, and a
// handler that flushes it at a normal exit. Once per process.
void CollapseRepeatedLogLines();

// Flushes the installed collapser, and standard error as far as it takes text (see
// FlushStandardError): before the process ends in a way that skips exit handlers (_exit).
void FlushRepeatedLogLines();

}  // namespace stats
