#include "stats_job/reads/tally.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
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

PushTally::PushTally(const DayIndex& days)
    : days_(days),
      waitingIn_(std::min(days.size() * kPushKindCount, kSlotLimit)),
      textUserPushes_(days.size()) {
  // The whole buffer at once: grown by doubling, it would leave its smaller copies behind
  // in the allocator's heap, resident for the rest of the run. (Its pages are taken as
  // they are first written.)
  waiting_.reserve(kBuffered);
  order_.reserve(kBuffered);
}

RecordOutcome PushTally::AddRecord(const bson_t& record) {
  using F = PushRecord;
  PushFields fields;
  if (!ReadFields(record, fields)) return RecordOutcome::kCorrupt;
  const std::int64_t position = days_.PositionOf(pushstats::date::UnixSeconds(fields.number[F::kTime]));
  signatures_.Add(Signature(fields, position >= 0), [&] { return PushRecordExample(record); });
  if (position < 0) return RecordOutcome::kOutsideTable;
  const std::string_view userid = fields.text[F::kUserid];
  textUserPushes_[static_cast<std::size_t>(position)] +=
      static_cast<int>(fields.type[F::kUserid] == BSON_TYPE_UTF8) & static_cast<int>(!userid.empty());
  const PushKind kind = ClassifyPush(fields.number[F::kIsnewestbid]);
  const bool noPhone = fields.number[F::kHasphone] == 0;
  // The common case, a user id that packs, waits here; any other is added at once.
  const std::size_t slot = static_cast<std::size_t>(position) * kPushKindCount + IndexOf(kind);
  const std::optional<PackedId> id = slot < waitingIn_.size() ? PackHexId(userid) : std::nullopt;
  if (id) {
    Wait(slot, *id, noPhone);
  } else {
    KindTally& tally = days_.At(static_cast<std::size_t>(position))[kind];
    ++tally.PushCount;
    tally.PushPerson.Add(UserKey::Of(userid), noPhone);
  }
  return RecordOutcome::kCounted;
}

void PushTally::Flush() {
  // Only the days with pushes: another tally may be adding to any other day.
  for (std::size_t position = 0; position < textUserPushes_.size(); ++position) {
    if (textUserPushes_[position] != 0) days_.At(position).TextUserPushes += std::exchange(textUserPushes_[position], 0);
  }
  if (waiting_.empty()) return;
  // The waiting pushes in runs by slot (day by day), each run in the order its pushes came.
  std::uint32_t at = 0;
  for (std::uint32_t& n : waitingIn_) at += std::exchange(n, at);  // now where each run starts
  order_.resize(waiting_.size());
  for (std::uint32_t i = 0; i < waiting_.size(); ++i) order_[waitingIn_[waiting_[i].slot]++] = i;
  // (and where each run ends)
  std::uint32_t begin = 0;
  for (std::size_t slot = 0; slot < waitingIn_.size(); ++slot) {
    const std::uint32_t end = std::exchange(waitingIn_[slot], 0);
    if (end == begin) continue;
    const std::size_t kind = slot % kPushKindCount;
    KindTally& tally = days_.At(slot / kPushKindCount).kinds[kind];
    tally.PushCount += end - begin;
    PushedUsers& users = tally.PushPerson;
    if (!users.Allocated()) {
      const PushedUsers*& last = lastStarted_[kind];
      // The table started before holds distinct users; a run counts pushes, some of them
      // to one user, and tells only when there is no table before.
      users.Reserve(last != nullptr ? last->Size() : end - begin);
      last = &users;
    }
    AddRun(users, begin, end - begin);
    begin = end;
  }
  waiting_.clear();
}

void PushTally::AddRun(PushedUsers& users, std::size_t begin, std::size_t count) {
  // Far enough ahead for a line to come from memory while the users before it are added.
  constexpr std::size_t kPrefetchAhead = 16;
  const std::uint32_t* run = order_.data() + begin;
  for (std::size_t i = 0; i < std::min(count, kPrefetchAhead); ++i) {
    users.Prefetch(MarkedIds::Hash(waiting_[run[i]].id));
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kPrefetchAhead < count) users.Prefetch(MarkedIds::Hash(waiting_[run[i + kPrefetchAhead]].id));
    const Waiting& w = waiting_[run[i]];
    users.Add(w.id, MarkedIds::Hash(w.id), w.noPhone);
  }
}

Status TallyPushLog(mongodb::MgoIter& it, const DayIndex& days, Progress& progress, PassStats& stats) {
  PushTally tally(days);
  Status status = ReadAll(it, progress, stats,
                          [&](const bson_t& doc) { return tally.AddRecord(doc) != RecordOutcome::kCorrupt; });
  tally.Flush();
  stats.ledger.Merge(tally.ledger());
  stats.skipped = stats.ledger.Held(Reason::kCreateTimeOutsideWindow);
  return status;
}

}  // namespace stats
