// Writing the phone counts back: one update of the day's statistics document per day.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pushstats/mongodb/mongodb.h"
#include "stats_job/day_table.h"

namespace stats {

// What the write-back did, day by day.
struct WriteBackReport {
  std::vector<std::string> updated;          // a document matched and was set
  std::vector<std::string> withoutDocument;  // the update matched no document
  std::vector<std::string> failed;           // the update failed
  std::vector<std::string> notSent;          // never sent: the store was lost or a stop signal came
  std::string storeLost;                     // why the store counts as lost, when it does
  int stopSignal = 0;                        // the signal that stopped it, or 0

  bool complete() const { return failed.empty() && notSent.empty(); }
};

// The update of one day: "$set" of every kind's phone count, as native integers.
pushstats::common::Value DayUpdate(const Result& record);

// Told what the write-back has done so far, after every day.
using WriteBackObserver = std::function<void(const WriteBackReport&)>;

// One Update per day, in day order, of the document of collection (in the store's
// database) whose "ymd" is the day, through the store's Update (upsert and multi off).
// A failed day is logged and the next one follows, unless the failure says the store is
// gone and a ping confirms it: then the rest is not sent, so that a lost store costs one
// server-selection wait, not one per day. A stop signal ends it between two updates.
WriteBackReport WriteBack(pushstats::mongodb::MongodbSim& store, const DayTable& table,
                          std::string_view collection, const WriteBackObserver& observer = {});

// The dry run's lines: what WriteBack would set.
void LogPlannedWrites(const DayTable& table);

}  // namespace stats
