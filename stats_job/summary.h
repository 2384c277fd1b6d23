// The run's closing lines: the summary of every day's figures, how the write-back (or the dry
// run's plan) ended, and the last words of a write-back that a stop signal cut short.
#pragma once

#include <cstddef>
#include <string>

#include "stats_job/day_table.h"
#include "stats_job/ending.h"
#include "stats_job/ledger.h"
#include "stats_job/options.h"
#include "stats_job/report.h"
#include "stats_job/stop_signal.h"
#include "stats_job/write_back.h"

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

// The last words of a run whose update hangs after a stop signal: what the ledger says was
// written, the day in flight and every day after it as not written. They refer to every
// argument: set them only for as long as those live (ScopedLastWords).
LastWords LastWordsOfWriteBack(RunReport& report, const DayTable& table, const WriteBackLedger& ledger,
                               const PassStats& push, const DaySet& notWritten);

}  // namespace stats
