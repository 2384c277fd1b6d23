// The job's day window in UTC+8, and a check of its fast day lookup against formatting
// the time as a day key.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "pushstats/date/date.h"
#include "fuzz_support.h"
#include "stats_job/core/day_table.h"
#include "stats_job/core/user_ids.h"
#include "stats_job/core/window.h"

namespace fuzz {

// Call once, before any other use (LLVMFuzzerInitialize).
inline void UseJobZone() {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
}

struct JobDays {
  stats::DayTable table;
  stats::DayIndex index;
  JobDays() : table(Build()), index(table) {}
  static stats::DayTable Build() {
    stats::DayTable t;
    if (!t.Build(stats::kDefaultWindow).ok()) std::abort();
    return t;
  }
};

inline JobDays& Days() {
  static JobDays days;
  return days;
}

// The job's zone and day table, made before the first input; LLVMFuzzerInitialize's body.
inline int PrepareJobDays() {
  UseJobZone();
  Days();
  return 0;
}

// The index finds a time's record, and tells its day number, exactly as the day key does.
inline void CheckDayLookup(std::int64_t unixSeconds) {
  JobDays& days = Days();
  const std::string key = pushstats::date::FormatDate(static_cast<std::time_t>(unixSeconds), pushstats::date::kDayLayout);
  FUZZ_CHECK(days.index.Find(unixSeconds) == days.table.Find(key));
  FUZZ_CHECK(days.index.DayNumberOf(unixSeconds) == stats::DayNumber(key));
}

}  // namespace fuzz
