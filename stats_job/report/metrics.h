// The run as Prometheus metrics, for node_exporter's textfile collector: the run's ending,
// when it started, ended and last completed, its days by state and the records each read
// delivered. Text exposition format, built with prometheus-cpp's serializer.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "stats_job/core/run_model.h"

namespace stats {

// What a metrics file carries from one run of the same outputs to the next.
struct CarriedMetrics {
  std::optional<std::time_t> lastSuccess;  // when a run last succeeded (see Succeeded); none: never
  std::int64_t daysChanged = 0;            // stats_job_days_changed_total
};

// carried: what the metrics file held before this run (CarriedIn). The last success is this
// run's end when it succeeded, else carried's (0 when none); the days changed add this
// run's days written whose counts changed (a partial day's do not count).
std::string MetricsText(const RunSnapshot& run, const CarriedMetrics& carried);

// Whether text is a metrics file that MetricsText wrote.
bool IsMetrics(std::string_view text);

// What a metrics file of this job carries: its last success, so that a failed run keeps
// telling when the last good one was, and its days changed. Nothing (and 0) for a file that
// is absent or holds none.
CarriedMetrics CarriedIn(std::string_view metricsText);

}  // namespace stats
