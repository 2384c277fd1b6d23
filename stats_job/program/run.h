// The run from the day table to the last summary line, and the program around it.
#pragma once

#include "stats_job/core/day_table.h"
#include "stats_job/core/ending.h"
#include "stats_job/program/options.h"
#include "stats_job/report/report.h"
#include "stats_job/program/settings.h"

namespace stats {

inline constexpr int kPoolSize = 2;

// The run after the table is built, logged and found to match the zone: stores, checks,
// passes, join, write-back, summary. Fills the report as it goes and ends it; returns the
// exit status.
int Run(DayTable& table, const Settings& settings, const RunOptions& options, RunReport& report);

// The whole program: arguments, report, table, zone, settings, run. Returns the exit status.
int Main(int argc, char** argv, DayTable& table);

}  // namespace stats
