#include "stats_job/report/metrics.h"

#include <charconv>
#include <memory>
#include <sstream>

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace stats {

namespace {

constexpr std::string_view kLastSuccess = "stats_job_last_success_timestamp_seconds";

prometheus::Family<prometheus::Gauge>& GaugeFamily(prometheus::Registry& registry, const std::string& name,
                                                   const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
}

bool Completed(Ending ending) { return ending == Ending::kCompleted || ending == Ending::kCompletedSkipping; }

}  // namespace

std::string MetricsText(const RunSnapshot& run, std::optional<std::time_t> lastSuccess) {
  prometheus::Registry registry;
  auto& ending = GaugeFamily(registry, "stats_job_ending",
                             "How the last run ended: 1 for its ending, 0 for the others (running while it goes on).");
  for (std::size_t i = 0; i < kEndings.size(); ++i) {
    ending.Add({{"ending", std::string(kEndings[i].name)}}).Set(static_cast<Ending>(i) == run.ending ? 1 : 0);
  }
  auto& status = GaugeFamily(registry, "stats_job_exit_status", "The last run's exit status; -1 while it goes on.");
  status.Add({}).Set(run.ending == Ending::kRunning ? -1 : ExitStatus(run.ending, run.signal));
  GaugeFamily(registry, "stats_job_start_timestamp_seconds", "When the last run started.")
      .Add({})
      .Set(static_cast<double>(run.started));
  GaugeFamily(registry, "stats_job_last_change_timestamp_seconds", "When the last run last changed its account.")
      .Add({})
      .Set(static_cast<double>(run.lastChange));
  if (run.ending != Ending::kRunning) {
    GaugeFamily(registry, "stats_job_end_timestamp_seconds", "When the last run ended.")
        .Add({})
        .Set(static_cast<double>(run.ended));
  }
  if (Completed(run.ending) && !run.DryRun()) lastSuccess = run.ended;
  if (lastSuccess) {
    GaugeFamily(registry, std::string(kLastSuccess), "When a run last completed (exit status 0, not a dry run).")
        .Add({})
        .Set(static_cast<double>(*lastSuccess));
  }
  auto& days = GaugeFamily(registry, "stats_job_day_states", "The days of the last run's window by their state.");
  for (std::size_t i = 0; i < kDayStateCount; ++i) {
    days.Add({{"state", std::string(kDayStates[i].name)}}).Set(static_cast<double>(run.Count(static_cast<DayState>(i))));
  }
  GaugeFamily(registry, "stats_job_documents_updated", "Statistics documents the last run set.")
      .Add({})
      .Set(static_cast<double>(run.documentsUpdated));
  auto& records = GaugeFamily(registry, "stats_job_records_read", "Records each read of the last run delivered.");
  for (std::size_t p = 0; p < run.passes.size(); ++p) {
    records.Add({{"pass", std::string(kPassNames[p])}}).Set(static_cast<double>(run.passes[p].readSoFar));
  }
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, registry.Collect());
  return out.str();
}

bool IsMetrics(std::string_view text) { return text.starts_with("# HELP stats_job_"); }

std::optional<std::time_t> LastSuccessIn(std::string_view text) {
  for (std::size_t at = text.find(kLastSuccess); at != std::string_view::npos; at = text.find(kLastSuccess, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;  // a name at the start of a line, not in a comment
    std::string_view rest = text.substr(at + kLastSuccess.size());
    if (rest.empty() || rest.front() != ' ') continue;
    rest.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error == std::errc() && value > 0) return static_cast<std::time_t>(value);
  }
  return std::nullopt;
}

}  // namespace stats
