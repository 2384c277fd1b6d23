// The two reads of the run — the push-log tally and the users' phone bindings — and the
// join of the two. Records are read as borrowed BSON, field by field, without decoding.
#pragma once

#include <cstdint>

#include "pushstats/mongodb/bson.h"
#include "pushstats/mongodb/session.h"
#include "stats_job/day_table.h"
#include "stats_job/progress.h"
#include "stats_job/status.h"
#include "stats_job/user_ids.h"

namespace stats {

// Database and collection names of the run. The statistics collection is the run's own
// (--stats-collection); this is the one it writes when it names none.
inline constexpr std::string_view kPushDb = "push";
inline constexpr std::string_view kPushLog = "subrecommend_log";
inline constexpr std::string_view kDefaultStatistics = "temp_tongji_wxtpl_20250410";
inline constexpr std::string_view kMainDb = "kelp";
inline constexpr std::string_view kUsers = "user";
inline constexpr std::int64_t kAppId = 2;

// Counts of a pass, for the summary.
struct PassStats {
  std::int64_t read = 0;
  // Push records whose create_time, as the tally reads it, is no time of the window: the
  // store's filter matched them by something else (an element of a list, say).
  std::int64_t skipped = 0;
};

enum class RecordOutcome { kCounted, kOutsideTable, kCorrupt };

// One push-log record into its day's tally.
RecordOutcome TallyPushRecord(const bson_t& record, const DayIndex& days);

// One user record into the bindings (only users with a phone). False for a corrupt record.
bool AddUserRecord(const bson_t& record, const DayIndex& days, PhoneBindings& hasPhone);

// The passes. An error when the read failed, met a corrupt record or was stopped by a
// signal (StopSignal() tells); store failures are logged by the store layer, a corrupt
// record as "mgo cur err".
Status TallyPushLog(pushstats::mongodb::MgoIter& it, const DayIndex& days, Progress& progress,
                    PassStats& stats);
Status ReadPhoneBindings(pushstats::mongodb::MgoIter& it, const DayIndex& days, Progress& progress,
                         PhoneBindings& hasPhone, PassStats& stats);

// Every kind's phone count of every day: its no-phone users whose binding day is that day.
void Join(DayTable& table, const PhoneBindings& hasPhone);

// The finds of the run, on a session of the right store: the push log within the bounds,
pushstats::mongodb::MgoSess& PushLogQuery(pushstats::mongodb::MgoSess& sess, CreateTimeBounds bounds);
pushstats::mongodb::MgoSess& UserQuery(pushstats::mongodb::MgoSess& sess);
// and the "ymd" of the statistics documents of the table's days in the push database's
// collection.
pushstats::mongodb::MgoSess& StatisticsQuery(pushstats::mongodb::MgoSess& sess, const DayTable& table,
                                             std::string_view collection);

}  // namespace stats
