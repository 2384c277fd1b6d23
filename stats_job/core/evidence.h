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

// A line for each input that has nothing in the window, saying where it was looked for:
// no push record counted, none under a text userid, no user with a phone, no user with a
// phone and a readable binding time.
// pushStore, mainStore: the stores as log lines describe them.
std::vector<std::string> EmptyInputs(std::string_view pushStore, std::string_view mainStore, const DayTable& table,
                                     const Window& window, const PassStats& push, const PassStats& users,
                                     std::size_t withPhone);

}  // namespace stats
