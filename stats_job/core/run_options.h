// The configuration of a run as every layer reads it: what the command line settled.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "stats_job/core/collections.h"
#include "stats_job/core/window.h"

namespace stats {

// The most days a read day by day reads at once (--parallel).
inline constexpr int kMaxParallel = 16;

// The configuration of a run, as the command line leaves it.
struct RunOptions {
  // The local days counted, both included.
  Window window = kDefaultWindow;
  // The date "today" and "yesterday" stand for: --today, else the current date at UTC+8.
  CalendarDate today{};
  // The current date at UTC+8 by the clock, whatever --today says: the days from it on
  // are not over, and their pushes not all in.
  CalendarDate clockDate{};
  // The collection of the push store's database "push" that the counts are written to.
  std::string statsCollection{kDefaultStatistics};
  // Where the report is written; empty for none.
  std::string reportPath;
  // Where the report's page is written (report_page.h); empty for none.
  std::string reportPagePath;
  // Where the metrics are written (Prometheus text); empty for none.
  std::string metricsPath;
  // Run even when another run holds the lock of these outputs.
  bool ignoreLock = false;
  // The whole run, checks included, but nothing written.
  bool dryRun = false;
  // Write the counts even when an input has nothing in the window (every count 0); without
  // it such a run stops before writing.
  bool allowEmpty = false;
  // Write the days with evidence and name the others, without failing the run (a backfill
  // over periods whose push log is archived).
  bool skipWithoutEvidence = false;
  // Read the push log as one aggregation per day, grouped by the store (grouped_read.h),
  // instead of record by record.
  bool groupOnStore = false;
  // Days read at once, 1 to kMaxParallel, and whether --parallel gave it: given, the record
  // path too reads the push log day by day instead of with one cursor over the window.
  int parallel = 1;
  bool parallelGiven = false;
};

// An option's value in use, for --help and the report: none (an action such as --help),
// on or off (an option without argument), or text (empty for an option not given that
// has no default).
using OptionValue = std::variant<std::monostate, bool, std::string>;

// Every option of the command line by name ("from", without the dashes), in the order
// --help lists them, with its value in use; none for an option not given.
using OptionValues = std::vector<std::pair<std::string, OptionValue>>;

}  // namespace stats
