// The push-log tally: every push record into its day's tally by kind, user and phone mark,
// and into the pass's ledger by signature.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <bson/bson.h>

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
// empty, and that; never 0.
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
  return signature | std::uint64_t{inWindow} << 62 | std::uint64_t{1} << 63;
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

// Push records counted by signature (Signature): a record costs one probe into
// a table of the few signatures a push log has, and the reasons are worked out once per
// signature when the ledger is asked for.
class PushSignatures {
 public:
  PushSignatures() : slots_(kFirstSlots) {}
  // A record; example() gives the example of a signature seen for the first time.
  template <class MakeExample>
  void Add(std::uint64_t signature, MakeExample example) {
    for (std::size_t i = Home(signature);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.signature == signature) {
        ++slot.records;
        return;
      }
      if (slot.signature == 0) return AddNew(i, signature, example());
    }
  }
  // The records as a ledger holds them. A reason's example is the first record held under
  // it, as the records came.
  Ledger ToLedger() const;

 private:
  static constexpr std::size_t kFirstSlots = 64;
  struct Slot {
    std::uint64_t signature = 0;
    std::int64_t records = 0;
    std::size_t seen = 0;  // the signatures seen before this one's first record
    Example example;
  };
  std::size_t Home(std::uint64_t signature) const {
    return static_cast<std::size_t>((signature * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
  }
  void AddNew(std::size_t i, std::uint64_t signature, Example example);

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};
// Adds pushes to the tallies of their days. A push whose user is an ObjectId waits in a
// buffer of up to kBuffered pushes; when the buffer is full (and at Flush), its pushes are
// sorted by the table they go to and each table takes its pushes in one run, every user's
// home line asked for (prefetched) a few users ahead. Record by record, every push would
// miss the cache, and mostly the TLB as well: between two records the driver's work and
// the store's processes (which run on the same cores while the next batch is awaited)
// push the tables out, and in a push log stored in no particular order each push goes to
// another of the tables' thousands of pages. A table's run touches only its own pages. A user id
// that is not an ObjectId is rare and added at once (its text is borrowed from the
// record).
//
// The day tables are complete only after Flush. A tally writes only to the records of the
// days its pushes fall on, and holds nothing else that another tally touches (the day
// index is only read): tallies on several threads run without a lock as long as no two of
// them add to the same day. A read split by days over N threads gives each thread a tally
// of its own; the day table is then the merged result, with nothing to merge.
class PushTally {
 public:
  // 512 KiB of waiting pushes: some 350 per table when a push log in no particular order
  // spreads them over the 92 tables of the default window.
  static constexpr std::size_t kBuffered = std::size_t{1} << 15;

  explicit PushTally(const DayIndex& days);
  PushTally(const PushTally&) = delete;
  PushTally& operator=(const PushTally&) = delete;

  // One push-log record: its fields read in place, its day found by its create_time.
  RecordOutcome AddRecord(const bson_t& record);

  // Adds the pushes still waiting.
  void Flush();

  // The records AddRecord has seen, counted or held under a reason.
  Ledger ledger() const { return signatures_.ToLedger(); }

 private:
  // A waiting push: 16 bytes.
  struct Waiting {
    PackedId id;
    std::uint16_t slot;  // day position * kPushKindCount + kind
    bool noPhone;
  };
  // More slots than a waiting push can name: a table of more than 32,767 days.
  static constexpr std::size_t kSlotLimit = std::size_t{1} << 16;

  // One push of a packed user to the slot (< waitingIn_.size()) into the buffer.
  void Wait(std::size_t slot, const PackedId& id, bool noPhone) {
    ++waitingIn_[slot];
    waiting_.push_back({id, static_cast<std::uint16_t>(slot), noPhone});
    if (waiting_.size() == kBuffered) Flush();
  }
  // Adds the run of one slot's waiting pushes (in order_ from begin), users asked for
  // kPrefetchAhead ahead of the one being added.
  void AddRun(PushedUsers& users, std::size_t begin, std::size_t count);

  const DayIndex& days_;
  // Per slot: the pushes waiting. Dense and small, for what every record touches is out
  // of the caches by the next batch from the store.
  std::vector<std::uint32_t> waitingIn_;
  std::vector<Waiting> waiting_;
  std::vector<std::uint32_t> order_;  // waiting_ positions, slot by slot
  // Of each kind, the table that was started last. A push log stored in time order fills
  // one day after the other, and a day's table is then made as large as the day before's,
  // without growing through every size up to it.
  std::array<const PushedUsers*, kPushKindCount> lastStarted_{};
  // Per day position: the records counted under a text userid, added to the day's
  // TextUserPushes at Flush.
  std::vector<std::int64_t> textUserPushes_;
  PushSignatures signatures_;
};

// Tallies the push log of a read into the days of its records, and its records into the
// pass's ledger. An error when the read failed, met a corrupt record or was stopped by a
// signal (StopSignal() tells).
Status TallyPushLog(pushstats::mongodb::MgoIter& it, const DayIndex& days, Progress& progress, PassStats& stats);

}  // namespace stats
