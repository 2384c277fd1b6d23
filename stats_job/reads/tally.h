// The push-log tally: every push record into its day's tally by kind, user and phone mark,
// and into the pass's ledger by signature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <bson/bson.h>
#include <boost/unordered/unordered_flat_map.hpp>

#include "pushstats/mongodb/session.h"
#include "stats_job/core/day_table.h"
#include "stats_job/core/ledger.h"
#include "stats_job/reads/progress.h"
#include "stats_job/core/push_kind.h"
#include "stats_job/reads/records.h"
#include "stats_job/core/status.h"
#include "stats_job/core/user_ids.h"

namespace stats {

enum class RecordOutcome { kCounted, kOutsideTable, kCorrupt };

// What the ledger needs to know of a push record whose create_time is (inWindow) or is not a
// time of the window: the kinds of its fields, which of its texts that have a reason are
// empty, and that.
inline std::uint64_t Signature(const PushFields& fields, bool inWindow) {
  static_assert(PushRecord::kCount <= 6, "a signature holds the kinds of six fields");
  std::uint64_t signature = 0;
  std::memcpy(&signature, fields.type.data(), PushRecord::kCount);  // the kinds side by side, in one load
  // A bit for each field whose empty text has a reason, the fields known when compiled.
  const auto empties = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (std::uint64_t{0} | ... |
            (PushRecord::kFields[I].empty != Reason::kCount ? std::uint64_t{fields.text[I].empty()} << (48 + I) : 0));
  };
  signature |= empties(std::make_index_sequence<PushRecord::kCount>());
  return signature | std::uint64_t{inWindow} << 62;
}

// The reasons a push record could be held under, bit n for the reason numbered n; the
// lowest holds it (reasons are judged in their order). 0 for a record counted with nothing
// to name.
inline std::uint64_t PushReasons(const PushFields& fields, bool inWindow) {
  return fields.FieldReasons() | std::uint64_t{!inWindow} << static_cast<int>(PushRecord::kOutsideWindow);
}
// The reason that holds a record of those reasons (not 0), and the kind of its field.
Held FirstReason(std::uint64_t reasons, const PushFields& fields);
// Whether a record of those reasons is counted under a userid that is non-empty text.
constexpr bool UnderTextUserid(std::uint64_t reasons) {
  constexpr std::uint64_t kNoText = std::uint64_t{1} << static_cast<int>(Reason::kUseridNotText) |
                                    std::uint64_t{1} << static_cast<int>(Reason::kUseridEmpty);
  return (reasons & kNoText) == 0;
}

// Push records counted by signature (Signature): the reasons are worked out once per
// signature, when the ledger is asked for, and not for every record.
class PushSignatures {
 public:
  // A record; example() gives the example of a signature seen for the first time.
  template <class MakeExample>
  void Add(std::uint64_t signature, MakeExample example) {
    const auto [at, added] = index_.try_emplace(signature, slots_.size());
    if (added) slots_.push_back({signature, 0, example()});
    ++slots_[at->second].records;
  }
  // The records as a ledger holds them. A reason's example is the first record held under
  // it, as the records came.
  Ledger ToLedger() const;

 private:
  struct Slot {
    std::uint64_t signature;
    std::int64_t records;
    Example example;
  };
  boost::unordered_flat_map<std::uint64_t, std::size_t> index_;  // signature to slot
  std::vector<Slot> slots_;  // in the order their signatures were first seen
};

// Adds push-log records to the tallies of their days, and to the pass's ledger.
class PushTally {
 public:
  explicit PushTally(const DayIndex& days) : days_(days) {}

  // One push-log record: its fields read in place, its day found by its create_time.
  RecordOutcome AddRecord(const bson_t& record);

  // The records AddRecord has seen, counted or held under a reason.
  Ledger ledger() const { return signatures_.ToLedger(); }

 private:
  const DayIndex& days_;
  PushSignatures signatures_;
};

// Tallies the push log of a read into the days of its records, and its records into the
// pass's ledger. An error when the read failed, met a corrupt record or was stopped by a
// signal (StopSignal() tells).
Status TallyPushLog(pushstats::mongodb::MgoIter& it, const DayIndex& days, Progress& progress, PassStats& stats);

}  // namespace stats
