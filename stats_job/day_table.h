// The day table: one tally record per local calendar day of the window.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "stats_job/user_ids.h"

namespace stats {

struct Result {
  std::int64_t Dy_PushCount = 0;
  std::int64_t Dy_OpenCount = 0;
  UserIdSet Dy_OpenPerson;
  std::int64_t Ztt_PushCount = 0;
  UserIdSet Ztt_PushPerson;
  UserIdSet Ztt_OpenPerson;
  UserIdSet Ztt_NoPhone;
  std::int64_t Ztt_Phone = 0;
  std::int64_t Ztn_PushCount = 0;
  UserIdSet Ztn_PushPerson;
  UserIdSet Ztn_OpenPerson;
  UserIdSet Ztn_NoPhone;
  std::int64_t Ztn_Phone = 0;
};

// Day key to record, in ascending key order. Records never move once made.
using DayTable = std::map<std::string, std::unique_ptr<Result>, std::less<>>;

struct CalendarDate {
  int year, month, day;
};

// Local midnight of a date in the process's time zone (the first instant of that date
// when midnight itself is skipped by a clock change).
std::time_t LocalMidnight(CalendarDate date);

// Fills the table with a fresh record for every local day from first to last, both
// included, at most maxDays of them.
void BuildWindow(DayTable& table, CalendarDate first, CalendarDate last, int maxDays = 365);

// "map[2025-02-17:0x... 2025-02-18:0x... ...]": every key in order with its record's address.
std::string TableLine(const DayTable& table);

}  // namespace stats
