// Before the long passes: both stores answer, hold the input collections, and hold
// statistics documents for the window.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pushstats/mongodb/mongodb.h"
#include "pushstats/mongodb/session.h"
#include "stats_job/core/day_table.h"
#include "stats_job/core/read_notes.h"
#include "stats_job/core/status.h"
#include "stats_job/core/run_model.h"

namespace stats {

// Before the long passes: both stores answer (authentication included), hold the input
// collections, and the push store holds statistics documents for the window in collection.
// Fills `documents` with their days and counts, and names the days that have several.
// Lists the input collections' indexes and logs, into `indexes` too, a warning for each that
// lacks the one its read needs (byDay: the push log is read day by day); a list that cannot
// be had is logged and warns of nothing.
Status Preflight(pushstats::mongodb::MongodbSim& push, pushstats::mongodb::MongodbSim& main,
                 pushstats::mongodb::MgoSess& sess, const DayTable& table, std::string_view collection,
                 bool byDay, StatisticsDocuments& documents, std::vector<IndexWarning>& indexes);

// An index's key as its fields in order, each with whether it orders its values (1 or -1, not
// "hashed" or "text"); and whether the index covers part of the collection only.
struct IndexKey {
  std::vector<std::pair<std::string, bool>> fields;
  bool partial = false;
};

// Whether one of the indexes leads with the fields, in that order, each ordering its values:
// what a range on the last after equality on those before needs.
bool HasIndexLeadingWith(const std::vector<IndexKey>& indexes, const std::vector<std::string_view>& fields);

}  // namespace stats
