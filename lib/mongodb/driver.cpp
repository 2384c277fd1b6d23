#include "pushstats/mongodb/driver.h"

#include <mongoc/mongoc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "driver_log.h"
#include "pushstats/common/log.h"
#include "uri.h"

namespace pushstats::mongodb {

namespace {

// The capture of this thread, if any.
thread_local DriverLogCapture* capture = nullptr;

// A line of the driver's, into the process logger, which collapses repeats (the driver
// repeats a failure for every connection attempt: 60 times "Cannot load Certificate
// Authorities" in one server selection).
void LogDriverLine(const std::string& line) { common::Log(line); }

// Errors, criticals and warnings; the driver's informational and debugging chatter is not
// for the process log.
void DriverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  if (level > MONGOC_LOG_LEVEL_WARNING) return;
  // Its warnings quote parts of connection strings ("Unsupported compressor: '...'").
  std::string line = MaskSecretWords(fmt::format("{}: {}", domain, message));
  if (capture && level <= MONGOC_LOG_LEVEL_ERROR) {
    capture->Keep(MaskSecretWords(message), std::move(line));
    return;
  }
  LogDriverLine(std::move(line));
}

// The driver's lines into the process logger (see InstallDriverLog).
void SetDriverLogHandler() {
  mongoc_log_set_handler(DriverLog, nullptr);
}

}  // namespace

void EnsureDriverInitialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    // The driver's own handler writes its informational and debugging lines to standard
    // output, which belongs to the program: from the first use on, its lines go through
    // the process logger instead.
    SetDriverLogHandler();
  });
}

void DropDriverCounters() {
  char name[32];
  const auto end = fmt::format_to_n(name, sizeof name - 1, "/mongoc-{}", static_cast<unsigned>(::getpid())).out;
  *end = '\0';
  ::shm_unlink(name);
}

DriverLogCapture::DriverLogCapture() { capture = this; }

DriverLogCapture::~DriverLogCapture() { capture = nullptr; }

void DriverLogCapture::Keep(std::string message, std::string line) {
  errors_.push_back(std::move(message));
  lines_.push_back(std::move(line));
}

void DriverLogCapture::Release() {
  for (const std::string& line : lines_) LogDriverLine(line);
  errors_.clear();
  lines_.clear();
}

void InstallDriverLog() {
  EnsureDriverInitialised();
  SetDriverLogHandler();
}

}  // namespace pushstats::mongodb
