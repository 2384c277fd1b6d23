// The window of local days a run counts, the push-log bounds derived from it, and the
// forms a day takes (date, key, number, local midnight), each computed once.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stats_job/core/status.h"

namespace stats {

struct CalendarDate {
  int year, month, day;
  friend bool operator==(const CalendarDate&, const CalendarDate&) = default;
};

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
constexpr std::int64_t DaysFromCivil(CalendarDate date) {
  const std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yearOfEra = y - era * 400;
  const std::int64_t dayOfYear = (153 * (date.month + (date.month > 2 ? -3 : 9)) + 2) / 5 + date.day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// The date `days` days after 1970-01-01; the inverse of DaysFromCivil.
constexpr CalendarDate CivilFromDays(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t dayOfEra = z - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t mp = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0)), month, day};
}

constexpr CalendarDate AddDays(CalendarDate date, std::int64_t days) {
  return CivilFromDays(DaysFromCivil(date) + days);
}

inline constexpr std::int64_t kSecondsPerDay = 86'400;

// The window of a run: the local days from first to last, both included.
struct Window {
  CalendarDate first, last;
  constexpr std::int64_t Days() const { return DaysFromCivil(last) - DaysFromCivil(first) + 1; }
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

// A date written YYYY-MM-DD that exists in the calendar, from 1970 to 9999 (the day keys
// of the statistics are always ten characters); nothing for any other text.
std::optional<CalendarDate> ParseDate(std::string_view text);

// The calendar date at UTC+8 of an instant: the job's "today" at that instant.
CalendarDate DateAtUtc8(std::time_t instant);

// A day key ("2025-03-05") as the number 20250305; 0 for text that is not a day key.
std::int32_t DayNumber(std::string_view key);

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

// The process's offset from UTC, in seconds, at an instant.
long LocalUtcOffset(std::time_t instant);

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
