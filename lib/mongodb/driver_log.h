// The driver's log lines of one call, kept back instead of logged.
#pragma once

#include <string>
#include <vector>

namespace pushstats::mongodb {

// While one lives, the error lines the driver logs on this thread (its reasons for a
// connection string it refuses: "Port could not be parsed") are kept here instead of going
// to the process log; the other lines are logged as ever. Not nested.
class DriverLogCapture {
 public:
  DriverLogCapture();
  ~DriverLogCapture();
  DriverLogCapture(const DriverLogCapture&) = delete;
  DriverLogCapture& operator=(const DriverLogCapture&) = delete;

  // The messages kept, without the driver's domain, in order.
  const std::vector<std::string>& errors() const { return errors_; }
  // Logs them after all, as they would have been.
  void Release();

  // Called by the driver's log handler.
  void Keep(std::string message, std::string line);

 private:
  std::vector<std::string> errors_;
  std::vector<std::string> lines_;  // the same with their domain, as logged
};

}  // namespace pushstats::mongodb
