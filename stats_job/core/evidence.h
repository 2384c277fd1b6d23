// Whether the inputs show evidence for the counts: an input with nothing in the window, and
// the days without a push record counted under a text userid, are not written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "stats_job/core/day_table.h"
#include "stats_job/core/ledger.h"
#include "stats_job/core/window.h"

namespace stats {

// A line for each input that has nothing in the window, saying where it was looked for:
// no push record counted, none under a text userid, no user with a phone, no user with a
// phone and a readable binding time.
// pushStore, mainStore: the stores as log lines describe them.
std::vector<std::string> EmptyInputs(std::string_view pushStore, std::string_view mainStore, const DayTable& table,
                                     const Window& window, const PassStats& push, const PassStats& users,
                                     std::size_t withPhone);

// The days of the table for which the push log shows no evidence: no record counted under a
// text userid. Those before today (by the clock) are over; today and the days after are not.
struct DaysWithoutEvidence {
  std::vector<std::string> over, notOver;
};

DaysWithoutEvidence WithoutEvidence(const DayTable& table, CalendarDate today);

}  // namespace stats
