// The finds of the run, each on a session of the right store.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "pushstats/mongodb/mongodb.h"
#include "pushstats/mongodb/session.h"
#include "stats_job/core/collections.h"
#include "stats_job/core/day_table.h"
#include "stats_job/core/ledger.h"
#include "stats_job/core/window.h"

namespace stats {

// The push log within the bounds, its declared fields only.
pushstats::mongodb::MgoSess& PushLogQuery(pushstats::mongodb::MgoSess& sess, CreateTimeBounds bounds);
// The push log's records that filter matches, their declared fields only.
pushstats::mongodb::MgoSess& PushLogFind(pushstats::mongodb::MgoSess& sess, pushstats::common::Value filter);

// The binding times of the users that a read for a window selects on the store: those that
// are numbers in the seconds or in the milliseconds range, or text, which the store cannot
// compare as a number (the rules read it on the client). Each range is the window's bounds
// widened by two days, so that no time whose local day the rules put in the window is left
// out, whatever the zone's offset is outside the window or a double's fraction. A window
// that reaches the local day of the Unix epoch selects every user: absent and unreadable
// binding times read as 0, which falls on that day.
struct BindTimeSelection {
  bool everyone = true;
  CreateTimeBounds seconds, millis;
};
BindTimeSelection SelectBindTimes(const Window& window);
// The users of the application, their declared fields only: every one of them, or those
// whose binding time the selection takes.
pushstats::mongodb::MgoSess& UserQuery(pushstats::mongodb::MgoSess& sess);
pushstats::mongodb::MgoSess& UserQuery(pushstats::mongodb::MgoSess& sess, const BindTimeSelection& selection);
// The users of the application that the rules count as having a phone: s_phone or s_m_phone
// non-empty text.
pushstats::common::Value UsersWithAPhone();
// The "ymd" of the statistics documents of the table's days in the push database's
// collection.
pushstats::mongodb::MgoSess& StatisticsQuery(pushstats::mongodb::MgoSess& sess, const DayTable& table,
                                             std::string_view collection);

// The newest day before `before` (YYYY-MM-DD) that has a statistics document in the push
// database's collection; none when it holds none, or it could not be read.
std::optional<std::string> NewestStatisticsDayBefore(pushstats::mongodb::MgoSess& sess, std::string_view collection,
                                                     std::string_view before);

// Looks up the _id of every example of the ledger that does not know one yet, in the push
// log of store (one find of one document each). One that cannot be found says so. Stops
// at a stop signal.
// The estimated count of the collection a read with a cursor reads, for a progress line
// (asked on the read's own client); none when the read has no cursor or the store does not
// tell it.
std::optional<std::int64_t> EstimatedCount(pushstats::mongodb::MgoIter& read);

void LookUpExamples(pushstats::mongodb::MongodbSim& store, Ledger& ledger);

}  // namespace stats
