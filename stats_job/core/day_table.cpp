/*
 * Builds the table of day records for a window and answers lookups in it by day key, record or
 * Unix time. Build must run before a DayIndex is made, because the index copies raw pointers to
 * the records the table owns. The index's constructor decides once whether plain division can
 * place a time; otherwise lookups by time go through LocalDay.
 */
#include "stats_job/core/day_table.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>


namespace stats {

Status DayTable::Build(const Window& window, int maxDays) {
  std::vector<Day> days;
  if (Status s = WindowDays(window, maxDays, days); !s.ok()) return s;
  // Reached only once the window has passed, so a failed call leaves the entries as they were.
  // Clearing frees earlier records, and pointers to them dangle.
  entries_.clear();
  entries_.reserve(days.size());
  for (Day& day : days) entries_.push_back({std::move(day), std::make_unique<Result>()});
  return Status::Ok();
}

Result* DayTable::Find(std::string_view key) const {
  // The binary search relies on ascending keys: for "2025-02-17" text order is date order. A
  // missing key lands on the next later day, hence the equality test below.
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [](const Entry& e, std::string_view k) { return e.day.key < k; });
  return it != entries_.end() && it->day.key == key ? it->result.get() : nullptr;
}

Result& DayTable::at(std::string_view key) const {
  Result* r = Find(key);
  if (!r) throw std::out_of_range(fmt::format("no day {} in the table", key));
  return *r;
}

std::string TableLine(const DayTable& table) {
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "map[");
  bool first = true;
  for (const auto& [day, record] : table) {
    fmt::format_to(std::back_inserter(out), "{}{}:{}", first ? "" : " ", day.key,
                   static_cast<const void*>(record.get()));
    first = false;
  }
  fmt::format_to(std::back_inserter(out), "]");
  return fmt::to_string(out);
}

std::optional<ZoneMismatch> FirstDayOffOffset(const DayTable& table, long offset) {
  for (auto entry = table.begin(); entry != table.end(); ++entry) {
    // The day's first and last second: a clock change inside the day shows at one of them.
    const std::time_t midnight = entry->day.midnight;
    const std::time_t last = std::next(entry) != table.end() ? std::next(entry)->day.midnight - 1
                                                               : midnight + kSecondsPerDay - 1;
    for (const std::time_t t : {midnight, last}) {
      // An empty optional also differs from offset, so a time without a known offset counts as a
      // mismatch, reported as 0.
      if (const auto found = LocalUtcOffset(t); found != offset) {
        return ZoneMismatch{entry->day.key, found.value_or(0)};
      }
    }
  }
  return std::nullopt;
}

DayIndex::DayIndex(const DayTable& table) {
  if (table.empty()) return;
  firstNumber_ = table.front().day.number;
  lastNumber_ = table.back().day.number;
  records_.reserve(table.size());
  for (const auto& [day, record] : table) {
    positions_.emplace(record.get(), records_.size());
    records_.push_back(record.get());
  }
  firstDay_ = SysDays(table.front().day.date);
  const auto offset = LocalUtcOffset(table.front().day.midnight);
  std::time_t expected = table.front().day.midnight;
  for (const auto& [day, record] : table) {
    // Returning here leaves uniform_ false, which makes Slot give -1 and sends lookups to
    // LocalDay.
    if (day.midnight != expected || LocalUtcOffset(day.midnight) != offset) return;
    expected += kSecondsPerDay;
  }
  // No later midnight would reveal a clock change within the last day, so its final second is
  // tested.
  uniform_ = LocalUtcOffset(expected - 1) == offset;
  firstMidnight_ = table.front().day.midnight;
}

std::int64_t DayIndex::PositionOf(const Result& record) const {
  const auto it = positions_.find(&record);
  return it == positions_.end() ? -1 : static_cast<std::int64_t>(it->second);
}

std::int32_t DayIndex::DayNumberOf(std::int64_t unixSeconds) const {
  // Slot 2 from 2025-02-27 gives 20250301. A slot of -1 can also mean a day outside the table,
  // which LocalDay still resolves.
  if (const std::int64_t slot = Slot(unixSeconds); slot >= 0) return DayNumber(firstDay_ + std::chrono::days{slot});
  const auto day = LocalDay(unixSeconds);
  return day ? DayNumber(*day) : 0;
}

}  // namespace stats
