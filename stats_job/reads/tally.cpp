#include "stats_job/reads/tally.h"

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

Ledger PushSignatures::ToLedger() const {
  Ledger ledger;
  for (const Slot& slot : slots_) {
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
