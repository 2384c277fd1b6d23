// The day table: one tally record per local calendar day of the window.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "stats_job/user_ids.h"

namespace stats {

// The tally of one day. A kind's no-phone users (Ztn_NoPhone, Ztt_NoPhone) are the users of
// its PushPerson table marked as pushed without a phone.
struct Result {
  std::int64_t Dy_PushCount = 0;
  std::int64_t Dy_OpenCount = 0;
  UserIdSet Dy_OpenPerson;
  std::int64_t Ztt_PushCount = 0;
  PushedUsers Ztt_PushPerson;
  UserIdSet Ztt_OpenPerson;
  std::int64_t Ztt_Phone = 0;
  std::int64_t Ztn_PushCount = 0;
  PushedUsers Ztn_PushPerson;
  UserIdSet Ztn_OpenPerson;
  std::int64_t Ztn_Phone = 0;
};

// Day key to record, in ascending key order. Records never move once made.
using DayTable = std::map<std::string, std::unique_ptr<Result>, std::less<>>;

struct CalendarDate {
  int year, month, day;
};

// The date of a day number (20250305).
constexpr CalendarDate DateOf(std::int32_t dayNumber) {
  return {dayNumber / 10000, dayNumber / 100 % 100, dayNumber % 100};
}

// Local midnight of a date in the process's time zone (the first instant of that date
// when midnight itself is skipped by a clock change).
std::time_t LocalMidnight(CalendarDate date);

// Fills the table with a fresh record for every local day from first to last, both
// included, at most maxDays of them.
void BuildWindow(DayTable& table, CalendarDate first, CalendarDate last, int maxDays = 365);

// Finds the record of a Unix time's local day. When the table's days are consecutive and
// the local offset stays the same across them (Asia/Shanghai, say), every day is 86,400
// seconds from its local midnight and the day is one division away; otherwise (a clock
// change in the window) each time is formatted as a day key and looked up.
class DayIndex {
 public:
  explicit DayIndex(const DayTable& table);

  // The record of the local day of a Unix time in seconds, or null when that day has none.
  Result* Find(std::int64_t unixSeconds) const;
  // The day number (20250305) of the local day of a Unix time in seconds, any day.
  std::int32_t DayNumberOf(std::int64_t unixSeconds) const;

 private:
  // Position of the day within the table, or -1 outside it; only while uniform.
  std::int64_t Slot(std::int64_t unixSeconds) const;

  const DayTable& table_;
  bool uniform_ = false;
  std::int64_t first_ = 0;  // local midnight of the first day
  std::vector<Result*> records_;
  std::vector<std::int32_t> numbers_;
};

// "map[2025-02-17:0x... 2025-02-18:0x... ...]": every key in order with its record's address.
std::string TableLine(const DayTable& table);

}  // namespace stats
