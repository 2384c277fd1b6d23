// What the write-back is given and what it did, day by day: the statistics documents that
// the checks found, and the write-back's record as it grows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "stats_job/core/day_table.h"
#include "stats_job/core/read_notes.h"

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
  std::vector<Retry> retries;                // updates sent once more (unit: the day)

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

// Days of the table that the write-back leaves alone (no evidence for their counts).
using DaySet = std::unordered_set<std::string>;

// The days of the table without a statistics document.
inline std::vector<std::string> DaysWithout(const DayTable& table, const StatisticsDocuments& documents) {
  std::vector<std::string> days;
  for (const auto& entry : table) {
    if (!documents.perDay.contains(entry.day.key)) days.push_back(entry.day.key);
  }
  return days;
}

}  // namespace stats
