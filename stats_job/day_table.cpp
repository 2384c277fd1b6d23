#include "stats_job/day_table.h"

#include <fmt/format.h>

#include "date/date.h"

namespace stats {

std::time_t LocalMidnight(CalendarDate date) {
  std::tm tm{};
  tm.tm_year = date.year - 1900;
  tm.tm_mon = date.month - 1;
  tm.tm_mday = date.day;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

void BuildWindow(DayTable& table, CalendarDate first, CalendarDate last, int maxDays) {
  const std::time_t end = LocalMidnight(last);
  CalendarDate day = first;
  for (int i = 0; i < maxDays; ++i) {
    const std::time_t start = LocalMidnight(day);
    table.emplace(date::FormatDate(start, date::kDayLayout), std::make_unique<Result>());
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
