#include "stats_job/reads/bindings.h"

#include <limits>

#include "pushstats/date/date.h"
#include "stats_job/reads/read_loop.h"

namespace stats {

namespace mongodb = pushstats::mongodb;

namespace {

using F = UserRecord;

// A phone by the rules: s_phone, else s_m_phone, when it is text and not empty.
bool HasPhone(const UserFields& f) { return !f.text[F::kPhone].empty() || !f.text[F::kSecondPhone].empty(); }

// The reason of a field's value of an unexpected kind.
Held OddKind(const UserFields& f, std::size_t field) { return {F::kFields[field].oddKind, f.type[field]}; }

}  // namespace

std::optional<Held> UserReason(const UserFields& f, bool boundInWindow) {
  if (!HasPhone(f)) {
    // A phone of another kind than text is no phone by the rules: named as such.
    for (const std::size_t phone : {F::kPhone, F::kSecondPhone}) {
      if (f.type[phone] != 0 && !ReadsAsExpected(F::kFields[phone].read, f.type[phone])) return OddKind(f, phone);
    }
    return Held{Reason::kNoPhone, 0};
  }
  if (f.type[F::kBound] == 0) return Held{Reason::kBindTimeAbsent, 0};
  if (!f.ReadsAsNumber(F::kBound)) return OddKind(f, F::kBound);
  if (!boundInWindow) return Held{Reason::kBindTimeOutsideWindow, f.type[F::kBound]};
  if (!ReadsAsExpected(F::kFields[F::kId].read, f.type[F::kId])) return OddKind(f, F::kId);
  return std::nullopt;
}

namespace {

// Marks a UTC day whose local offset changes within it.
constexpr long kOffsetChanges = std::numeric_limits<long>::min();

}  // namespace

std::int32_t BindingDays::DayNumberOf(std::int64_t unixSeconds) {
  const std::int64_t utcDay = DayAt(unixSeconds, 0).time_since_epoch().count();
  auto it = offsets_.find(utcDay);
  if (it == offsets_.end()) {
    // An instant that far out (beyond some 10^14 seconds) is left to the C library.
    const bool convertible = utcDay > -(std::int64_t{1} << 32) && utcDay < (std::int64_t{1} << 32);
    const auto first = convertible ? LocalUtcOffset(utcDay * kSecondsPerDay) : std::nullopt;
    const auto last = convertible ? LocalUtcOffset(utcDay * kSecondsPerDay + kSecondsPerDay - 1) : std::nullopt;
    it = offsets_.emplace(utcDay, first && last && *first == *last ? *first : kOffsetChanges).first;
  }
  if (it->second != kOffsetChanges) return DayNumber(DayAt(unixSeconds, it->second));
  return days_.DayNumberOf(unixSeconds);
}

bool AddUserRecord(const bson_t& record, BindingDays& days, PhoneBindings& hasPhone, Ledger* ledger) {
  UserFields user;
  if (!ReadFields(record, user)) return false;
  const bool phone = HasPhone(user);
  const std::int32_t day = phone ? days.DayNumberOf(pushstats::date::UnixSeconds(user.number[F::kBound])) : 0;
  if (phone) hasPhone.Set(user.Key(F::kId), day);
  if (!ledger) return true;
  if (const std::optional<Held> held = UserReason(user, days.index().HoldsDayNumber(day))) {
    ledger->Hold(held->reason, held->bsonType, 1, [&] {
      bson_iter_t id;
      return Example{bson_iter_init_find(&id, &record, "_id") ? IdText(id) : "unknown: the record has none", {}};
    });
  } else {
    ledger->Counted();
  }
  return true;
}

bool AddUserRecord(const bson_t& record, const DayIndex& days, PhoneBindings& hasPhone, Ledger* ledger) {
  BindingDays bindingDays(days);
  return AddUserRecord(record, bindingDays, hasPhone, ledger);
}

Status ReadPhoneBindings(mongodb::MgoIter& it, const DayIndex& days, Progress& progress,
                         PhoneBindings& hasPhone, PassStats& stats) {
  BindingDays bindingDays(days);
  Status status = ReadAll(it, progress, stats, [&](const bson_t& doc) {
    return AddUserRecord(doc, bindingDays, hasPhone, &stats.ledger);
  });
  hasPhone.Seal();
  return status;
}

}  // namespace stats
