// The push log's three reads, each of which outlives transient faults: the window with one
// cursor (the default), read again whole; the window day by day record by record
// (--parallel), and day by day grouped by the store (--group-on-store, grouped_read.h),
// each day read again on its own.
//
// A read day by day first reads one by one, with one cursor, the window's records that no
// day's read takes (a create_time that is a list may match several days), into a table of
// their own; then the days, up to `parallel` at once, each on a session and a connection of
// its own; then adds the records read one by one to their days. A day read again starts
// from an empty record, which only that day's read writes to.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pushstats/common/value.h"
#include "pushstats/mongodb/mongodb.h"
#include "pushstats/mongodb/session.h"
#include "stats_job/core/day_table.h"
#include "stats_job/core/ledger.h"
#include "stats_job/core/status.h"
#include "stats_job/reads/retry.h"

namespace stats {

// Told the records a read has read so far, now and then (the run's model follows).
using ReadProgress = std::function<void(std::int64_t read)>;

// What a push-log read did.
struct PushReadStats {
  // read: every record counted, by day or one by one; skipped: those whose create_time is
  // no time of the window; retries: the units read again.
  PassStats records;
  std::int64_t groups = 0;    // grouped: the documents the store sent for the days
  std::int64_t oneByOne = 0;  // by day: the records read one by one
  std::int64_t days = 0;      // by day: the days read to their end
  std::size_t atOnce = 1;     // by day: the days read at once
};

// The create_time condition of a record that a day's read takes: a number of a kind the
// rules read (int, long, double), not a list, within bounds when given.
pushstats::common::DocMapPtr PlainCreateTime(std::optional<CreateTimeBounds> bounds);

// What one day's read counted.
struct DayTotals {
  PassStats stats;
  std::int64_t groups = 0;
};

// How a read day by day reads.
struct DayReader {
  // The find of the window's records that the days leave out, and why they do (for the log).
  pushstats::common::Value apart;
  std::string_view apartWhy;
  // One day's records into its record and totals, from the start; stop() tells when the
  // read has to end early (another day failed, a stop signal).
  std::function<Status(pushstats::mongodb::MgoSess&, const Day&, Result&, const std::function<bool()>& stop,
                       DayTotals&)>
      day;
  std::string_view unit;  // "the aggregation of {}", {} for the day: what the log calls a day's read
  // What a day's line says once it is read: "grouped by the store: N records in M groups".
  std::function<std::string(const DayTotals&)> done;
};

// The window's records day by day, as reader reads them, into table; 1 <= parallel <=
// kMaxParallel. A day that fails for good, or a stop signal, ends the read
// in every day at its next step: the error names the day (a stop: StopSignal() tells).
Status ReadByDay(pushstats::mongodb::MongodbSim& store, const DayTable& table, int parallel, const DayReader& reader,
                 PushReadStats& stats, const ReadProgress& told = {}, const RetryPolicy& policy = {});

// The window's records with one cursor into table; read again whole after a transient failure.
Status ReadPushLogWindow(pushstats::mongodb::MongodbSim& store, const DayTable& table, const DayIndex& days,
                         PushReadStats& stats, const ReadProgress& told = {}, const RetryPolicy& policy = {});

// The window's records day by day, record by record.
Status ReadPushLogByDay(pushstats::mongodb::MongodbSim& store, const DayTable& table, const DayIndex& days,
                        int parallel, PushReadStats& stats, const ReadProgress& told = {},
                        const RetryPolicy& policy = {});

}  // namespace stats
