// The finds of the run, each on a session of the right store.
#pragma once

#include <string_view>

#include "pushstats/mongodb/mongodb.h"
#include "pushstats/mongodb/session.h"
#include "stats_job/core/collections.h"
#include "stats_job/core/day_table.h"
#include "stats_job/core/ledger.h"
#include "stats_job/core/window.h"

namespace stats {

// The push log within the bounds, its declared fields only.
pushstats::mongodb::MgoSess& PushLogQuery(pushstats::mongodb::MgoSess& sess, CreateTimeBounds bounds);
// The users of the application, their declared fields only.
pushstats::mongodb::MgoSess& UserQuery(pushstats::mongodb::MgoSess& sess);
// The "ymd" of the statistics documents of the table's days in the push database's
// collection.
pushstats::mongodb::MgoSess& StatisticsQuery(pushstats::mongodb::MgoSess& sess, const DayTable& table,
                                             std::string_view collection);

// Looks up the _id of every example of the ledger that does not know one yet, in the push
// log of store (one find of one document each). One that cannot be found says so. Stops
// at a stop signal.
void LookUpExamples(pushstats::mongodb::MongodbSim& store, Ledger& ledger);

}  // namespace stats
