/*
 * Renders one run snapshot as Prometheus text and reads back the two figures that must outlive a
 * run. CarriedIn takes the last success and the total of days changed from the text an earlier run
 * left, and MetricsText adds this run to them. Each call builds its samples in a registry of its
 * own, so nothing is kept between calls. A caller that writes several times during one run has to
 * pass the same carried values each time, or the run's changes would be added twice.
 */
#include "stats_job/report/metrics.h"

#include <charconv>
#include <memory>
#include <sstream>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace stats {

namespace {

// Writer and reader share these two names: MetricsText registers the families under them and
// CarriedIn searches for them. After a rename CarriedIn finds nothing in a file already on disk,
// so the last success is lost and the total starts again at 0.
constexpr std::string_view kLastSuccess = "stats_job_last_success_timestamp_seconds";
constexpr std::string_view kDaysChanged = "stats_job_days_changed_total";

prometheus::Family<prometheus::Gauge>& GaugeFamily(prometheus::Registry& registry, const std::string& name,
                                                   const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
}

// The value of a sample without labels, at the start of a line; none when there is none or
// it is no number.
std::optional<double> SampleIn(std::string_view text, std::string_view name) {
  // A match that fails a check does not end the search: the serializer puts the name in the HELP
  // and TYPE lines before the sample itself, so the first matches in a written file are comments.
  for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;  // a name at the start of a line, not in a comment
    std::string_view rest = text.substr(at + name.size());
    // Only a space may follow, so a longer name that begins with this one, or a sample with labels
    // in braces, is passed over.
    if (rest.empty() || rest.front() != ' ') continue;
    rest.remove_prefix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error == std::errc()) return value;
  }
  return std::nullopt;
}

}  // namespace

std::string MetricsText(const RunSnapshot& run, const CarriedMetrics& carried) {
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
  // Written from the first run on, 0 until one succeeds, so that a rule sees a job that never has.
  const std::time_t lastSuccess = Succeeded(run) ? run.ended : carried.lastSuccess.value_or(0);
  GaugeFamily(registry, std::string(kLastSuccess),
              "When a run last succeeded: not a dry run, exit status 0, every day of its window that is over written "
              "(at least one); 0 until one has.")
      .Add({})
      .Set(static_cast<double>(lastSuccess));
  auto& written = GaugeFamily(registry, "stats_job_days_written",
                              "The last run's days written (not partial ones) by what the write changed: fields "
                              "absent before (first), the same counts (same), other counts (changed).");
  for (std::size_t c = 0; c < kDayChanges.size(); ++c) {
    written.Add({{"change", std::string(kDayChanges[c].name)}})
        .Set(static_cast<double>(run.Count(DayState::kWritten, static_cast<DayChange>(c))));
  }
  // The registry is new, so the counter starts at 0 and one increment sets the whole total: with
  // 40 carried and 3 days changed by this run it reads 43.
  prometheus::BuildCounter()
      .Name(std::string(kDaysChanged))
      .Help("Days whose counts a run changed (not partial ones), summed over the runs of these outputs.")
      .Register(registry)
      .Add({})
      .Increment(static_cast<double>(carried.daysChanged) +
                 static_cast<double>(run.Count(DayState::kWritten, DayChange::kChanged)));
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

// The start is enough, because every family MetricsText registers has this prefix and a help text,
// whichever of them the serializer puts first.
bool IsMetrics(std::string_view text) { return text.starts_with("# HELP stats_job_"); }

CarriedMetrics CarriedIn(std::string_view text) {
  CarriedMetrics carried;
  // MetricsText writes 0 while no run has succeeded, so 0 is read back as none and not as a time
  // in 1970.
  if (const std::optional<double> last = SampleIn(text, kLastSuccess); last && *last > 0) {
    carried.lastSuccess = static_cast<std::time_t>(*last);
  }
  // A count: a value that is none (a hand edit, NaN) starts it again at 0.
  if (const std::optional<double> changed = SampleIn(text, kDaysChanged); changed && *changed >= 1 && *changed < 1e15) {
    // The bound of 1e15 lies below 2^53, so a double still holds each such count exactly and the
    // conversion stays in range.
    carried.daysChanged = static_cast<std::int64_t>(*changed);
  }
  return carried;
}

}  // namespace stats
