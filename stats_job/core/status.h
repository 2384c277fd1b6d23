// How the job's steps report a failure: the libraries' one error type, with the job's own
// codes (domain kProgram). A step's caller branches on the code (core/ending.h maps each
// to how the run ends) and logs the message; steps themselves log only what the store layer
// fixes ("mgo find err", "更新错误", ...) and their progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "pushstats/common/status.h"

namespace stats {

using pushstats::common::Status;
template <class T>
using StatusOr = pushstats::common::StatusOr<T>;

// The job's codes, in domain kProgram.
enum class Code : std::int32_t {
  kUsage = 1,     // the command line: an option, a date, a window, a file named
  kSettings,      // the environment's settings
  kWrongZone,     // the local zone is not UTC+8 throughout the window
  kIo,            // a file of the run (report, page, metrics, lock) could not be read or written
  kLocked,        // another run holds an output's lock
  kStoreSetup,    // a store's client could not be made
  kCheckFailed,   // a check before the reads: a store that does not answer, a collection missing
  kReadFailed,    // a read failed or ended early
  kStopped,       // a stop signal
  kEmptyInput,    // an input has nothing in the window
  kNoEvidence,    // days over without a usable push record
  kWriteFailed,   // some days were not written
  kBadReport,     // a report that is not JSON, not this job's, or of a format not known
  kStoreLost,     // the push store was lost in the write-back: the days left were not sent
  kLoginRefused,  // the push store refused the login of its user
  kEnd            // not a code: one past the last, for the tables indexed by code
};
inline constexpr std::size_t kCodeCount = static_cast<std::size_t>(Code::kEnd) - 1;

inline Status Error(Code code, std::string message) {
  return Status(pushstats::common::ErrorDomain::kProgram, static_cast<std::int32_t>(code), std::move(message));
}

// The job's code of a status; a failure of a library carried up as it is reads as
// kReadFailed, success as 0.
inline Code CodeOf(const Status& status) {
  if (status.ok()) return Code{0};
  if (status.domain() == pushstats::common::ErrorDomain::kProgram) return static_cast<Code>(status.code());
  return Code::kReadFailed;
}

inline bool Is(const Status& status, Code code) { return !status.ok() && CodeOf(status) == code; }

}  // namespace stats
