// Captures what the process logger writes while it lives, instead of standard error.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "pushstats/common/log.h"

namespace testing_support {

class LogCapture {
 public:
  LogCapture()
      : previous_(pushstats::common::SetLogSink([this](std::string_view line) {
          std::lock_guard lock(mutex_);
          text_.append(line);
        })) {}
  ~LogCapture() { pushstats::common::SetLogSink(std::move(previous_)); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line logged so far, stamps and newlines included, with the count of a line
  // repeated at the end (the logger holds it back until the next different line).
  std::string text() const {
    pushstats::common::FlushLog();
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
  pushstats::common::LogSink previous_;
};

// Runs f while capturing the log; returns what was logged.
template <class F>
std::string Logged(F&& f) {
  const LogCapture capture;
  std::forward<F>(f)();
  return capture.text();
}

}  // namespace testing_support
