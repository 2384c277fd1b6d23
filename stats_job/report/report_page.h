// The report as a page that people look at: one self-contained HTML file drawn from one or
// several reports (the JSON that --report writes), with the runs' header, a chart per push
// kind over the days, the days that were not written marked on the charts and listed, the
// passes' ledger and the table of every day's figures.
//
// The page loads nothing from outside and runs no script: its styles are inline, its charts
// inline SVG, and a Content-Security-Policy forbids every request. The reports it was drawn
// from are embedded in one <script type="application/json" id="report"> element for tools to
// read back: one report as it is, several as a list of them; every '<', '>' and '&' of the
// text written as a \u escape, so that it parses to the same JSON and cannot end the element.
#pragma once

#include <chrono>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "stats_job/core/status.h"

namespace stats {

// The text of a report as --report writes it, and what to call it in an error (its file).
struct ReportText {
  std::string_view json;
  std::string_view name;
};

// How often a running run rewrites its report and page without a change, and how long a
// reader waits for a word from a run before it calls the run stopped or killed.
inline constexpr std::chrono::seconds kHeartbeat{10};
inline constexpr std::chrono::seconds kSilenceMeansGone{60};

// The page of reports, drawn at now. On a day that several of them hold, the one that
// started last is drawn. A run without an ending whose last word is older than
// kSilenceMeansGone at now is drawn as silent ("no word from the run since ...: stopped
// or killed?"), not as running. An error, naming the report, for one that is not JSON or
// not a report of a format the page knows, and for reports whose windows span more days
// than a page draws.
Status RenderReportPage(std::span<const ReportText> reports, std::string& page,
                        std::time_t now = std::time(nullptr));

// Renders the page of reports and writes it to path atomically (ReplaceFile). An error for
// reports that RenderReportPage refuses, or a file that cannot be written.
Status WriteReportPage(const std::string& path, std::span<const ReportText> reports,
                       std::time_t now = std::time(nullptr));

// Whether text is a page that WriteReportPage wrote.
bool IsReportPage(std::string_view text);

// Whether text is a report this job wrote (of any format): a JSON object with
// "report_format".
bool IsReport(std::string_view text);

// The most days, from the first day of the reports to their last, that a page draws.
inline constexpr int kMaxPageDays = 3660;

}  // namespace stats
