// The calendar, the way from a Unix time to its local day, the window of local days a run
// counts, the push-log bounds derived from it, and the forms a day takes (date, key, number,
// local midnight), each computed once.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stats_job/core/status.h"

namespace stats {

// A date of the proleptic Gregorian calendar as the job writes and reads it. The calendar
// itself is <chrono>'s: SysDays and DateOf convert, for years -32767 to 32767.
struct CalendarDate {
  int year, month, day;
  friend bool operator==(const CalendarDate&, const CalendarDate&) = default;
};

// The day of a date. A month or a day beyond its range rolls over, as a count from the
// year's first month and the month's first day: {2025, 2, 29} is 2025-03-01, {2025, 13, 1}
// 2026-01-01, {2025, 0, 1} 2024-12-01.
constexpr std::chrono::sys_days SysDays(CalendarDate date) {
  using namespace std::chrono;
  const year_month month = year{date.year} / January + months{date.month - 1};
  return sys_days{month / 1} + days{date.day - 1};
}

constexpr CalendarDate DateOf(std::chrono::sys_days day) {
  const std::chrono::year_month_day date{day};
  return {static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
          static_cast<int>(static_cast<unsigned>(date.day()))};
}

// The day number: 20250305 for 2025-03-05; 0 for a day outside the years 1000 to 9999, whose day key
// (strftime's "%Y-%m-%d") is not ten characters.
constexpr std::int32_t DayNumber(std::chrono::sys_days day) {
  using namespace std::chrono;
  if (day < sys_days{year{1000} / January / 1} || day > sys_days{year{9999} / December / 31}) return 0;
  const CalendarDate date = DateOf(day);
  return date.year * 10000 + date.month * 100 + date.day;
}

// Days from 1970-01-01 to a date.
constexpr std::int64_t DaysFromCivil(CalendarDate date) { return SysDays(date).time_since_epoch().count(); }

constexpr CalendarDate AddDays(CalendarDate date, std::int64_t days) {
  return DateOf(SysDays(date) + std::chrono::days{days});
}

inline constexpr std::int64_t kSecondsPerDay = 86'400;

// The window of a run: the local days from first to last, both included.
struct Window {
  CalendarDate first, last;
  constexpr std::int64_t Days() const { return (SysDays(last) - SysDays(first)).count() + 1; }
  friend bool operator==(const Window&, const Window&) = default;
};

// The window a run counts when the command line names none.
inline constexpr Window kDefaultWindow{{2025, 2, 17}, {2025, 4, 3}};
inline constexpr int kMaxWindowDays = 365;

// The push log is filtered on UTC+8 midnights, whatever the process's zone.
inline constexpr std::int64_t kFilterUtcOffset = 8 * 3600;

// The create_time bounds of the push log: from included, to excluded, in Unix seconds.
struct CreateTimeBounds {
  std::int64_t from = 0, to = 0;
  friend bool operator==(const CreateTimeBounds&, const CreateTimeBounds&) = default;
};

// One day's bounds: its UTC+8 midnight and the next one.
constexpr CreateTimeBounds DayBounds(CalendarDate day) {
  const std::int64_t midnight = DaysFromCivil(day) * kSecondsPerDay - kFilterUtcOffset;
  return {midnight, midnight + kSecondsPerDay};
}

// The window's bounds: its first day's UTC+8 midnight and the one after its last day.
constexpr CreateTimeBounds WindowBounds(const Window& window) {
  return {DayBounds(window.first).from, DayBounds(window.last).to};
}

// An error when the window ends before it starts or holds more than maxDays days.
Status CheckWindow(const Window& window, int maxDays = kMaxWindowDays);

// "2025-03-05".
std::string DateText(CalendarDate date);

// "2025-02-17 to 2025-04-03 (46 days)".
std::string WindowText(const Window& window);

// Day keys in order as runs of consecutive days, joined by ", ": a day alone as its key, a
// run of several days in runForm, with {0} its first key, {1} its last and {2} its number of
// days. By default "2025-03-01 .. 2025-03-05, 2025-03-09".
std::string DayRuns(const std::vector<std::string>& keys, std::string_view runForm = "{0} .. {1}");

// A date written YYYY-MM-DD that exists in the calendar, from 1970 to 9999 (the day keys
// of the statistics are always ten characters); nothing for any other text.
std::optional<CalendarDate> ParseDate(std::string_view text);

// A day key ("2025-03-05") as the number 20250305; 0 for text that is not a day key.
std::int32_t DayNumber(std::string_view key);

// The day of a Unix time at an offset from UTC: the time plus the offset, in whole days.
// For a time the C library converts (|unixSeconds| far below 2^62).
constexpr std::chrono::sys_days DayAt(std::int64_t unixSeconds, std::int64_t utcOffset) {
  using namespace std::chrono;
  return floor<days>(sys_seconds{seconds{unixSeconds + utcOffset}});
}

// The calendar date at UTC+8 of an instant: the job's "today" at that instant.
CalendarDate DateAtUtc8(std::time_t instant);

// The process's offset from UTC, in seconds, at an instant; nothing when the C library
// cannot convert the instant (its year is beyond an int).
std::optional<long> LocalUtcOffset(std::int64_t unixSeconds);

// The local day of a Unix time in the process's zone: the date of the C library's local
// time. Nothing when the C library cannot convert the time or its year lies beyond the
// calendar's. Its faster forms (DayIndex's division, the binding days' cache) must give the
// same day; the tests hold each of them to the formatted day key.
std::optional<std::chrono::sys_days> LocalDay(std::int64_t unixSeconds);

// One local calendar day of the window.
struct Day {
  CalendarDate date{};
  std::string key;          // "2025-03-05": the table's key and the documents' "ymd"
  std::int32_t number = 0;  // 20250305
  std::time_t midnight = 0;  // its first instant in the process's time zone
};

// Local midnight of a date in the process's time zone (the first instant of that date
// when midnight itself is skipped by a clock change).
std::time_t LocalMidnight(CalendarDate date);

// The local days of the window. An error when the window fails CheckWindow.
Status WindowDays(const Window& window, int maxDays, std::vector<Day>& out);

// A day on which the local zone is not at the offset the job needs, and the offset found.
struct ZoneMismatch {
  std::string day;
  long offset = 0;
};

// "+08:00", "-05:00".
std::string OffsetText(long offset);

// Where the process's time zone comes from, for the line that refuses it.
struct ZoneOrigin {
  // "TZ=America/New_York", "TZ not set: the system's zone, /etc/localtime", "TZ empty: UTC".
  std::string setting;
  // Why the zone file could not be loaded ("/usr/share/zoneinfo/Asia/Nowhere: No such file
  // or directory"), in which case the C library uses UTC; empty when it was loaded or TZ holds
  // a rule of its own ("CST-8").
  std::string notLoaded;
};

// The origin of the zone that TZ (tz, null when not set) names, read the way the C library
// reads it: ":" dropped in front, an absolute path as it is, any other name under tzdir
// (TZDIR; null or empty for /usr/share/zoneinfo).
ZoneOrigin ZoneOriginOf(const char* tz, const char* tzdir);

}  // namespace stats
