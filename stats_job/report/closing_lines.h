// The run's lines that render its model: the days not written for want of evidence, the
// dry run's plan, the summary of every day's figures, and the closing lines of the
// write-back or the plan. Each takes a snapshot; none works out a day's state itself.
#pragma once

#include <string>
#include <vector>

#include "stats_job/core/run_model.h"

namespace stats {

// After the evidence is judged: the days not over, and the days without evidence with what
// becomes of them.
std::vector<std::string> EvidenceLines(const RunSnapshot& run);

// A dry run: "dry run: would set Ztn_Phone=1 Ztt_Phone=1 where ymd=2025-03-05" for every day
// planned, "(2 documents)" where it has several.
std::vector<std::string> PlanLines(const RunSnapshot& run);

// What the writes changed (or, in a dry run, would change), from the model: the days written
// for the first time, those rewritten with the same counts, those whose counts changed and
// each of them with its old and new values ("2025-03-04: Ztn_Phone 99 -> 100, Ztt_Phone
// 144 -> 145"), and the days written in part.
std::vector<std::string> ChangeLines(const RunSnapshot& run);

// The summary: the window, one line per day with each kind's figures, the records read.
std::vector<std::string> SummaryLines(const RunSnapshot& run);

// The closing lines: what the write-back did ("documents updated: 45 on 45 days, ..." and
// the days of each list by name), or what the dry run would have done.
std::vector<std::string> ClosingLines(const RunSnapshot& run);

}  // namespace stats
