/*
 * Holds back log lines whose message equals that of the last line written and passes all others
 * on. One mutex covers both the comparison and the writing, so a count comes out before the line
 * that ends it. The process logger feeds a single shared collapser, which a flush or a normal exit
 * makes tell its pending count.
 */
#include "stats_job/program/log_repeats.h"

#include <algorithm>
#include <cstdlib>

#include "pushstats/common/log.h"

namespace stats {

namespace {

// "2025/04/10 02:00:01 ": the stamp before every message.
constexpr std::size_t kStamp = 20;

// Never destroyed: a thread may log while the process exits.
RepeatCollapser& Installed() {
  static RepeatCollapser* const collapser = new RepeatCollapser(pushstats::common::WriteToStandardError);
  return *collapser;
}

}  // namespace

void RepeatCollapser::Line(std::string_view line) {
  const std::lock_guard lock(mutex_);
  if (line.size() > kStamp && last_.size() > kStamp && line.substr(kStamp) == std::string_view(last_).substr(kStamp)) {
    ++more_;
    lastStamp_ = line.substr(0, kStamp);
    return;
  }
  // Told before last_ is replaced, since the count quotes that line; it carries the new line's
  // stamp.
  TellLocked(line.substr(0, std::min(kStamp, line.size())));
  out_(line);
  last_ = line;
}

void RepeatCollapser::Flush() {
  const std::lock_guard lock(mutex_);
  TellLocked(lastStamp_);
}

void RepeatCollapser::TellLocked(std::string_view stamp) {
  if (more_ == 0) return;
  // more_ above 0 means last_ is longer than the stamp, so substr cannot throw.
  std::string message = last_.substr(kStamp);
  if (!message.empty() && message.back() == '\n') message.pop_back();
  out_(std::string(stamp) + message + " (repeated " + std::to_string(more_) + (more_ == 1 ? " more time)\n" : " more times)\n"));
  more_ = 0;
}

void CollapseRepeatedLogLines() {
  pushstats::common::SetLogSink([](std::string_view line) { Installed().Line(line); });
  std::atexit(FlushRepeatedLogLines);
}

void FlushRepeatedLogLines() {
  Installed().Flush();
  (void)pushstats::common::FlushStandardError();
}

}  // namespace stats
