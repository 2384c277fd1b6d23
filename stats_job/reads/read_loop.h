// The loop of both passes: every document of a read through the pass's own add, counted,
// until the read ends, fails, meets a corrupt record or a stop signal comes.
#pragma once

#include <cstdint>

#include <fmt/format.h>

#include "pushstats/common/log.h"
#include "pushstats/mongodb/session.h"
#include "stats_job/core/ledger.h"
#include "stats_job/reads/progress.h"
#include "stats_job/core/status.h"
#include "stats_job/core/stop_flag.h"

namespace stats {

// The stop signal is looked at every kStopCheckEvery documents: microseconds apart, where a
// batch from the store takes far longer to come.
inline constexpr std::int64_t kStopCheckEvery = 64;

// add(const bson_t&) tells whether the document was whole. An error when the read failed,
// met a corrupt record (logged as "mgo cur err") or was stopped by a signal (StopSignal()
// tells); store failures are logged by the store layer.
template <class Add>
Status ReadAll(pushstats::mongodb::MgoIter& it, Progress& progress, PassStats& stats, Add add) {
  pushstats::mongodb::BsonView doc;
  while (it.Next(doc)) {
    if (stats.read % kStopCheckEvery == 0 && StopSignal() != 0) {
      return Error(Code::kStopped, fmt::format("stopped by {}", SignalName(StopSignal())));
    }
    if (!add(*doc.get())) {
      pushstats::common::Log("mgo cur err", "corrupt BSON document");
      return Error(Code::kReadFailed, "a record is corrupt");
    }
    progress.Tick(++stats.read);
  }
  // A read that failed failed, whether or not a stop signal came meanwhile; the library's
  // own failure goes up as it is, so that its kind can be told.
  if (!it.status().ok()) return it.status();
  if (StopSignal() != 0) return Error(Code::kStopped, fmt::format("stopped by {}", SignalName(StopSignal())));
  return Status::Ok();
}

}  // namespace stats
