#include "stats_job/reads/progress.h"

#include <fmt/format.h>

#include "pushstats/common/log.h"

namespace stats {

Progress::Progress(std::string_view what, std::optional<std::int64_t> estimate,
                   std::function<void(std::int64_t read)> told, std::chrono::steady_clock::duration interval)
    : what_(what),
      estimate_(estimate && *estimate > 0 ? estimate : std::nullopt),
      told_(std::move(told)),
      interval_(interval),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

std::string Progress::Line(std::int64_t read, double seconds) const {
  const double rate = seconds > 0 ? static_cast<double>(read) / seconds : 0;
  if (!estimate_) return fmt::format("{}: {} records read, {:.0f} records/s", what_, read, rate);
  // The estimate counts the whole collection, and every read is narrowed by its filter (the
  // window, the application): a share of it would say nothing of how far the read is.
  return fmt::format("{}: {} records read (the collection holds about {}), {:.0f} records/s", what_, read,
                     *estimate_, rate);
}

void Progress::MaybeLog(std::int64_t read) {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < interval_) return;
  last_ = now;
  pushstats::common::Log(Line(read, std::chrono::duration<double>(now - start_).count()));
  if (told_) told_(read);
}

}  // namespace stats
