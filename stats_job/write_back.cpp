/*
 * Sends each day's phone counts to the store as one "$set" and sorts the day's key into the report
 * by outcome. Days go in table order, and the observer sees the report after each update tried. A
 * stop signal or a lost store turns the rest of the loop into filling notSent. The dry run logs
 * the same counts without a store.
 */
#include "stats_job/write_back.h"

#include <fmt/format.h>

#include "pushstats/common/log.h"
#include "stats_job/passes.h"
#include "stats_job/stop_signal.h"

namespace stats {

using pushstats::common::Log;
using pushstats::common::NewDoc;
using pushstats::common::Value;

Value DayUpdate(const Result& record) {
  auto set = NewDoc();
  for (const PushKind kind : kPushKinds) {
    set->emplace(std::string(NamesOf(kind).phoneField), Value::Int(record[kind].Phone));
  }
  return Value(NewDoc({{"$set", Value(std::move(set))}}));
}

WriteBackReport WriteBack(pushstats::mongodb::MongodbSim& store, const DayTable& table,
                          std::string_view collection, const WriteBackObserver& observer) {
  WriteBackReport report;
  const auto told = [&] {
    if (observer) observer(report);
  };
  for (const auto& [day, record] : table) {
    const std::string& key = day.key;
    // Once a signal or a lost store is recorded, the signal is not asked for again, so the first
    // cause stands.
    if (report.storeLost.empty() && report.stopSignal == 0) report.stopSignal = StopSignal();
    if (!report.storeLost.empty() || report.stopSignal != 0) {
      report.notSent.push_back(key);
      continue;
    }
    const Value filter(NewDoc({{"ymd", Value(key)}}));
    pushstats::mongodb::UpdateResult result;
    if (store.Update(collection, filter, DayUpdate(*record), false, false, &result)) {
      (result.matched > 0 ? report.updated : report.withoutDocument).push_back(key);
      told();
      continue;
    }
    report.failed.push_back(key);
    Log(fmt::format("day {} not written", key));
    // A cut connection is reopened by the next update; a store that is gone would make
    // each remaining day wait out the server selection. One ping tells the two apart.
    std::string error;
    if (result.storeUnreachable && !store.Ping(&error)) {
      report.storeLost = error.empty() ? result.error : error;
    }
    told();
  }
  // Days put in notSent are not told one by one; this last call reports them, and also runs for an
  // empty table.
  told();
  return report;
}

void LogPlannedWrites(const DayTable& table) {
  for (const auto& [day, record] : table) {
    std::string sets;
    for (const PushKind kind : kPushKinds) {
      // Each pair ends in a space, so "where" follows directly in the line below.
      sets += fmt::format("{}={} ", NamesOf(kind).phoneField, (*record)[kind].Phone);
    }
    Log(fmt::format("dry run: would set {}where ymd={}", sets, day.key));
  }
}

}  // namespace stats
