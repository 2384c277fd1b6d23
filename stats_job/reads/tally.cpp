#include "stats_job/reads/tally.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "pushstats/date/date.h"
#include "stats_job/reads/read_loop.h"

namespace stats {

namespace mongodb = pushstats::mongodb;

Held FirstReason(std::uint64_t reasons, const PushFields& fields) {
  const auto first = static_cast<Reason>(std::countr_zero(reasons));
  return {first, fields.type[PushFieldOf(first)]};
}

void PushSignatures::AddNew(std::size_t i, std::uint64_t signature, Example example) {
  slots_[i] = {signature, 1, used_, std::move(example)};
  if (++used_ * 2 <= slots_.size()) return;
  // Half full: twice the room, every signature at its new home.
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  for (Slot& slot : old) {
    if (slot.signature == 0) continue;
    std::size_t j = Home(slot.signature);
    while (slots_[j].signature != 0) j = (j + 1) & (slots_.size() - 1);
    slots_[j] = std::move(slot);
  }
}

Ledger PushSignatures::ToLedger() const {
  std::vector<const Slot*> inOrder;
  for (const Slot& slot : slots_) {
    if (slot.signature != 0) inOrder.push_back(&slot);
  }
  std::sort(inOrder.begin(), inOrder.end(), [](const Slot* a, const Slot* b) { return a->seen < b->seen; });
  Ledger ledger;
  for (const Slot* slotOf : inOrder) {
    const Slot& slot = *slotOf;
    const std::uint64_t s = slot.signature;
    // The fields as far as Signature keeps them.
    PushFields fields;
    std::memcpy(fields.type.data(), &s, PushRecord::kCount);
    for (std::size_t i = 0; i < PushRecord::kCount; ++i) {
      fields.text[i] = (s >> (48 + i) & 1) != 0 ? std::string_view() : std::string_view("-");
    }
    if (const std::uint64_t reasons = PushReasons(fields, (s >> 62 & 1) != 0); reasons == 0) {
      ledger.Counted(slot.records);
    } else {
      const Held held = FirstReason(reasons, fields);
      ledger.Hold(held.reason, held.bsonType, slot.records, [&] { return slot.example; });
    }
  }
  return ledger;
}

RecordOutcome PushTally::AddRecord(const bson_t& record) {
  using F = PushRecord;
  PushFields fields;
  if (!ReadFields(record, fields)) return RecordOutcome::kCorrupt;
  const std::int64_t position = days_.PositionOf(pushstats::date::UnixSeconds(fields.number[F::kTime]));
  signatures_.Add(Signature(fields, position >= 0), [&] { return PushRecordExample(record); });
  if (position < 0) return RecordOutcome::kOutsideTable;
  Result& day = days_.At(static_cast<std::size_t>(position));
  const std::string_view userid = fields.text[F::kUserid];
  day.TextUserPushes += (fields.type[F::kUserid] == BSON_TYPE_UTF8) & !userid.empty();
  KindTally& tally = day[ClassifyPush(fields.number[F::kIsnewestbid])];
  ++tally.PushCount;
  tally.PushPerson.Add(UserKey::Of(userid), fields.number[F::kHasphone] == 0);
  return RecordOutcome::kCounted;
}

Status TallyPushLog(mongodb::MgoIter& it, const DayIndex& days, Progress& progress, PassStats& stats) {
  PushTally tally(days);
  Status status = ReadAll(it, progress, stats,
                          [&](const bson_t& doc) { return tally.AddRecord(doc) != RecordOutcome::kCorrupt; });
  stats.ledger.Merge(tally.ledger());
  stats.skipped = stats.ledger.Held(Reason::kCreateTimeOutsideWindow);
  return status;
}

}  // namespace stats
