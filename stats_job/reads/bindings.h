// The users' phone bindings: every user of the main store with a phone into the bindings
// by the day the phone was bound, and every user read into the pass's ledger.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <bson/bson.h>
#include <boost/unordered/unordered_flat_map.hpp>

#include "pushstats/mongodb/mongodb.h"
#include "pushstats/mongodb/session.h"
#include "stats_job/core/day_table.h"
#include "stats_job/core/evidence.h"
#include "stats_job/core/ledger.h"
#include "stats_job/reads/progress.h"
#include "stats_job/reads/records.h"
#include "stats_job/reads/retry.h"
#include "stats_job/core/status.h"
#include "stats_job/core/user_ids.h"

namespace stats {

// The day numbers of binding times, each as DayIndex::DayNumberOf gives it, without asking
// the C library for every time: a UTC day's local offset is looked up once (at its first and
// its last second) and kept, and a time's local day is then DayAt that offset. A UTC day
// whose two ends differ (a clock change) and a time the C library cannot convert are left to
// the index. One per thread: it is a cache.
class BindingDays {
 public:
  explicit BindingDays(const DayIndex& days) : days_(days) {}
  std::int32_t DayNumberOf(std::int64_t unixSeconds);
  const DayIndex& index() const { return days_; }

 private:
  const DayIndex& days_;
  boost::unordered_flat_map<std::int64_t, long> offsets_;  // UTC day number to its offset
};

// The reason a user record is held under, its binding on a day of the window
// (boundInWindow) or not; nothing for a user whose binding can count.
std::optional<Held> UserReason(const UserFields& fields, bool boundInWindow);

// One user record into the bindings (only users with a phone), and into the ledger when
// one is given. False for a corrupt record.
bool AddUserRecord(const bson_t& record, BindingDays& days, PhoneBindings& hasPhone, Ledger* ledger = nullptr);
bool AddUserRecord(const bson_t& record, const DayIndex& days, PhoneBindings& hasPhone, Ledger* ledger = nullptr);

// Reads the users of a read into the bindings and the pass's ledger. An error when the read
// failed, met a corrupt record or was stopped by a signal (StopSignal() tells).
Status ReadPhoneBindings(pushstats::mongodb::MgoIter& it, const DayIndex& days, Progress& progress,
                         PhoneBindings& hasPhone, PassStats& stats);

// The user read of a window: the users of the application who may have bound a phone in it
// (SelectBindTimes) into the bindings and the pass's ledger, read again whole after a
// transient failure. Then the users of the application in the store are counted
// (stats.inStore; a count that fails is logged and leaves it empty; a read that fails or is
// stopped does not wait for it), and, when the read shows
// no user with a phone and a readable binding time, what the evidence needs is counted on
// the store. An error when the read or those counts failed for good, met a corrupt record or
// were stopped by a signal (StopSignal() tells).
// told: as Progress's, the users read so far.
Status ReadUserBindings(pushstats::mongodb::MongodbSim& store, const Window& window, const DayIndex& days,
                        PhoneBindings& hasPhone, PassStats& stats, UserEvidence& evidence,
                        const std::function<void(std::int64_t read)>& told = {}, const RetryPolicy& policy = {});

}  // namespace stats
