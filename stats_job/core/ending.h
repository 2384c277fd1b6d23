// How a run ends, in one place: the endings a report names, their exit statuses, and the
// table that maps each of the job's codes (core/status.h) to its ending and to the words of
// the run's last line. Schedulers read the ending from the report, not the log.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "stats_job/core/status.h"

namespace stats {

// Exit statuses; a run stopped by a signal ends with 128 + the signal's number. 75 is
// sysexits' EX_TEMPFAIL, which schedulers and their wrappers read as "try again later".
enum ExitCode { kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitTempFail = 75 };

enum class Ending : std::uint8_t {
  kRunning,           // not ended yet: a report written while the run goes on
  kCompleted,         // every day was written (or, in a dry run, would have been)
  kCompletedSkipping, // --skip-days-without-evidence: the days with evidence written, the others named
  kNothingToDo,       // the window lies wholly after today: nothing was checked or written (no success)
  kUsageError,        // the command line; nothing was contacted
  kSettingsError,     // the environment's settings; nothing was contacted
  kWrongZone,         // the local zone is not UTC+8 throughout the window; nothing was contacted
  kLockHeld,          // another run holds the outputs' lock; nothing was contacted or written
  kStoreSetupFailed,  // a store's client could not be made; nothing was read or written
  kLoginRefused,      // the push store refused the login; nothing was read or written
  kCheckFailed,       // a check before the reads failed; nothing was read or written
  kReadFailed,        // a read failed or ended early; nothing was written
  kEmptyInput,        // an input had nothing in the window (and --allow-empty was not given); nothing was written
  kWriteFailed,       // some days were not written; a rerun sets them
  kNoEvidence,        // days over without a usable push record were not written (--allow-empty writes them)
  kOutputFailed,      // the run's report, page or metrics could not be written at its end
  kStopped,           // a stop signal
  kCount
};

struct EndingRow {
  std::string_view name;     // as the report and the metrics write it
  int exitStatus;            // kStopped: 128 + the signal's number; kRunning: none (-1)
  std::string_view meaning;  // for --help and the documents' exit-status table (EndingsHelp)
};

// One row per ending, in enumerator order. --help's exit status and the documents' table
// are rendered from it (report/endings_help.h).
inline constexpr std::array<EndingRow, static_cast<std::size_t>(Ending::kCount)> kEndings{{
    {"running", -1, "the run goes on (the report and metrics written while it runs)"},
    {"completed", kExitOk,
     "every day of the window that is over and has evidence was written (in a dry run: would have been); days "
     "without a statistics document had nothing to set, days not over have nothing yet, and the log names both"},
    {"completed_skipping_days", kExitOk,
     "with --skip-days-without-evidence: the days with evidence were written, those without are named and left"},
    {"nothing_to_do", kExitOk,
     "the window lies wholly after today: nothing was checked or written, and the last success stays where it was"},
    {"usage_error", kExitUsage,
     "the command line: an unknown option, a malformed date, a window reversed or beyond 365 days, a refused "
     "collection name, an output or its lock file that cannot be written at the start; nothing was contacted"},
    {"settings_error", kExitUsage, "the environment's settings; nothing was contacted"},
    {"wrong_zone", kExitUsage, "the local zone is not UTC+8 throughout the window; nothing was contacted"},
    {"lock_held", kExitTempFail,
     "another run holds the lock of the same report, page or metrics; nothing was contacted or written, and the "
     "other run's outputs are left as they are: try again later"},
    {"store_setup_failed", kExitFailed, "a store's client could not be made; nothing was read or written"},
    {"login_refused", kExitFailed,
     "the push store refused the login of its user (a wrong password or user); nothing was read or written"},
    {"check_failed", kExitFailed,
     "a check before the reads: a store did not answer, lacks its input collection, or has no statistics document "
     "for any day of the window (the day documents must exist before the night runs); nothing was read or written"},
    {"read_failed", kExitFailed, "a read failed or ended early; nothing was written"},
    {"empty_input", kExitFailed,
     "an input has nothing usable in the window and --allow-empty was not given; nothing was written"},
    {"write_failed", kExitFailed,
     "some days' updates failed, or the push store was lost and the rest was not sent; the days are named and a "
     "rerun sets them"},
    {"no_evidence", kExitFailed,
     "days over without a usable push record were not written (the others were); they are named"},
    {"output_failed", kExitFailed,
     "the run went through, but its report, page or metrics could not be written at the end"},
    {"stopped", 128, "stopped by SIGHUP, SIGINT or SIGTERM (128 + the signal)"},
}};

constexpr const EndingRow& RowOf(Ending ending) { return kEndings[static_cast<std::size_t>(ending)]; }

// The exit status of an ending; signal is the stop signal's number for kStopped.
constexpr int ExitStatus(Ending ending, int signal = 0) {
  return ending == Ending::kStopped ? 128 + signal : RowOf(ending).exitStatus;
}

static_assert([] {
  for (const EndingRow& row : kEndings) {
    if (row.name.empty() || row.meaning.empty()) return false;
  }
  return true;
}(), "every ending needs a row in kEndings");

// What a failure with a code makes of the run.
struct CodeRow {
  Code code;
  Ending ending;
  // The run's last line is this, then the failure's message: "job stopped: " for a run
  // that stops before it writes, "job failed: " for one whose writing fell short (see
  // LastLine).
  std::string_view lead;
};

// One row per code, in the order of Code.
inline constexpr std::array<CodeRow, kCodeCount> kCodes{{
    {Code::kUsage, Ending::kUsageError, "job stopped: "},
    {Code::kSettings, Ending::kSettingsError, ""},
    {Code::kWrongZone, Ending::kWrongZone, "job stopped: "},
    {Code::kIo, Ending::kUsageError, "job stopped: "},
    {Code::kLocked, Ending::kLockHeld, "job stopped: "},
    {Code::kStoreSetup, Ending::kStoreSetupFailed, "job stopped: "},
    {Code::kCheckFailed, Ending::kCheckFailed, "job stopped: "},
    {Code::kReadFailed, Ending::kReadFailed, "job stopped: "},
    {Code::kStopped, Ending::kStopped, "job stopped: "},
    {Code::kEmptyInput, Ending::kEmptyInput, "job stopped: "},
    {Code::kNoEvidence, Ending::kNoEvidence, "job failed: "},
    {Code::kWriteFailed, Ending::kWriteFailed, "job failed: "},
    {Code::kBadReport, Ending::kUsageError, "job stopped: "},
    {Code::kStoreLost, Ending::kWriteFailed, "job stopped: "},
    {Code::kLoginRefused, Ending::kLoginRefused, "job stopped: "},
}};

static_assert([] {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (static_cast<std::size_t>(kCodes[i].code) != i + 1) return false;
  }
  return true;
}(), "every code needs its row in kCodes, in the order of Code");

// The row of a failure's code; a library's failure carried up as it is counts as a read's.
// A code outside the table (a number no Code names) counts as a read's failure too.
constexpr const CodeRow& RowOf(Code code) {
  const auto i = static_cast<std::size_t>(code);
  return i >= 1 && i <= kCodes.size() ? kCodes[i - 1] : kCodes[static_cast<std::size_t>(Code::kReadFailed) - 1];
}
inline const CodeRow& RowOf(const Status& failure) { return RowOf(CodeOf(failure)); }

// The run's last line for a failure: its row's lead and its message, or "job " and a message
// that says itself how the run stopped ("stopped by SIGTERM during the write-back: ...").
inline std::string LastLine(const Status& failure) {
  if (failure.message().starts_with("stopped by ")) return "job " + failure.message();
  return std::string(RowOf(failure).lead) + failure.message();
}

}  // namespace stats
