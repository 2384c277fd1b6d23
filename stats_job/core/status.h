// How the job's internal steps report a failure: one Status carrying the text of the one
// line that the step's caller logs. Steps themselves log only what the store layer fixes
// ("mgo find err", "更新错误", ...) and their progress.
#pragma once

#include <string>
#include <utility>

namespace stats {

class [[nodiscard]] Status {
 public:
  static Status Ok() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message), true); }

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  Status() = default;
  Status(std::string message, bool failed) : message_(std::move(message)), failed_(failed) {}

  std::string message_;
  bool failed_ = false;
};

}  // namespace stats
