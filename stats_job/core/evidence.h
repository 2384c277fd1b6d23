// Whether the inputs show evidence for the counts: an input with nothing in the window is not
// written (the days without a push record counted under a text userid are the run model's
// to judge, core/run_model.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "stats_job/core/day_table.h"
#include "stats_job/core/ledger.h"
#include "stats_job/core/window.h"

namespace stats {

// What the users of the application show for the counts, in the store as a whole: the
// users with a phone, of those the users whose binding time reads as a number, and the
// users with a phone but no binding time. The user read takes only the users who may have
// bound a phone in the window; where it shows none with a readable binding time, these are
// counted on the store.
struct UserEvidence {
  std::int64_t withPhone = 0;
  std::int64_t readable = 0;
  std::int64_t absent = 0;
};

// A line for each input that has nothing in the window, saying where it was looked for:
// no push record counted, none under a text userid, no user with a phone, no user with a
// phone and a readable binding time.
// pushStore, mainStore: the stores as log lines describe them.
std::vector<std::string> EmptyInputs(std::string_view pushStore, std::string_view mainStore, const DayTable& table,
                                     const Window& window, const PassStats& push, const UserEvidence& users);

}  // namespace stats
