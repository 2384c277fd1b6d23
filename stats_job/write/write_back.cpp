#include "stats_job/write/write_back.h"

#include <string>

#include <fmt/format.h>

#include "pushstats/common/log.h"
#include "pushstats/mongodb/errors.h"
#include "stats_job/core/daily_figures.h"
#include "stats_job/core/stop_flag.h"

namespace stats {

using pushstats::common::Log;
using pushstats::common::NewDoc;
using pushstats::common::Value;

Value DayUpdate(const Result& record) {
  auto set = NewDoc();
  for (const PushKind kind : kPushKinds) {
    for (const FigureRow& figure : kFigures) {
      if (figure.written) set->emplace(FigureName(kind, figure), Value::Int(figure.of(record[kind])));
    }
  }
  return Value(NewDoc({{"$set", Value(std::move(set))}}));
}

Status WriteBack(pushstats::mongodb::MongodbSim& store, const DayTable& table, std::string_view collection,
                 RunModel& model) {
  const RunSnapshot plan = model.Snapshot();
  for (const DayRecord& day : plan.days) {
    if (day.state != DayState::kPending && day.state != DayState::kWithoutDocument) continue;
    if (const int signal = StopSignal(); signal != 0) {
      const std::string cause = fmt::format("stopped by {} before its update was sent", SignalName(signal));
      model.NotSent(cause);
      return Error(Code::kStopped, cause);
    }
    model.Sending(day.ymd);
    const Value filter(NewDoc({{"ymd", Value(day.ymd)}}));
    pushstats::mongodb::UpdateResult result;
    const auto send = [&] {
      return store.Update(collection, filter, DayUpdate(table.at(day.ymd)), /*upsert=*/false,
                          /*multi=*/day.documents > 1, &result);
    };
    bool ok = send();
    // A connection that broke, or a server selection that found no server (a restart, a
    // failover): sent once more. Setting the same values again is harmless, should the first
    // have been applied after all.
    if (!ok && pushstats::mongodb::IsTransient(result.status)) {
      Log(fmt::format("retry: the update of {} failed ({}); it is sent once more", day.ymd, result.status.message()));
      model.UpdateRetried(day.ymd, result.status.message());
      ok = send();
    }
    if (ok) {
      if (result.matched > 0) {
        model.Written(day.ymd, result.matched);
      } else {
        model.WithoutDocument(day.ymd);
      }
      continue;
    }
    const pushstats::common::Status& why = result.status;
    Log(fmt::format("day {} not written: {}", day.ymd, why.message()));
    model.Failed(day.ymd, why.message());
    // A cut connection is reopened by the next update; a store that is gone would make
    // each remaining day wait out the server selection. An update that found no server
    // says so; after another transient failure one ping tells the two apart.
    std::string lost;
    if (why.Is(pushstats::common::ErrorDomain::kDriver, pushstats::mongodb::driver_code::kServerSelection)) {
      lost = why.message();
    } else if (pushstats::mongodb::IsTransient(why)) {
      if (const pushstats::common::Status answer = store.Ping(); !answer.ok()) lost = answer.message();
    }
    if (!lost.empty()) {
      model.NotSent(fmt::format("the push store is gone ({})", lost));
      return Error(Code::kStoreLost, fmt::format("the push store is gone ({}); the days above were not written; a "
                                                 "rerun sets them", lost));
    }
  }
  return Status::Ok();
}

}  // namespace stats
