/*
 * Turns the final figures of a run into log lines and its outcome into a RunEnding for the caller
 * to report. The counts are printed as a text table; a write-back or a dry run is then closed with
 * its totals, the days concerned and a reason. The log names the days, while the returned reason
 * gives just their number. Nothing here changes its arguments, so the table and the write-back
 * record must be final when they are passed in.
 */
#include "stats_job/report/summary.h"


#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pushstats/common/log.h"
#include "stats_job/core/collections.h"
#include "stats_job/core/daily_figures.h"
#include "stats_job/core/stop_flag.h"

namespace stats {

using pushstats::common::Log;

void LogSummary(const DayTable& table, const RunOptions& options, const PassStats& push, const PassStats& users,
                std::size_t withPhone) {
  Log(fmt::format("summary: window {}, statistics in {}.{}", WindowText(options.window), kPushDb,
                  options.statsCollection));
  // A column per kind and figure, as wide as its name.
  std::string header = "summary: ymd       ";
  // The spaces after ymd pad it to ten characters, the length of a key such as 2025-03-01, so that
  // the columns line up.
  for (const PushKind kind : kPushKinds) {
    for (const FigureRow& figure : kFigures) header += fmt::format(" {}", FigureName(kind, figure));
  }
  Log(header);
  for (const auto& [day, record] : table) {
    std::string line = fmt::format("summary: {}", day.key);
    for (const PushKind kind : kPushKinds) {
      for (const FigureRow& figure : kFigures) {
        // The name's length is the minimum width: 42 under a name of 8 characters gets 6 spaces
        // before it. The loops must nest as they do for the header, or figures land under the
        // wrong names.
        line += fmt::format(" {:{}}", figure.of((*record)[kind]), FigureName(kind, figure).size());
      }
    }
    Log(line);
  }
  Log(fmt::format("summary: {} push records read, {} users with a phone of {} users read", push.read,
                  withPhone, users.read));
}

// The order of the checks decides the ending: a stop signal outranks a lost store, and both
// outrank days that merely failed.
RunEnding LogWriteBackEnd(const WriteBackReport& writeBack, const PassStats& push) {
  Log(fmt::format("documents updated: {} on {} days, days without a statistics document: {}, days failed: {}, "
                  "days not sent: {}, push records skipped: {}",
                  writeBack.documents, writeBack.updated.size(), writeBack.withoutDocument.size(),
                  writeBack.failed.size(), writeBack.notSent.size(), push.skipped));
  if (!writeBack.withoutDocument.empty()) {
    Log(fmt::format("days without a statistics document: {}", fmt::join(writeBack.withoutDocument, " ")));
  }
  if (!writeBack.failed.empty()) Log(fmt::format("days failed: {}", fmt::join(writeBack.failed, " ")));
  if (!writeBack.notSent.empty()) Log(fmt::format("days not sent: {}", fmt::join(writeBack.notSent, " ")));
  if (writeBack.stopSignal != 0) {
    // A day without a document has nothing to set and counts as written: 3 updated, 1 without, 1
    // failed and 2 not sent give "4 days written, 3 not".
    const std::string why = fmt::format("stopped by {} during the write-back: {} days written, {} not; a rerun sets them",
                                        SignalName(writeBack.stopSignal),
                                        writeBack.updated.size() + writeBack.withoutDocument.size(),
                                        writeBack.failed.size() + writeBack.notSent.size());
    Log(fmt::format("job {}", why));
    return {Ending::kStopped, why, writeBack.stopSignal};
  }
  if (!writeBack.storeLost.empty()) {
    // "The days above" are those in the failed and not-sent lines, which must therefore be logged
    // first.
    const std::string why = fmt::format("the push store is gone ({}); the days above were not written; a rerun "
                                        "sets them", writeBack.storeLost);
    Log(fmt::format("job stopped: {}", why));
    return {Ending::kWriteFailed, why};
  }
  if (!writeBack.complete()) {
    const std::string why = fmt::format("{} days were not written; a rerun sets them",
                                        writeBack.failed.size() + writeBack.notSent.size());
    Log(fmt::format("job failed: {}", why));
    return {Ending::kWriteFailed, why};
  }
  return {Ending::kCompleted, fmt::format("documents updated: {} on {} days, days without a statistics document: {}",
                                          writeBack.documents, writeBack.updated.size(),
                                          writeBack.withoutDocument.size())};
}

RunEnding LogDryRunEnd(const DayTable& table, const StatisticsDocuments& documents, const DaySet& notWritten) {
  int total = 0, days = 0;
  for (const auto& [day, count] : documents.perDay) {
    // With 1, 2 and 1 documents on three days and the last day left out, the plan is 3 documents
    // on 2 days. A document whose ymd lists several days counts under each.
    if (notWritten.contains(day)) continue;
    total += count;
    ++days;
  }
  const std::vector<std::string> missing = DaysWithout(table, documents);
  std::string why = fmt::format("dry run: {} documents on {} days would be updated, days without a statistics "
                                "document: {}; nothing was written",
                                total, days, missing.size());
  Log(why);
  if (!missing.empty()) Log(fmt::format("days without a statistics document: {}", fmt::join(missing, " ")));
  // The ending is completed even if notWritten holds days; whether those fail the run is left to
  // the caller.
  return {Ending::kCompleted, std::move(why)};
}

}  // namespace stats
