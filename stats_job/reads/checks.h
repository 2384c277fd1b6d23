// Before the long passes: both stores answer, hold the input collections, and hold
// statistics documents for the window.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pushstats/mongodb/mongodb.h"
#include "pushstats/mongodb/session.h"
#include "stats_job/core/day_table.h"
#include "stats_job/core/status.h"
#include "stats_job/core/run_model.h"

namespace stats {

// Before the long passes: both stores answer (authentication included), hold the input
// collections, and the push store holds statistics documents for the window in collection.
// Fills `documents` with their days and counts, and names the days that have several.
Status Preflight(pushstats::mongodb::MongodbSim& push, pushstats::mongodb::MongodbSim& main,
                 pushstats::mongodb::MgoSess& sess, const DayTable& table, std::string_view collection,
                 StatisticsDocuments& documents);

}  // namespace stats
