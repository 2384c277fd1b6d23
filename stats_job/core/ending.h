// Why a run ended, as a code: the exit status follows from it and the report names it, so
// that callers (and schedulers reading the report) branch on it, not on log text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace stats {

// Exit statuses; a run stopped by a signal ends with 128 + the signal's number.
enum ExitCode { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

enum class Ending : std::uint8_t {
  kRunning,           // not ended yet: a report written while the run goes on
  kCompleted,         // every day was written (or, in a dry run, would have been)
  kUsageError,        // the command line; nothing was contacted
  kSettingsError,     // the environment's settings; nothing was contacted
  kWrongZone,         // the local zone is not UTC+8 throughout the window; nothing was contacted
  kStoreSetupFailed,  // a store's client could not be made; nothing was read or written
  kCheckFailed,       // a check before the passes failed; nothing was read or written
  kReadFailed,        // a pass failed or ended early; nothing was written
  kEmptyInput,        // an input had nothing in the window (and --allow-empty was not given); nothing was written
  kWriteFailed,       // some days were not written; a rerun sets them
  kNoEvidence,        // days over without a usable push record were not written (--allow-empty writes them)
  kStopped,           // a stop signal
  kCount
};

struct EndingRow {
  std::string_view name;  // as the report writes it
  int exitStatus;         // kStopped: 128 + the signal's number; kRunning: none (-1)
};

// One row per ending, in enumerator order.
inline constexpr std::array<EndingRow, static_cast<std::size_t>(Ending::kCount)> kEndings{{
    {"running", -1},
    {"completed", kExitOk},
    {"usage_error", kExitUsage},
    {"settings_error", kExitUsage},
    {"wrong_zone", kExitUsage},
    {"store_setup_failed", kExitFailed},
    {"check_failed", kExitFailed},
    {"read_failed", kExitFailed},
    {"empty_input", kExitFailed},
    {"write_failed", kExitFailed},
    {"no_evidence", kExitFailed},
    {"stopped", 128},
}};

constexpr const EndingRow& RowOf(Ending ending) { return kEndings[static_cast<std::size_t>(ending)]; }

// The exit status of an ending; signal is the stop signal's number for kStopped.
constexpr int ExitStatus(Ending ending, int signal = 0) {
  return ending == Ending::kStopped ? 128 + signal : RowOf(ending).exitStatus;
}

static_assert([] {
  for (const EndingRow& row : kEndings) {
    if (row.name.empty()) return false;
  }
  return true;
}(), "every ending needs a row in kEndings");

}  // namespace stats
