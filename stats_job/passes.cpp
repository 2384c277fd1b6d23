#include "stats_job/passes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "pushstats/common/common.h"
#include "pushstats/common/log.h"
#include "pushstats/common/scope_exit.h"
#include "pushstats/date/date.h"
#include "stats_job/stop_signal.h"

namespace stats {

namespace mongodb = pushstats::mongodb;
using pushstats::common::List;
using pushstats::common::NewDoc;
using pushstats::common::Value;

namespace {

// The element types a record is read with straight from its bytes (BSON's type codes).
enum : std::uint8_t {
  kDouble = 0x01,
  kUtf8 = 0x02,
  kOid = 0x07,
  kBool = 0x08,
  kNull = 0x0A,
  kInt32 = 0x10,
  kInt64 = 0x12,
};

// The size of a value by its element type, for the types above: kText for text (sized by
// its own prefix), kOtherType for every other type.
constexpr std::uint8_t kText = 0xFE;
constexpr std::uint8_t kOtherType = 0xFF;
constexpr std::array<std::uint8_t, 256> kValueSize = [] {
  std::array<std::uint8_t, 256> sizes{};
  sizes.fill(kOtherType);
  sizes[kDouble] = 8;
  sizes[kInt64] = 8;
  sizes[kInt32] = 4;
  sizes[kOid] = 12;
  sizes[kBool] = 1;
  sizes[kNull] = 0;
  sizes[kUtf8] = kText;
  return sizes;
}();

// BSON is little-endian.
template <class T>
T LoadLittleEndian(const std::uint8_t* p) {
  std::array<std::uint8_t, sizeof(T)> bytes;
  std::memcpy(bytes.data(), p, sizeof(T));
  if constexpr (std::endian::native == std::endian::big) std::reverse(bytes.begin(), bytes.end());
  return std::bit_cast<T>(bytes);
}

// An element met by QuickWalk: its type code and the first byte of its value.
struct Element {
  std::uint8_t type;
  const std::uint8_t* value;
};

// The text of a text element: its size (with the closing NUL, at least 1), then its bytes.
std::string_view TextOf(Element e) {
  return {reinterpret_cast<const char*>(e.value + 4), LoadLittleEndian<std::uint32_t>(e.value) - 1};
}

std::string_view TextOrEmpty(Element e) { return e.type == kUtf8 ? TextOf(e) : std::string_view(); }

// As IntAllFromIter: integers and doubles by their value, text by its digits, else 0.
std::int64_t IntAllOf(Element e) {
  switch (e.type) {
    case kInt32:
      return static_cast<std::int32_t>(LoadLittleEndian<std::uint32_t>(e.value));
    case kInt64:
      return static_cast<std::int64_t>(LoadLittleEndian<std::uint64_t>(e.value));
    case kDouble:
      return pushstats::common::TruncateToInt64(
          std::bit_cast<double>(LoadLittleEndian<std::uint64_t>(e.value)));
    case kUtf8:
      return pushstats::common::ParseInt64Text(TextOf(e));
    default:
      return 0;
  }
}

// The length of the key starting at data[at], up to the first NUL before end; -1 when
// there is none. Eight bytes at a time: the lowest byte flagged by the zero-byte test is
// the first NUL (a false flag can only follow a true one).
std::int64_t KeyLength(const std::uint8_t* data, std::uint64_t at, std::uint64_t end) {
  std::uint64_t i = at;
  for (; i + 8 <= end; i += 8) {
    const std::uint64_t word = LoadLittleEndian<std::uint64_t>(data + i);
    const std::uint64_t zero = (word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull;
    if (zero != 0) return static_cast<std::int64_t>(i - at) + (std::countr_zero(zero) >> 3);
  }
  for (; i < end; ++i) {
    if (data[i] == 0) return static_cast<std::int64_t>(i - at);
  }
  return -1;
}

// A key QuickWalk looks for, as a template argument: its text with the closing NUL, and
// its first eight bytes as a little-endian word with the mask of the bytes that count.
template <std::size_t N>
struct WantedKey {
  static_assert(N >= 2 && N <= 16, "keys of 1 to 15 characters");
  char text[N];
  std::uint64_t head = 0;
  std::uint64_t headMask = 0;
  constexpr WantedKey(const char (&key)[N]) {
    std::copy_n(key, N, text);
    for (std::size_t i = 0; i < N && i < 8; ++i) {
      head |= std::uint64_t{static_cast<unsigned char>(key[i])} << (8 * i);
      headMask |= std::uint64_t{0xFF} << (8 * i);
    }
  }
  static constexpr std::size_t size = N;

  // Whether the key (with its NUL) starts at p, room bytes being left there; word: the
  // eight bytes at p (room is at least 8).
  bool At(const std::uint8_t* p, std::uint64_t word, std::uint64_t room) const {
    if ((word & headMask) != head) return false;
    if constexpr (N > 8) return room >= N && std::memcmp(p + 8, text + 8, N - 8) == 0;
    return true;
  }
};

// The position among keys of the key at p (with its NUL, within room bytes) and its size
// with the NUL; position -1 for any other key.
struct KeyMatch {
  int position;
  std::uint64_t size;
};
template <WantedKey... keys>
KeyMatch WantedKeyAt(const std::uint8_t* p, std::uint64_t room) {
  KeyMatch match{-1, 0};
  int position = 0;
  if (room >= 8) {
    // The common case: one load for the heads of all keys.
    const std::uint64_t word = LoadLittleEndian<std::uint64_t>(p);
    ((match.position < 0 && keys.At(p, word, room) ? void(match = {position, keys.size}) : void(),
      ++position),
     ...);
  } else {
    ((match.position < 0 && room >= keys.size && std::memcmp(p, keys.text, keys.size) == 0
          ? void(match = {position, keys.size})
          : void(),
      ++position),
     ...);
  }
  return match;
}

// Calls fn(int position, Element) for each top-level element of a document whose key is
// one of keys (position: its place among them), and returns true, when every element of
// the document is of a type above and well formed. At the first element of another type,
// or one that does not fit its document, it returns false (fn has seen the elements
// before it) and the caller reads the document with libbson's walk instead, which then
// tells a rare type from a corrupt document. The checks are those of bson_iter_next for
// these types, so where this walk gets to the end, libbson's walks the same elements to
// the end without error. A fraction of libbson's cost: no call per element, the wanted
// keys compared a word at a time, other keys scanned for their NUL eight bytes at once.
template <WantedKey... keys, class Fn>
bool QuickWalk(const bson_t& doc, Fn&& fn) {
  const std::uint8_t* data = bson_get_data(&doc);
  const std::uint64_t len = doc.len;
  if (len < 5) return false;
  // Elements from after the length prefix to the last byte, which ends the document.
  for (std::uint64_t at = 4; at + 1 < len;) {
    const std::uint8_t type = data[at];
    const std::uint8_t size = kValueSize[type];
    if (size == kOtherType) return false;
    const KeyMatch key = WantedKeyAt<keys...>(data + at + 1, len - (at + 1));
    std::uint64_t value = 0;  // where the element's value starts
    if (key.position >= 0) {
      value = at + 1 + key.size;
    } else {
      const std::int64_t keyLength = KeyLength(data, at + 1, len);
      if (keyLength < 0) return false;
      value = at + 2 + static_cast<std::uint64_t>(keyLength);
    }
    std::uint64_t next = value + size;
    if (size == kText) {
      if (value + 4 >= len) return false;
      const std::uint64_t textSize = LoadLittleEndian<std::uint32_t>(data + value);
      next = value + 4 + textSize;
      if (textSize == 0 || next >= len || data[next - 1] != 0) return false;
    } else if (type == kBool && (value >= len || data[value] > 1)) {
      return false;
    }
    if (next >= len) return false;
    if (key.position >= 0) fn(key.position, Element{type, data + value});
    at = next;
  }
  return true;
}

// The fields of a record as QuickWalk reads them; false when it leaves the record to
// libbson's walk (out may then hold some of them).
bool QuickPushFields(const bson_t& record, PushFields& out) {
  return QuickWalk<"userid", "create_time", "isnewestbid", "hasphone">(record, [&](int key, Element e) {
    switch (key) {
      case 0:
        out.userid = TextOrEmpty(e);
        out.useridType = e.type;
        break;
      case 1:
        out.createTime = IntAllOf(e);
        out.createTimeType = e.type;
        break;
      case 2:
        out.isnewestbid = IntAllOf(e);
        out.isnewestbidType = e.type;
        break;
      default:
        out.hasphone = IntAllOf(e);
        out.hasphoneType = e.type;
        break;
    }
  });
}

bool QuickUserFields(const bson_t& record, UserFields& out) {
  return QuickWalk<"_id", "s_phone", "s_m_phone", "l_bindphonetime">(record, [&](int key, Element e) {
    switch (key) {
      case 0:
        if (e.type == kOid) {
          PackedId packed;
          std::memcpy(packed.bytes.data(), e.value, packed.bytes.size());
          out.id = UserKey::Of(packed);
        } else {
          out.id = UserKey::Of(TextOrEmpty(e));
        }
        out.idType = e.type;
        break;
      case 1:
        out.phone = TextOrEmpty(e);
        out.phoneType = e.type;
        break;
      case 2:
        out.secondPhone = TextOrEmpty(e);
        out.secondPhoneType = e.type;
        break;
      default:
        out.bound = IntAllOf(e);
        out.boundType = e.type;
        out.boundReadable = IsNumberKind(e.type) || (e.type == kUtf8 && IsIntegerText(TextOf(e)));
        break;
    }
  });
}

}  // namespace

bool ReadPushFields(const bson_t& record, PushFields& out) {
  out = PushFields();
  return QuickPushFields(record, out) || ReadPushFieldsByIter(record, out);
}

bool ReadPushFieldsByIter(const bson_t& record, PushFields& out) {
  out = PushFields();
  return mongodb::ForEachField(record, [&](std::string_view key, const bson_iter_t& it) {
    const auto type = static_cast<std::uint8_t>(bson_iter_type(&it));
    if (key == "userid") {
      out.userid = mongodb::TextFromIter(it).value_or(std::string_view());
      out.useridType = type;
    } else if (key == "create_time") {
      out.createTime = mongodb::IntAllFromIter(it);
      out.createTimeType = type;
    } else if (key == "isnewestbid") {
      out.isnewestbid = mongodb::IntAllFromIter(it);
      out.isnewestbidType = type;
    } else if (key == "hasphone") {
      out.hasphone = mongodb::IntAllFromIter(it);
      out.hasphoneType = type;
    }
  });
}

bool ReadUserFields(const bson_t& record, UserFields& out) {
  out = UserFields();
  return QuickUserFields(record, out) || ReadUserFieldsByIter(record, out);
}

bool ReadUserFieldsByIter(const bson_t& record, UserFields& out) {
  out = UserFields();
  return mongodb::ForEachField(record, [&](std::string_view key, const bson_iter_t& it) {
    const auto type = static_cast<std::uint8_t>(bson_iter_type(&it));
    if (key == "_id") {
      if (type == BSON_TYPE_OID) {
        PackedId packed;
        std::memcpy(packed.bytes.data(), bson_iter_oid(&it)->bytes, packed.bytes.size());
        out.id = UserKey::Of(packed);
      } else {
        out.id = UserKey::Of(mongodb::TextFromIter(it).value_or(std::string_view()));
      }
      out.idType = type;
    } else if (key == "s_phone") {
      out.phone = mongodb::TextFromIter(it).value_or(std::string_view());
      out.phoneType = type;
    } else if (key == "s_m_phone") {
      out.secondPhone = mongodb::TextFromIter(it).value_or(std::string_view());
      out.secondPhoneType = type;
    } else if (key == "l_bindphonetime") {
      out.bound = mongodb::IntAllFromIter(it);
      out.boundType = type;
      const std::optional<std::string_view> text = mongodb::TextFromIter(it);
      out.boundReadable = IsNumberKind(type) || (text && IsIntegerText(*text));
    }
  });
}

Held FirstReason(std::uint32_t reasons, const PushFields& f) {
  const int first = std::countr_zero(reasons);
  const std::array<std::uint8_t, 6> field = {f.createTimeType, f.useridType,      f.useridType,
                                             f.createTimeType, f.isnewestbidType, f.hasphoneType};
  return {static_cast<Reason>(first), field[static_cast<std::size_t>(first)]};
}

std::optional<Held> UserReason(const UserFields& f, bool boundInWindow) {
  if (f.phone.empty() && f.secondPhone.empty()) {
    // A phone of another kind than text is no phone by the rules: named as such.
    for (const std::uint8_t type : {f.phoneType, f.secondPhoneType}) {
      if (type != 0 && type != BSON_TYPE_UTF8) return Held{Reason::kPhoneNotText, type};
    }
    return Held{Reason::kNoPhone, 0};
  }
  if (f.boundType == 0) return Held{Reason::kBindTimeAbsent, 0};
  if (!f.boundReadable) return Held{Reason::kBindTimeUnreadable, f.boundType};
  if (!boundInWindow) return Held{Reason::kBindTimeOutsideWindow, f.boundType};
  if (f.idType != BSON_TYPE_OID) return Held{Reason::kIdNotObjectId, f.idType};
  return std::nullopt;
}

Value SameValueCondition(const bson_iter_t* value) {
  if (!value) return Value(NewDoc({{"$exists", Value(false)}}));
  // Of the same kind, and equal where the value is small: a filter that carries megabytes
  // of text to be compared with every record of a day finds an example no better.
  constexpr std::uint32_t kLargestCompared = 256;
  auto condition = NewDoc({{"$type", Value(std::string(KindName(static_cast<std::uint8_t>(bson_iter_type(value)))))}});
  std::uint32_t bytes = 0;
  const std::uint8_t* data = nullptr;
  switch (bson_iter_type(value)) {
    case BSON_TYPE_UTF8:
      bson_iter_utf8(value, &bytes);
      break;
    case BSON_TYPE_DOCUMENT:
      bson_iter_document(value, &bytes, &data);
      break;
    case BSON_TYPE_ARRAY:
      bson_iter_array(value, &bytes, &data);
      break;
    case BSON_TYPE_BINARY:
      bson_iter_binary(value, nullptr, &bytes, &data);
      break;
    default:
      break;
  }
  if (Value v; bytes <= kLargestCompared && mongodb::ValueFromIter(*value, v, nullptr)) {
    (*condition)["$eq"] = std::move(v);
  }
  return Value(std::move(condition));
}

Example PushRecordExample(const bson_t& record) {
  auto filter = NewDoc();
  for (const char* field : {"userid", "create_time", "isnewestbid", "hasphone"}) {
    bson_iter_t it;
    (*filter)[field] = SameValueCondition(bson_iter_init_find(&it, &record, field) ? &it : nullptr);
  }
  return {{}, Value(std::move(filter))};
}

void LookUpExamples(mongodb::MongodbSim& store, Ledger& ledger) {
  mongodb::MgoSess sess = store.GetMgoConn();
  const pushstats::common::ScopeExit release([&] { store.DestoryMongoConn(sess); });
  for (Example* example : ledger.Unresolved()) {
    if (StopSignal() != 0) return;
    mongodb::MgoIter it = sess.DB(std::string(kPushDb))
                              .C(std::string(kPushLog))
                              .Find(example->find)
                              .Select(Value(NewDoc({{"_id", Value::Int(1)}})))
                              .Limit(1)
                              .Iter();
    mongodb::BsonView found;
    bson_iter_t id;
    if (it.Next(found) && bson_iter_init_find(&id, found.get(), "_id")) {
      example->id = IdText(id);
    } else {
      example->id = it.Failed() ? fmt::format("unknown: the look-up failed: {}", it.Err())
                                : "unknown: no such record any more";
    }
    example->find = Value();
  }
}

void PushSignatures::AddNew(std::size_t i, std::uint64_t signature, Example example) {
  slots_[i] = {signature, 1, std::move(example)};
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
  Ledger ledger;
  for (const Slot& slot : slots_) {
    if (slot.signature == 0) continue;
    const std::uint64_t s = slot.signature;
    PushFields fields;
    const auto kinds = static_cast<std::uint32_t>(s);
    std::memcpy(&fields.useridType, &kinds, sizeof kinds);  // as Signature put them
    fields.userid = (s >> 32 & 1) != 0 ? std::string_view() : std::string_view("-");
    if (const std::uint32_t reasons = PushReasons(fields, (s >> 33 & 1) != 0); reasons == 0) {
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
      morePushes_(waitingIn_.size()),
      textUserPushes_(days.size()) {
  // The whole buffer at once: grown by doubling, it would leave its smaller copies behind
  // in the allocator's heap, resident for the rest of the run. (Its pages are taken as
  // they are first written.)
  waiting_.reserve(kBuffered);
  order_.reserve(kBuffered);
}

RecordOutcome PushTally::AddRecord(const bson_t& record) {
  PushFields fields;
  if (!QuickPushFields(record, fields) && !ReadPushFieldsByIter(record, fields)) return RecordOutcome::kCorrupt;
  const std::int64_t position = days_.PositionOf(pushstats::date::UnixSeconds(fields.createTime));
  signatures_.Add(fields.Signature(position >= 0), [&] { return PushRecordExample(record); });
  if (position < 0) return RecordOutcome::kOutsideTable;
  textUserPushes_[static_cast<std::size_t>(position)] += (fields.useridType == kUtf8) & !fields.userid.empty();
  const PushKind kind = ClassifyPush(fields.isnewestbid);
  const bool noPhone = fields.hasphone == 0;
  // The common case, a user id that packs, waits here; AddAt takes the rest.
  const std::size_t slot = static_cast<std::size_t>(position) * kPushKindCount + IndexOf(kind);
  const std::optional<PackedId> id = slot < waitingIn_.size() ? PackHexId(fields.userid) : std::nullopt;
  if (id) {
    Wait(slot, *id, noPhone);
  } else {
    AddAt(static_cast<std::size_t>(position), kind, UserKey::Of(fields.userid), noPhone, 1);
  }
  return RecordOutcome::kCounted;
}

void PushTally::Add(Result& day, PushKind kind, const UserKey& user, bool noPhone, std::int64_t pushes) {
  if (const std::int64_t position = days_.PositionOf(day); position >= 0) {
    AddAt(static_cast<std::size_t>(position), kind, user, noPhone, pushes);
  } else {
    AddAtOnce(day[kind], user, noPhone, pushes);
  }
}

void PushTally::AddAt(std::size_t position, PushKind kind, const UserKey& user, bool noPhone, std::int64_t pushes) {
  if (pushes <= 0) return;  // no push, no pushed user
  const std::size_t slot = position * kPushKindCount + IndexOf(kind);
  if (!user.packed || slot >= waitingIn_.size()) return AddAtOnce(days_.At(position)[kind], user, noPhone, pushes);
  if (pushes != 1) morePushes_[slot] += pushes - 1;
  Wait(slot, *user.packed, noPhone);
}

void PushTally::AddAtOnce(KindTally& tally, const UserKey& user, bool noPhone, std::int64_t pushes) {
  if (pushes <= 0) return;
  tally.PushCount += pushes;
  tally.PushPerson.Add(user, noPhone);
}

void PushTally::Flush() {
  for (std::size_t position = 0; position < textUserPushes_.size(); ++position) {
    days_.At(position).TextUserPushes += std::exchange(textUserPushes_[position], 0);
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
    tally.PushCount += (end - begin) + std::exchange(morePushes_[slot], 0);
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

RecordOutcome TallyPushRecord(const bson_t& record, const DayIndex& days) {
  PushFields fields;
  if (!ReadPushFields(record, fields)) return RecordOutcome::kCorrupt;
  Result* day = days.Find(pushstats::date::UnixSeconds(fields.createTime));
  if (!day) return RecordOutcome::kOutsideTable;
  KindTally& tally = (*day)[ClassifyPush(fields.isnewestbid)];
  ++tally.PushCount;
  tally.PushPerson.Add(UserKey::Of(fields.userid), fields.hasphone == 0);
  return RecordOutcome::kCounted;
}

namespace {

// Division rounding toward minus infinity.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// The local offset at an instant; nothing when the C library cannot convert it.
std::optional<long> OffsetAt(std::int64_t unixSeconds) {
  const auto instant = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  if (localtime_r(&instant, &local) == nullptr) return std::nullopt;
  return local.tm_gmtoff;
}

// Marks a UTC day whose local offset changes within it.
constexpr long kOffsetChanges = std::numeric_limits<long>::min();

}  // namespace

std::int32_t BindingDays::DayNumberOf(std::int64_t unixSeconds) {
  const std::int64_t utcDay = FloorDiv(unixSeconds, kSecondsPerDay);
  auto it = offsets_.find(utcDay);
  if (it == offsets_.end()) {
    // An instant that far out (beyond some 10^14 seconds) is left to the C library.
    const bool convertible = utcDay > -(std::int64_t{1} << 32) && utcDay < (std::int64_t{1} << 32);
    const auto first = convertible ? OffsetAt(utcDay * kSecondsPerDay) : std::nullopt;
    const auto last = convertible ? OffsetAt(utcDay * kSecondsPerDay + kSecondsPerDay - 1) : std::nullopt;
    it = offsets_.emplace(utcDay, first && last && *first == *last ? *first : kOffsetChanges).first;
  }
  if (it->second != kOffsetChanges) {
    const CalendarDate date = CivilFromDays(FloorDiv(unixSeconds + it->second, kSecondsPerDay));
    if (date.year >= 1000 && date.year <= 9999) return date.year * 10000 + date.month * 100 + date.day;
  }
  return days_.DayNumberOf(unixSeconds);
}

bool AddUserRecord(const bson_t& record, BindingDays& days, PhoneBindings& hasPhone, Ledger* ledger) {
  UserFields user;
  if (!QuickUserFields(record, user) && !ReadUserFieldsByIter(record, user)) return false;
  const bool phone = !user.phone.empty() || !user.secondPhone.empty();
  const std::int32_t day = phone ? days.DayNumberOf(pushstats::date::UnixSeconds(user.bound)) : 0;
  if (phone) hasPhone.Set(user.id, day);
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

namespace {

// The loop of both passes: every document through add (which tells whether the document
// was whole), stopping at a failure or a stop signal. The signal is looked at every
// kStopCheckEvery documents: microseconds apart, where a batch from the store takes far
// longer to come.
constexpr std::int64_t kStopCheckEvery = 64;

template <class Add>
Status ReadAll(mongodb::MgoIter& it, Progress& progress, PassStats& stats, Add add) {
  mongodb::BsonView doc;
  while (it.Next(doc)) {
    if (stats.read % kStopCheckEvery == 0 && StopSignal() != 0) {
      return Status::Error(fmt::format("stopped by {}", SignalName(StopSignal())));
    }
    if (!add(*doc.get())) {
      pushstats::common::Log("mgo cur err", "corrupt BSON document");
      return Status::Error("a record is corrupt");
    }
    progress.Tick(++stats.read);
  }
  if (StopSignal() != 0) return Status::Error(fmt::format("stopped by {}", SignalName(StopSignal())));
  if (it.Failed()) return Status::Error(it.Err());
  return Status::Ok();
}

}  // namespace

Status TallyPushLog(mongodb::MgoIter& it, const DayIndex& days, Progress& progress, PassStats& stats) {
  PushTally tally(days);
  Status status = ReadAll(it, progress, stats,
                          [&](const bson_t& doc) { return tally.AddRecord(doc) != RecordOutcome::kCorrupt; });
  tally.Flush();
  stats.ledger.Merge(tally.ledger());
  stats.skipped = stats.ledger.Held(Reason::kCreateTimeOutsideWindow);
  return status;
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

namespace {

// Bindings probed together in the join: their misses overlap.
constexpr std::size_t kJoinBatch = 32;

}  // namespace

void Join(DayTable& table, const PhoneBindings& hasPhone) {
  // Each binding on a day of the table looks for its user among that day's no-phone
  // users, kind by kind: one probe per binding and kind (there are fewer bindings than
  // no-phone entries), batched like the tally's so that their misses overlap.
  std::vector<std::pair<std::int32_t, Result*>> days;
  days.reserve(table.size());
  for (const auto& [day, record] : table) {
    days.emplace_back(day.number, record.get());
    for (KindTally& tally : record->kinds) tally.Phone = 0;
  }
  std::sort(days.begin(), days.end());
  const auto recordOf = [&](std::int32_t day) -> Result* {
    const auto it = std::lower_bound(days.begin(), days.end(), day,
                                     [](const auto& entry, std::int32_t d) { return entry.first < d; });
    return it != days.end() && it->first == day ? it->second : nullptr;
  };

  struct Probe {
    Result* day;
    std::uint64_t hash;
    PackedId id;
  };
  std::array<Probe, kJoinBatch> batch;
  std::size_t size = 0;
  const auto flush = [&] {
    for (std::size_t i = 0; i < size; ++i) {
      for (const KindTally& tally : batch[i].day->kinds) tally.PushPerson.Prefetch(batch[i].hash);
    }
    for (std::size_t i = 0; i < size; ++i) {
      for (KindTally& tally : batch[i].day->kinds) {
        tally.Phone += tally.PushPerson.ContainsNoPhone(batch[i].id, batch[i].hash);
      }
    }
    size = 0;
  };
  hasPhone.ForEach(
      [&](const PackedId& id, std::int32_t day) {
        Result* record = recordOf(day);
        if (!record) return;
        if (size == batch.size()) flush();
        batch[size++] = {record, MarkedIds::Hash(id), id};
      },
      [&](std::string_view id, std::int32_t day) {
        Result* record = recordOf(day);
        if (!record) return;
        for (KindTally& tally : record->kinds) {
          tally.Phone += tally.PushPerson.ContainsNoPhone(UserKey{std::nullopt, id});
        }
      });
  flush();
}

mongodb::MgoSess& PushLogQuery(mongodb::MgoSess& sess, CreateTimeBounds bounds) {
  const Value filter(NewDoc({{"create_time", Value(NewDoc({{"$gte", Value::Int(bounds.from)},
                                                           {"$lt", Value::Int(bounds.to)}}))}}));
  // Only the fields the tally reads travel.
  const Value fields(NewDoc({{"_id", Value::Int(0)},
                             {"userid", Value::Int(1)},
                             {"create_time", Value::Int(1)},
                             {"isnewestbid", Value::Int(1)},
                             {"hasphone", Value::Int(1)}}));
  return sess.DB(std::string(kPushDb)).C(std::string(kPushLog)).Find(filter).Select(fields);
}

mongodb::MgoSess& UserQuery(mongodb::MgoSess& sess) {
  const Value filter(NewDoc({{"i_appid", Value::Int(kAppId)}}));
  const Value fields(NewDoc({{"_id", Value::Int(1)},
                             {"s_phone", Value::Int(1)},
                             {"s_m_phone", Value::Int(1)},
                             {"l_bindphonetime", Value::Int(1)}}));
  return sess.DB(std::string(kMainDb)).C(std::string(kUsers)).Find(filter).Select(fields);
}

mongodb::MgoSess& StatisticsQuery(mongodb::MgoSess& sess, const DayTable& table, std::string_view collection) {
  List keys;
  keys.reserve(table.size());
  for (const auto& entry : table) keys.emplace_back(entry.day.key);
  const Value filter(NewDoc({{"ymd", Value(NewDoc({{"$in", Value(std::move(keys))}}))}}));
  const Value fields(NewDoc({{"_id", Value::Int(0)}, {"ymd", Value::Int(1)}}));
  return sess.DB(std::string(kPushDb)).C(std::string(collection)).Find(filter).Select(fields);
}

}  // namespace stats
