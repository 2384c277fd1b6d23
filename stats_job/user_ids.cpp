/*
 * Stores user ids compactly for counting: an id of 24 lower-case hex digits is packed into 12
 * bytes, any other stays text. The containers keep one table per form. Inserts go by the packed
 * form the UserKey carries, while lookups pack the string anew, so both must follow the same rule
 * or a stored id is not found. CountBoundOn relies on this too when it joins pushed users with
 * phone bindings.
 */
#include "stats_job/user_ids.h"

namespace stats {

namespace {

// Value of a lower-case hex digit, or -1 (upper case included).
constexpr std::array<std::int8_t, 256> kLowerHex = [] {
  std::array<std::int8_t, 256> table{};
  // Every byte that is no lower-case hex digit keeps -1, whose sign PackHexId tests for.
  table.fill(-1);
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::int8_t>(c - 'a' + 10);
  return table;
}();

template <class Table>
std::size_t TableBytes(const Table& t) {
  // Slots plus one metadata byte per slot, as the flat tables lay them out.
  return t.bucket_count() * (sizeof(typename Table::value_type) + 1);
}

}  // namespace

// Two digits make one byte: "4f" gives 4 and 15, so 0x4f. Upper case is refused, not folded, so
// ids differing only in case stay distinct.
std::optional<PackedId> PackHexId(std::string_view id) {
  if (id.size() != 24) return std::nullopt;
  PackedId packed;
  int bad = 0;
  for (std::size_t i = 0; i < 12; ++i) {
    const int hi = kLowerHex[static_cast<unsigned char>(id[2 * i])];
    const int lo = kLowerHex[static_cast<unsigned char>(id[2 * i + 1])];
    // A single -1 turns bad negative for good, so one test after the loop covers all 24 digits;
    // the half-wrong bytes are then dropped.
    bad |= hi | lo;
    packed.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (bad < 0) return std::nullopt;
  return packed;
}

bool UserIdSet::Insert(const UserKey& id) {
  if (id.packed) return packed_.insert(*id.packed).second;
  // Looking first means a string is built only for an id the set lacks.
  if (text_.contains(id.text)) return false;
  return text_.emplace(id.text).second;
}

bool UserIdSet::Contains(std::string_view id) const {
  if (const auto packed = PackHexId(id)) return packed_.contains(*packed);
  return text_.contains(id);
}

std::size_t UserIdSet::MemoryBytes() const {
  std::size_t bytes = TableBytes(packed_) + TableBytes(text_);
  for (const std::string& s : text_) {
    // Strings of up to 15 characters are taken to sit inside their slot, already counted; a
    // capacity of 30 adds 31 bytes, terminator included.
    if (s.capacity() > 15) bytes += s.capacity() + 1;
  }
  return bytes;
}

// The last day set for an id wins, in either table.
void PhoneBindings::Set(const UserKey& id, std::int32_t day) {
  if (id.packed) {
    packed_.insert_or_assign(*id.packed, day);
    return;
  }
  if (const auto it = text_.find(id.text); it != text_.end()) {
    it->second = day;
    return;
  }
  text_.emplace(std::string(id.text), day);
}

// Returns 0 for an id without a binding, so a binding stored with day 0 would look the same as
// none.
std::int32_t PhoneBindings::DayOf(std::string_view id) const {
  if (const auto packed = PackHexId(id)) {
    const auto it = packed_.find(*packed);
    return it == packed_.end() ? 0 : it->second;
  }
  const auto it = text_.find(id);
  return it == text_.end() ? 0 : it->second;
}

std::size_t PhoneBindings::MemoryBytes() const {
  std::size_t bytes = TableBytes(packed_) + TableBytes(text_);
  for (const auto& [s, day] : text_) {
    if (s.capacity() > 15) bytes += s.capacity() + 1;
  }
  return bytes;
}

// Walks the pushed users marked as having no phone and looks each up among the bindings of the
// same form. A user bound on 20240305 counts for that day alone; an unbound one adds nothing, even
// if day is 0.
std::int64_t PhoneBindings::CountBoundOn(const PushedUsers& users, std::int32_t day) const {
  std::int64_t count = 0;
  for (const auto& [id, noPhone] : users.packed_) {
    if (!noPhone) continue;
    const auto it = packed_.find(id);
    count += it != packed_.end() && it->second == day;
  }
  for (const auto& [id, noPhone] : users.text_) {
    if (!noPhone) continue;
    const auto it = text_.find(id);
    count += it != text_.end() && it->second == day;
  }
  return count;
}

namespace {

// Marks the user; the mark only ever goes from "had a phone" to "had none".
template <class Table, class Key>
void AddTo(Table& table, const Key& key, bool noPhone, std::size_t& noPhoneCount) {
  // An existing entry keeps its mark here, so the test below counts a user once: adding false,
  // true, true raises the count by 1, at the second call.
  const auto [it, inserted] = table.try_emplace(key, noPhone);
  if (noPhone && (inserted || !it->second)) {
    it->second = true;
    ++noPhoneCount;
  }
}

template <class Table>
bool MarkedNoPhone(const Table& table, const typename Table::key_type& key) {
  const auto it = table.find(key);
  return it != table.end() && it->second;
}

}  // namespace

void PushedUsers::Add(const UserKey& id, bool noPhone) {
  if (id.packed) {
    AddTo(packed_, *id.packed, noPhone, noPhone_);
  } else if (const auto it = text_.find(id.text); it != text_.end()) {
    // The stored key is passed back in, so a known text id needs no new string.
    AddTo(text_, it->first, noPhone, noPhone_);
  } else {
    AddTo(text_, std::string(id.text), noPhone, noPhone_);
  }
}

bool PushedUsers::Contains(std::string_view id) const {
  if (const auto packed = PackHexId(id)) return packed_.contains(*packed);
  return text_.contains(id);
}

bool PushedUsers::ContainsNoPhone(std::string_view id) const {
  if (const auto packed = PackHexId(id)) return MarkedNoPhone(packed_, *packed);
  // MarkedNoPhone takes the table's own key type, so a text id is copied into a string for this
  // lookup.
  return MarkedNoPhone(text_, std::string(id));
}

std::size_t PushedUsers::MemoryBytes() const {
  std::size_t bytes = TableBytes(packed_) + TableBytes(text_);
  for (const auto& [s, noPhone] : text_) {
    if (s.capacity() > 15) bytes += s.capacity() + 1;
  }
  return bytes;
}

}  // namespace stats
