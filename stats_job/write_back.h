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
#include "stats_job/day_table.h"

namespace stats {

// The statistics documents of the window, as the checks before the passes found them.
struct StatisticsDocuments {
  // Day key to the number of documents that the day's update filter ("ymd" equal to the
  // key) matches. A day without a document has no entry.
  std::map<std::string, int> perDay;
  // The days of each document whose "ymd" lists several days of the window: the update of
  // each of them sets it, and it counts as one document updated.
  std::vector<std::vector<std::string>> multiDay;
};

// What the write-back did, day by day.
struct WriteBackReport {
  std::vector<std::string> updated;          // documents matched and were set
  std::vector<std::string> withoutDocument;  // the update matched no document
  std::vector<std::string> failed;           // the update failed
  std::vector<std::string> notSent;          // never sent: the store was lost or a stop signal came
  std::int64_t documents = 0;                // documents set, over the days of `updated`
  std::string inFlight;                      // the day whose update is under way, if any
  std::string storeLost;                     // why the store counts as lost, when it does
  int stopSignal = 0;                        // the signal that stopped it, or 0

  bool complete() const { return failed.empty() && notSent.empty(); }
};

// Told what the write-back has done so far, after every change (outside the ledger's lock).
using WriteBackObserver = std::function<void(const WriteBackReport&)>;

// A write-back's report as it grows, readable from another thread while the write-back
// runs: the last words of a run whose update hangs name the days written and not.
class WriteBackLedger {
 public:
  explicit WriteBackLedger(WriteBackObserver observer = {}) : observer_(std::move(observer)) {}

  template <class Change>
  void Record(Change change) {
    WriteBackReport now;
    {
      std::lock_guard lock(mutex_);
      change(report_);
      if (!observer_) return;
      now = report_;
    }
    observer_(now);
  }
  WriteBackReport Copy() const {
    std::lock_guard lock(mutex_);
    return report_;
  }

 private:
  const WriteBackObserver observer_;
  mutable std::mutex mutex_;
  WriteBackReport report_;
};

// The update of one day: "$set" of every kind's phone count, as native integers.
pushstats::common::Value DayUpdate(const Result& record);

// Days of the table that the write-back leaves alone (no evidence for their counts).
using DaySet = std::unordered_set<std::string>;

// One Update per day, in day order, of the documents of collection (in the store's
// database) whose "ymd" is the day, through the store's Update (upsert off), into ledger;
// the days of skip are not sent, and recorded nowhere.
// A day with several statistics documents is updated with multi on, so that every one of
// them is set; every other day with multi off. A failed day is logged and the next one
// follows, unless the store is gone: the update could not select a server, or its
// connection broke and a ping finds no server either. Then the rest is not sent, so that a
// lost store costs one server-selection wait, not one per day. A stop signal ends it
// between two updates.
void WriteBack(pushstats::mongodb::MongodbSim& store, const DayTable& table, std::string_view collection,
               const StatisticsDocuments& documents, const DaySet& skip, WriteBackLedger& ledger);

// The dry run's lines: what WriteBack would set, and on how many documents.
void LogPlannedWrites(const DayTable& table, const StatisticsDocuments& documents, const DaySet& skip);

}  // namespace stats
