#include "stats_job/write/write_back.h"

#include <algorithm>

#include <fmt/format.h>

#include "pushstats/common/log.h"
#include "stats_job/core/daily_figures.h"
#include "stats_job/core/stop_flag.h"

namespace stats {

using pushstats::common::Log;
using pushstats::common::NewDoc;
using pushstats::common::Value;

namespace {

// The figures a day's statistics documents hold, by field: "Ztn_Phone" and the count.
template <class Each>
void ForEachWritten(const Result& record, Each each) {
  for (const PushKind kind : kPushKinds) {
    for (const FigureRow& figure : kFigures) {
      if (figure.written) each(FigureName(kind, figure), figure.of(record[kind]));
    }
  }
}

}  // namespace

Value DayUpdate(const Result& record) {
  auto set = NewDoc();
  ForEachWritten(record, [&](std::string field, std::int64_t value) { set->emplace(std::move(field), Value::Int(value)); });
  return Value(NewDoc({{"$set", Value(std::move(set))}}));
}

void WriteBack(pushstats::mongodb::MongodbSim& store, const DayTable& table, std::string_view collection,
               const StatisticsDocuments& documents, const DaySet& skip, WriteBackLedger& ledger) {
  bool stop = false;  // the store is lost or a stop signal came: the rest is not sent
  // Of each document of several days, whether an update before has counted it.
  std::vector<bool> counted(documents.multiDay.size());
  const auto countedBefore = [&](const std::string& key) {
    std::int64_t before = 0;
    for (std::size_t i = 0; i < counted.size(); ++i) {
      const std::vector<std::string>& days = documents.multiDay[i];
      if (std::find(days.begin(), days.end(), key) == days.end()) continue;
      before += counted[i];
      counted[i] = true;
    }
    return before;
  };
  for (const auto& [day, record] : table) {
    const std::string& key = day.key;
    if (skip.contains(key)) continue;
    if (!stop && StopSignal() != 0) {
      ledger.Record([](WriteBackReport& r) { r.stopSignal = StopSignal(); });
      stop = true;
    }
    if (stop) {
      ledger.Record([&](WriteBackReport& r) { r.notSent.push_back(key); });
      continue;
    }
    ledger.Record([&](WriteBackReport& r) { r.inFlight = key; });
    const Value filter(NewDoc({{"ymd", Value(key)}}));
    const auto found = documents.perDay.find(key);
    const bool several = found != documents.perDay.end() && found->second > 1;
    pushstats::mongodb::UpdateResult result;
    const auto send = [&] {
      return store.Update(collection, filter, DayUpdate(*record), /*upsert=*/false, /*multi=*/several, &result);
    };
    bool ok = send();
    // A connection that broke, or a server selection that found no server (a restart, a
    // failover): the update is sent once more, which selects a server afresh. Setting the
    // same values again is harmless, should the first have been applied after all.
    if (!ok && result.storeUnreachable) {
      const std::string cause = result.error;
      Log(fmt::format("retry: the update of {} failed ({}); it is sent once more", key, cause));
      ledger.Record([&](WriteBackReport& r) { r.retries.push_back({key, 2, cause}); });
      ok = send();
    }
    // A cut connection is reopened by the next update; a store that is gone would make
    // each remaining day wait out the server selection. An update that found no server
    // says so; after a broken connection one ping tells the two apart.
    std::string lost;
    if (!ok) {
      Log(fmt::format("day {} not written: {}", key, result.error));
      std::string error;
      if (result.failure == pushstats::mongodb::WriteFailure::kServerSelection) {
        lost = result.error;
      } else if (result.storeUnreachable && !store.Ping(&error)) {
        lost = error.empty() ? result.error : error;
      }
    }
    ledger.Record([&](WriteBackReport& r) {
      r.inFlight.clear();
      if (!ok) {
        r.failed.push_back(key);
        r.storeLost = lost;
      } else if (result.matched > 0) {
        r.updated.push_back(key);
        r.documents += std::max<std::int64_t>(result.matched - countedBefore(key), 0);
      } else {
        r.withoutDocument.push_back(key);
      }
    });
    stop = !lost.empty();
  }
}

void LogPlannedWrites(const DayTable& table, const StatisticsDocuments& documents, const DaySet& skip) {
  for (const auto& [day, record] : table) {
    const auto found = documents.perDay.find(day.key);
    if (found == documents.perDay.end() || skip.contains(day.key)) continue;
    std::string sets;
    ForEachWritten(*record, [&](const std::string& field, std::int64_t value) { sets += fmt::format("{}={} ", field, value); });
    Log(fmt::format("dry run: would set {}where ymd={}{}", sets, day.key,
                    found->second > 1 ? fmt::format(" ({} documents)", found->second) : ""));
  }
}

}  // namespace stats
