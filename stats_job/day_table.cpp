/*
 * Builds the map of local days to tally records and turns a Unix time into the record of its local
 * day. BuildWindow has to fill the table first: a DayIndex reads the keys and record pointers
 * once, in its constructor, and keeps a reference to the table, so the table must outlive it and
 * keep its days unchanged. A lookup is then a division when the days proved evenly spaced, and
 * otherwise a formatted key and a map search.
 */
#include "stats_job/day_table.h"

#include <fmt/format.h>

#include "pushstats/date/date.h"

namespace stats {

std::time_t LocalMidnight(CalendarDate date) {
  std::tm tm{};
  tm.tm_year = date.year - 1900;
  tm.tm_mon = date.month - 1;
  tm.tm_mday = date.day;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Steps by calendar date, not by 86,400 seconds, so a clock change does not shift the days. The
// end is tested after the insertion: with a positive maxDays the first day is entered even when
// last lies before it.
void BuildWindow(DayTable& table, CalendarDate first, CalendarDate last, int maxDays) {
  const std::time_t end = LocalMidnight(last);
  CalendarDate day = first;
  for (int i = 0; i < maxDays; ++i) {
    const std::time_t start = LocalMidnight(day);
    table.emplace(pushstats::date::FormatDate(start, pushstats::date::kDayLayout), std::make_unique<Result>());
    // Next date at the same clock time; mktime carries the day into the month and year.
    std::tm next{};
    next.tm_year = day.year - 1900;
    next.tm_mon = day.month - 1;
    next.tm_mday = day.day + 1;
    next.tm_isdst = -1;
    std::mktime(&next);
    day = {next.tm_year + 1900, next.tm_mon + 1, next.tm_mday};
    if (LocalMidnight(day) > end) break;
  }
}

std::string TableLine(const DayTable& table) {
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "map[");
  bool first = true;
  for (const auto& [key, record] : table) {
    fmt::format_to(std::back_inserter(out), "{}{}:{}", first ? "" : " ", key,
                   static_cast<const void*>(record.get()));
    first = false;
  }
  fmt::format_to(std::back_inserter(out), "]");
  return fmt::to_string(out);
}

}  // namespace stats

namespace stats {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

long LocalOffset(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local.tm_gmtoff;
}

}  // namespace

DayIndex::DayIndex(const DayTable& table) : table_(table) {
  if (table.empty()) return;
  std::int64_t expected = 0;
  long offset = 0;
  for (const auto& [key, record] : table) {
    const std::int32_t number = DayNumber(key);
    const std::time_t midnight = LocalMidnight(DateOf(number));
    if (records_.empty()) {
      first_ = expected = midnight;
      offset = LocalOffset(midnight);
    }
    // Consecutive days of one offset, and the key is what the midnight formats as.
    if (midnight != expected || LocalOffset(midnight) != offset ||
        pushstats::date::FormatDate(midnight, pushstats::date::kDayLayout) != key) {
      records_.clear();
      return;
    }
    records_.push_back(record.get());
    numbers_.push_back(number);
    expected += kSecondsPerDay;
  }
  // The loop compared offsets at midnights, and no midnight in the table follows the last day.
  // expected is now one day past that day's midnight, so this tests its final second for a clock
  // change.
  uniform_ = LocalOffset(static_cast<std::time_t>(expected - 1)) == offset;
}

std::int64_t DayIndex::Slot(std::int64_t unixSeconds) const {
  // The test against first_ has to precede the division, which truncates toward zero: a time one
  // second before first_ would otherwise land in slot 0.
  if (!uniform_ || unixSeconds < first_) return -1;
  const std::int64_t slot = (unixSeconds - first_) / kSecondsPerDay;
  return slot < static_cast<std::int64_t>(records_.size()) ? slot : -1;
}

Result* DayIndex::Find(std::int64_t unixSeconds) const {
  if (uniform_) {
    const std::int64_t slot = Slot(unixSeconds);
    return slot < 0 ? nullptr : records_[static_cast<std::size_t>(slot)];
  }
  const auto found = table_.find(pushstats::date::FormatDate(static_cast<std::time_t>(unixSeconds), pushstats::date::kDayLayout));
  return found == table_.end() ? nullptr : found->second.get();
}

std::int32_t DayIndex::DayNumberOf(std::int64_t unixSeconds) const {
  const std::int64_t slot = Slot(unixSeconds);
  if (slot >= 0) return numbers_[static_cast<std::size_t>(slot)];
  return DayNumber(pushstats::date::FormatDate(static_cast<std::time_t>(unixSeconds), pushstats::date::kDayLayout));
}

}  // namespace stats
