// The run's closing lines: the summary of every day's figures, how the write-back (or the dry
// run's plan) ended, and the last words of a write-back that a stop signal cut short.
#pragma once

#include <cstddef>
#include <string>

#include "stats_job/core/day_table.h"
#include "stats_job/core/ending.h"
#include "stats_job/core/ledger.h"
#include "stats_job/core/run_options.h"
#include "stats_job/report/report.h"
#include "stats_job/core/write_back_record.h"

namespace stats {

// The summary: the window, one line per day with each kind's figures, the records read.
void LogSummary(const DayTable& table, const RunOptions& options, const PassStats& push, const PassStats& users,
                std::size_t withPhone);

// How a run ended: the report's ending, why, and the signal that stopped it.
struct RunEnding {
  Ending ending;
  std::string why;
  int signal = 0;
};

// Logs the closing lines of a write-back, the one that names how it ended last.
RunEnding LogWriteBackEnd(const WriteBackReport& writeBack, const PassStats& push);

// Logs the closing lines of a dry run: the documents that would be updated, the days without
// one. notWritten: the days left out of the plan.
RunEnding LogDryRunEnd(const DayTable& table, const StatisticsDocuments& documents, const DaySet& notWritten);

}  // namespace stats
