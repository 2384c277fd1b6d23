// The run from the day table to its last line, and the program around it.
#pragma once

#include "stats_job/core/day_table.h"
#include "stats_job/core/run_model.h"
#include "stats_job/program/settings.h"
#include "stats_job/report/report.h"

namespace stats {

inline constexpr int kPoolSize = 2;

// Ends the run with status (ok: it went through; the model's days say how it completed):
// its last line, the model's ending, every output written. A final output that cannot be
// written turns a success into a failure that says so. Returns the exit status. When the
// stop-signal watcher is already writing the run's last words, writes nothing and returns
// the signal's status.
int Finish(RunModel& model, RunReport& outputs, const Status& status);

// Ends a run whose window lies wholly after today (by the clock) before it contacts a store:
// every day not over, the ending nothing_to_do (exit 0, not a success), its last line.
int NothingToDo(RunModel& model, RunReport& outputs);

// The run after the table is built, logged and found to match the zone: stores, checks,
// reads, evidence, join, write-back, closing lines. Changes the model as it goes; returns
// the exit status.
int Run(DayTable& table, const Settings& settings, RunModel& model, RunReport& outputs);

// The whole program: arguments, outputs, table, zone, settings, run. Returns the exit status.
int Main(int argc, char** argv, DayTable& table);

}  // namespace stats
