// The window of local days the job counts, the push-log bounds derived from it, and the
// forms a day takes (key, number, local midnight), each computed once.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stats_job/status.h"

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

inline constexpr std::int64_t kSecondsPerDay = 86'400;

// The window: both days included.
inline constexpr CalendarDate kWindowFirst{2025, 2, 17};
inline constexpr CalendarDate kWindowLast{2025, 4, 3};
inline constexpr int kMaxWindowDays = 365;

// The push log is filtered on UTC+8 midnights: the first day's and the one after the last.
inline constexpr std::int64_t kFilterUtcOffset = 8 * 3600;
inline constexpr std::int64_t kCreateTimeFrom =
    DaysFromCivil(kWindowFirst) * kSecondsPerDay - kFilterUtcOffset;
inline constexpr std::int64_t kCreateTimeTo =
    (DaysFromCivil(kWindowLast) + 1) * kSecondsPerDay - kFilterUtcOffset;

inline constexpr std::int64_t kWindowDays = DaysFromCivil(kWindowLast) - DaysFromCivil(kWindowFirst) + 1;
static_assert(kWindowDays >= 1 && kWindowDays <= kMaxWindowDays, "the window must hold 1 to 365 days");

// A day key ("2025-03-05") as the number 20250305; 0 for text that is not a day key.
std::int32_t DayNumber(std::string_view key);

// One local calendar day of the window.
struct Day {
  std::string key;          // "2025-03-05": the table's key and the documents' "ymd"
  std::int32_t number = 0;  // 20250305
  std::time_t midnight = 0;  // its first instant in the process's time zone
};

// Local midnight of a date in the process's time zone (the first instant of that date
// when midnight itself is skipped by a clock change).
std::time_t LocalMidnight(CalendarDate date);

// The local days from first to last, both included. An error when last comes before
// first or when the span holds more than maxDays days.
Status WindowDays(CalendarDate first, CalendarDate last, int maxDays, std::vector<Day>& out);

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
