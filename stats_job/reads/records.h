// The records the job reads, each declared once: its fields, how each is read, the ledger's
// reason for a value of a kind the read does not expect, and its name in the grouped
// read's key. The find's projection, the direct reading of a record's bytes, the reference
// reading through libbson's walk, the grouped read's key and $match, and the ledger's
// reasons are derived from the declaration, so that a field added to it reaches each of
// them.
#pragma once

#include <bson/bson.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pushstats/common/common.h"
#include "pushstats/common/value.h"
#include "stats_job/core/ledger.h"
#include "stats_job/core/user_ids.h"

namespace stats {

// How a field is read.
enum class FieldRead : std::uint8_t {
  kText,      // text as it is; any other kind gives the empty text
  kLooseInt,  // by the loose rules (IntAll): numbers by value, text of digits, else 0
  kUserId,    // an ObjectId by its 12 bytes, text as it is, any other kind the empty text
};

struct FieldSpec {
  std::string_view name;  // as stored
  FieldRead read;
  // The ledger's reason for a value of a kind the read does not expect (a userid that is
  // no text, a hasphone that is no number).
  Reason oddKind;
  // For a text field, the reason for the empty text; Reason::kCount for none.
  Reason empty = Reason::kCount;
  // The field's name in the grouped read's key; empty when the read does not group by it.
  std::string_view groupKey = {};
};

// A push-log record.
struct PushRecord {
  enum Field : std::size_t { kUserid, kCreateTime, kIsnewestbid, kHasphone, kCount };
  static constexpr std::array<FieldSpec, kCount> kFields{{
      {"userid", FieldRead::kText, Reason::kUseridNotText, Reason::kUseridEmpty, "u"},
      {"create_time", FieldRead::kLooseInt, Reason::kCreateTimeOddKind},
      {"isnewestbid", FieldRead::kLooseInt, Reason::kIsnewestbidOddKind, Reason::kCount, "n"},
      {"hasphone", FieldRead::kLooseInt, Reason::kHasphoneOddKind, Reason::kCount, "h"},
  }};
  // The field the window's bounds select by; its reason when it is no time of the window.
  static constexpr Field kTime = kCreateTime;
  static constexpr Reason kOutsideWindow = Reason::kCreateTimeOutsideWindow;
};

// A user of the main store.
struct UserRecord {
  enum Field : std::size_t { kId, kPhone, kSecondPhone, kBound, kCount };
  static constexpr std::array<FieldSpec, kCount> kFields{{
      {"_id", FieldRead::kUserId, Reason::kIdNotObjectId},
      {"s_phone", FieldRead::kText, Reason::kPhoneNotText},
      {"s_m_phone", FieldRead::kText, Reason::kPhoneNotText},
      {"l_bindphonetime", FieldRead::kLooseInt, Reason::kBindTimeUnreadable},
  }};
};

// A field added to a record's enumeration without its row leaves a row without a name:
// refuse to build.
template <class Record>
constexpr bool EveryFieldNamed() {
  for (const FieldSpec& field : Record::kFields) {
    if (field.name.empty()) return false;
  }
  return true;
}
static_assert(EveryFieldNamed<PushRecord>() && EveryFieldNamed<UserRecord>(), "every field needs a row in kFields");

// Whether a value of a BSON type is of the kind a read expects.
constexpr bool ReadsAsExpected(FieldRead read, std::uint8_t bsonType) {
  switch (read) {
    case FieldRead::kText:
      return bsonType == BSON_TYPE_UTF8;
    case FieldRead::kLooseInt:
      return IsNumberKind(bsonType);
    case FieldRead::kUserId:
      return bsonType == BSON_TYPE_OID;
  }
  return false;
}

// The fields of one record as read: by field, its text (a text value as it is, borrowed from
// the record; empty for any other kind), its loosely read number (kLooseInt fields; 0 when
// absent), and the BSON type it was found as (0: absent); the ObjectId of a kUserId field.
template <class Record>
struct FieldValues {
  std::array<std::string_view, Record::kCount> text{};
  std::array<std::int64_t, Record::kCount> number{};
  std::array<std::uint8_t, Record::kCount> type{};
  PackedId id{};

  // The field's value reads as a number by the loose rules: a number, or text of digits.
  bool ReadsAsNumber(std::size_t field) const {
    return IsNumberKind(type[field]) || (type[field] == BSON_TYPE_UTF8 && pushstats::common::IsIntegerText(text[field]));
  }
  // The user id a kUserId field gives: its ObjectId, its text, or the empty id.
  UserKey Key(std::size_t field) const {
    return type[field] == BSON_TYPE_OID ? UserKey::Of(id) : UserKey::Of(text[field]);
  }
  // The reasons its fields could hold the record under, bit n for the reason numbered n: a
  // value of an unexpected kind, an empty text that has a reason.
  std::uint64_t FieldReasons() const {
    std::uint64_t reasons = 0;
    for (std::size_t i = 0; i < Record::kCount; ++i) {
      const FieldSpec& spec = Record::kFields[i];
      if (!ReadsAsExpected(spec.read, type[i])) reasons |= std::uint64_t{1} << static_cast<int>(spec.oddKind);
      if (spec.empty != Reason::kCount && text[i].empty()) reasons |= std::uint64_t{1} << static_cast<int>(spec.empty);
    }
    return reasons;
  }

  friend bool operator==(const FieldValues&, const FieldValues&) = default;
};
static_assert(kReasonCount <= 64, "a record's reasons are the bits of one word");

using PushFields = FieldValues<PushRecord>;
using UserFields = FieldValues<UserRecord>;

// Reads a record's fields in place into out, as made (FieldValues{}): the usual element
// types straight from its bytes (bson_walk.h), anything else through libbson's walk. False
// when the record is corrupt (out then holds the fields seen before the fault). The
// ...ByIter form uses libbson's walk alone, into any out: the reference the direct reading
// is checked against.
template <class Record>
bool ReadFields(const bson_t& record, FieldValues<Record>& out);
template <class Record>
bool ReadFieldsByIter(const bson_t& record, FieldValues<Record>& out);

// One field of a record from a value found elsewhere (a group's key, say), as ReadFields
// reads it.
template <class Record>
void ReadFieldFromIter(std::size_t field, const bson_iter_t& value, FieldValues<Record>& out);

inline bool ReadPushFields(const bson_t& record, PushFields& out) { return ReadFields(record, out); }
inline bool ReadPushFieldsByIter(const bson_t& record, PushFields& out) { return ReadFieldsByIter(record, out); }
inline bool ReadUserFields(const bson_t& record, UserFields& out) { return ReadFields(record, out); }
inline bool ReadUserFieldsByIter(const bson_t& record, UserFields& out) { return ReadFieldsByIter(record, out); }

// The projection of a find of such records: every field, and no "_id" unless it is one.
template <class Record>
pushstats::common::Value Projection();

// A condition that a field holds a value of the same kind as the value at an iterator's
// position, and equal to it where the value is small; the field absent for null.
pushstats::common::Value SameValueCondition(const bson_iter_t* value);

// An example of a push record held under a reason: a filter that finds a record with the
// same values of the declared fields (absent ones absent).
Example PushRecordExample(const bson_t& record);

// The field whose value, or whose absence from the window, a push record's reason is about.
std::size_t PushFieldOf(Reason reason);

}  // namespace stats
