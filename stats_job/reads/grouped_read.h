// The push-log tally done by the store (--group-on-store): one aggregation per day of the
// window, which matches the day's records and groups them by their raw userid,
// isnewestbid and hasphone values with a count; the job applies its rules to each group's
// key and adds the group's count to the day. What travels is one small document per user,
// kind and phone mark of a day instead of one per push, and on a sharded deployment every
// shard groups its own records.
//
// The counts equal the record-by-record read's (push_reads.h) to the record. Two things would
// make them differ, and both are kept out of the groups:
// - a record the store matches to a day but the job reads as no time of it: a create_time
//   that is a list (a range matches a list by its elements, and a list may match several
//   days) or a decimal128 (the job's loose integers do not read decimals);
// - values the store groups as equal but the rules tell apart: a decimal128 isnewestbid or
//   hasphone equals an int 1 or 0 but reads as 0, a symbol userid equals the same string but
//   is no text. Numbers of the kinds the rules read (int32, int64, double) that are equal
//   get one answer from them, so they may share a group.
// Each day's aggregation therefore matches only plain records (PlainRecordFilter); every
// other record of the window is read once, one by one, through the record path's own
// tally, which counts it as that path does: a list is skipped and counted as skipped once,
// however many days it matches.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "pushstats/common/value.h"
#include "pushstats/mongodb/mongodb.h"
#include "pushstats/mongodb/session.h"
#include "stats_job/core/day_table.h"
#include "stats_job/core/collections.h"
#include "stats_job/core/run_options.h"
#include "stats_job/core/ledger.h"
#include "stats_job/reads/push_reads.h"
#include "stats_job/reads/records.h"
#include "stats_job/reads/tally.h"
#include "stats_job/core/status.h"

namespace stats {

// Adds n pushes of one kind on one day by one user (the id as the rules read it), pushed
// without a phone or not, to the day's record: what one group of the store's adds, and
// what n records of that key add on the record path.
void AddPushes(Result& day, PushKind kind, std::string_view userid, bool noPhone, std::int64_t n);

// One group of a day's aggregation, {_id: {u, n, h}, c}, into the day's record by the
// rules, and its records into the ledger (when given) as the record path would hold them. The number of
// records it counts, or nothing for a group that is corrupt or holds no count of at least 1.
std::optional<std::int64_t> AddGroup(const bson_t& group, Result& day, CreateTimeBounds bounds = {},
                                     Ledger* ledger = nullptr);

// An example of a group's records: a filter that finds a plain record of the day (bounds)
// with the group's key.
Example GroupExample(const bson_t& key, CreateTimeBounds day);

// The aggregation of one day: its plain records, grouped.
pushstats::common::Value DayPipeline(CreateTimeBounds day);

// The push log of the table's window into the table, day by day (push_reads.h): the records
// that are not plain one by one, then every day's aggregation, up to `parallel` days at
// once. Days never share a record, so the days' tallies need no lock. Logs a line per day
// done. Store failures are logged by the store layer.
Status ReadPushLogGrouped(pushstats::mongodb::MongodbSim& store, const DayTable& table, const DayIndex& days,
                          int parallel, PushReadStats& stats, const ReadProgress& told = {},
                          const RetryPolicy& policy = {});

}  // namespace stats
