// The run from the day table to the last summary line, and the program around it.
#pragma once

#include "stats_job/day_table.h"
#include "stats_job/settings.h"

namespace stats {

// Exit statuses; a run stopped by a signal ends with 128 + the signal's number.
enum ExitCode { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };
inline constexpr int kPoolSize = 2;

struct RunOptions {
  bool dryRun = false;
  // Write the counts even when an input has nothing in the window (every count 0); without
  // it such a run stops before writing.
  bool allowEmpty = false;
};

// The run after the table is built, logged and found to match the zone: stores, checks,
// passes, join, write-back, summary. Returns the exit status.
int Run(DayTable& table, const Settings& settings, const RunOptions& options);

// The whole program: arguments, table, zone, settings, run. Returns the exit status.
int Main(int argc, char** argv, DayTable& table);

}  // namespace stats
