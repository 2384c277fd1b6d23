// The join of the two passes: every kind's phone count of every day.
#pragma once

#include "stats_job/core/day_table.h"
#include "stats_job/core/user_ids.h"

namespace stats {

// Every kind's phone count of every day: its no-phone users whose binding day is that day.
void Join(DayTable& table, const PhoneBindings& hasPhone);

}  // namespace stats
