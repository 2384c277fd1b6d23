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

// lastSuccess: when a run last completed before this one (see LastSuccessIn); this run's
// own end when it completed.
std::string MetricsText(const RunSnapshot& run, std::optional<std::time_t> lastSuccess);

// Whether text is a metrics file that MetricsText wrote.
bool IsMetrics(std::string_view text);

// The last success a metrics file of this job holds, so that a failed run keeps telling when
// the last good one was; nothing for a file that is absent or holds none.
std::optional<std::time_t> LastSuccessIn(std::string_view metricsText);

}  // namespace stats
