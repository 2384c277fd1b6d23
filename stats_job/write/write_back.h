// Writing the phone counts back: one update of the day's statistics documents per day.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pushstats/mongodb/mongodb.h"
#include "stats_job/core/day_table.h"
#include "stats_job/core/write_back_record.h"

namespace stats {

// The update of one day: "$set" of every kind's phone count, as native integers.
pushstats::common::Value DayUpdate(const Result& record);

// One Update per day, in day order, of the documents of collection (in the store's
// database) whose "ymd" is the day, through the store's Update (upsert off), into ledger;
// the days of skip are not sent, and recorded nowhere.
// A day with several statistics documents is updated with multi on, so that every one of
// them is set; every other day with multi off. An update whose connection broke or that
// found no server is sent once more (the ledger's retries). A day that fails is logged with
// its cause and the next one follows, unless the store is gone: the update could not select
// a server, or its connection broke and a ping finds no server either. Then the rest is not
// sent, so that a lost store costs the selections of one update and its retry, not of every
// day. A stop signal ends it between two updates.
void WriteBack(pushstats::mongodb::MongodbSim& store, const DayTable& table, std::string_view collection,
               const StatisticsDocuments& documents, const DaySet& skip, WriteBackLedger& ledger);

// The dry run's lines: what WriteBack would set, and on how many documents.
void LogPlannedWrites(const DayTable& table, const StatisticsDocuments& documents, const DaySet& skip);

}  // namespace stats
