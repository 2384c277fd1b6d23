// The ledger of a pass: every record it reads is counted, or held under exactly one named
// reason, so that read = counted + the sum of the reasons. A reason either keeps the record
// out of the counts (a create_time that is no time of the window, a user without a phone)
// or names what the loose rules did with an odd value (a userid that is no text is counted
// under the empty id). Each reason is kept per BSON kind of the field it is about, with one
// example record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <bson/bson.h>

#include "pushstats/common/value.h"
#include "stats_job/core/read_notes.h"

namespace stats {

enum class Reason : std::uint8_t {
  // Push-log records, in the order a record is judged: the first that applies holds it.
  kCreateTimeOutsideWindow,
  kUseridNotText,
  kUseridEmpty,
  kCreateTimeOddKind,
  kIsnewestbidOddKind,
  kHasphoneOddKind,
  // Users, likewise.
  kNoPhone,
  kPhoneNotText,
  kBindTimeAbsent,
  kBindTimeUnreadable,
  kBindTimeOutsideWindow,
  kIdNotObjectId,
  kCount
};
inline constexpr std::size_t kReasonCount = static_cast<std::size_t>(Reason::kCount);

struct ReasonRow {
  std::string_view name;  // in the report
  bool counted;           // the rules count the record all the same
  // For the log and the report, with {kind} for the BSON kind of the field.
  std::string_view text;
};

// One row per reason, in enumerator order.
inline constexpr std::array<ReasonRow, kReasonCount> kReasons{{
    {"create_time_outside_window", false, "create_time ({kind}), read as a number, is no time of the window"},
    {"userid_not_text", true, "userid is {kind}, not text: counted under the empty user id"},
    {"userid_empty", true, "userid is the empty text: counted under the empty user id"},
    {"create_time_odd_kind", true, "create_time is {kind}, not a number: its day read from it by the loose rules"},
    {"isnewestbid_odd_kind", true, "isnewestbid is {kind}, not a number: Ztn only when it reads as 1 by the loose rules"},
    {"hasphone_odd_kind", true, "hasphone is {kind}, not a number: no phone unless it reads as non-zero by the loose rules"},
    {"no_phone", false, "no phone: s_phone and s_m_phone absent or empty"},  // held as absent
    {"phone_not_text", false, "s_phone or s_m_phone is {kind}, not text, and no other phone: no phone by the rules"},
    {"bind_time_absent", false, "a phone but no l_bindphonetime: bound on no day of the window"},
    {"bind_time_unreadable", false, "a phone but l_bindphonetime is {kind}, not a number: bound on no day of the window"},
    {"bind_time_outside_window", false, "a phone bound on no day of the window (l_bindphonetime {kind})"},
    {"id_not_object_id", true, "_id is {kind}, not an ObjectId: its bindings joined by its text id (the empty id unless text)"},
}};

constexpr const ReasonRow& RowOf(Reason reason) { return kReasons[static_cast<std::size_t>(reason)]; }

static_assert([] {
  for (const ReasonRow& row : kReasons) {
    if (row.name.empty() || row.text.empty()) return false;
  }
  return true;
}(), "every reason needs a row in kReasons");

// The BSON kind of a field by its type code (0: absent), as the store's $type names it.
std::string_view KindName(std::uint8_t bsonType);

// A number kind that the loose rules read by its value: a bit test, for it is asked of
// every field of every record.
constexpr bool IsNumberKind(std::uint8_t bsonType) {
  constexpr std::uint32_t kNumbers =
      (1u << BSON_TYPE_DOUBLE) | (1u << BSON_TYPE_INT32) | (1u << BSON_TYPE_INT64);
  return bsonType < 32 && ((kNumbers >> bsonType) & 1u) != 0;
}

// The _id of a record for a log line: an ObjectId as its 24 hex digits, any other kind as
// relaxed extended JSON, long values cut short.
std::string IdText(const bson_iter_t& id);

// One example record of a reason: its _id, or, until it is looked up, a filter that finds
// such a record (a pass that does not read _id keeps the fields the reason was found in).
struct Example {
  std::string id;
  pushstats::common::Value find;
};

class Ledger {
 public:
  Ledger();

  // A record counted with nothing to name.
  void Counted(std::int64_t records = 1) { counted_ += records; }
  // Records held under a reason, the field being of the kind bsonType. example() gives the
  // example when the reason and kind have none yet.
  template <class MakeExample>
  void Hold(Reason reason, std::uint8_t bsonType, std::int64_t records, MakeExample example) {
    const std::size_t i = Index(reason, bsonType);
    if (records_[i] == 0) examples_[i] = example();
    records_[i] += records;
  }

  // Adds another ledger's records; an example of this one stays.
  void Merge(const Ledger& other);

  std::int64_t counted() const { return counted_; }
  // Records held under reasons: all of them, or those the rules do or do not count.
  std::int64_t Held() const;
  std::int64_t Held(bool countedByRules) const;
  std::int64_t Held(Reason reason) const;

  struct Line {
    Reason reason;
    std::uint8_t bsonType;
    std::int64_t records;
    const Example* example;  // null when none was kept
  };
  // The reasons that occurred, in reason order, then kind order.
  std::vector<Line> Lines() const;
  // Examples still to be looked up.
  std::vector<Example*> Unresolved();

 private:
  // Every BSON type code maps to one of these (0: absent).
  static constexpr std::size_t kKinds = 22;
  static std::size_t KindIndex(std::uint8_t bsonType);
  static std::uint8_t TypeOfKind(std::size_t index);
  static std::size_t Index(Reason reason, std::uint8_t bsonType) {
    return static_cast<std::size_t>(reason) * kKinds + KindIndex(bsonType);
  }

  std::int64_t counted_ = 0;
  // Per reason and kind: the records held, and the example of the first of them. The
  // counts side by side, as a held record touches only its own.
  std::array<std::int64_t, kReasonCount * kKinds> records_{};
  std::vector<std::optional<Example>> examples_;
};

// A reason that holds a record, and the BSON kind of the field it is about.
struct Held {
  Reason reason;
  std::uint8_t bsonType;
};

// What a pass read: every record, counted or held under a reason.
struct PassStats {
  std::int64_t read = 0;
  // Push records whose create_time, as the tally reads it, is no time of the window: the
  // store's filter matched them by something else (an element of a list, say). The
  // ledger's count of that reason, once the pass has ended.
  std::int64_t skipped = 0;
  Ledger ledger;
  // The units read again after a transient failure, in the order they came.
  std::vector<Retry> retries;
  // The records the store holds for the pass's filter without the window's selection (the
  // users of the application, of which the user read takes those who may have bound a
  // phone in the window), when they were counted.
  std::optional<std::int64_t> inStore;
};

// The text of a reason for one kind: its row's text with the kind filled in.
std::string ReasonText(Reason reason, std::uint8_t bsonType);

// The log lines of a pass's ledger, after its end line: one that balances it, then one per
// reason and kind that occurred, with its example. None when nothing was held.
std::vector<std::string> LedgerLines(std::string_view pass, std::int64_t read, const Ledger& ledger);

}  // namespace stats
