#include "stats_job/core/user_ids.h"

#include <array>
#include <type_traits>

namespace stats {

namespace {

// Bytes held by a flat table: its slots, one metadata byte per slot, and long texts.
template <class Table>
std::size_t TableBytes(const Table& t) {
  std::size_t bytes = t.bucket_count() * (sizeof(typename Table::value_type) + 1);
  if constexpr (std::is_same_v<typename Table::key_type, std::string>) {
    for (const auto& [s, value] : t) {
      if (s.capacity() > 15) bytes += s.capacity() + 1;
    }
  }
  return bytes;
}

// Each byte's value as a lower-case hex digit; 16 for any other byte, upper case included.
constexpr std::array<std::uint8_t, 256> kHexValue = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(16);
  for (int c = '0'; c <= '9'; ++c) values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
  return values;
}();

}  // namespace

// A digit that is not hex is found once, after the loop: a test per digit would branch on
// the digits of random ids, and mispredicted branches cost several times the lookups.
std::optional<PackedId> PackHexId(std::string_view id) {
  if (id.size() != 24) return std::nullopt;
  PackedId packed;
  unsigned notHex = 0;
  for (std::size_t i = 0; i < packed.bytes.size(); ++i) {
    const unsigned hi = kHexValue[static_cast<unsigned char>(id[2 * i])];
    const unsigned lo = kHexValue[static_cast<unsigned char>(id[2 * i + 1])];
    notHex |= hi | lo;
    packed.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if ((notHex & 16) != 0) return std::nullopt;
  return packed;
}

namespace {

// Marks the user; the mark only ever goes from "had a phone" to "had none".
template <class Table, class Key>
void AddTo(Table& table, const Key& key, bool noPhone, std::size_t& noPhoneCount) {
  const auto [it, inserted] = table.try_emplace(key, noPhone);
  if (noPhone && (inserted || !it->second)) {
    it->second = true;
    ++noPhoneCount;
  }
}

}  // namespace

void PushedUsers::Add(const UserKey& id, bool noPhone) {
  if (id.packed) {
    AddTo(packed_, *id.packed, noPhone, noPhone_);
  } else if (const auto it = text_.find(id.text); it != text_.end()) {
    AddTo(text_, it->first, noPhone, noPhone_);
  } else {
    AddTo(text_, std::string(id.text), noPhone, noPhone_);
  }
}

bool PushedUsers::Contains(std::string_view id) const {
  if (const auto packed = PackHexId(id)) return packed_.contains(*packed);
  return text_.contains(id);
}

bool PushedUsers::ContainsNoPhone(const UserKey& id) const {
  if (id.packed) {
    const auto it = packed_.find(*id.packed);
    return it != packed_.end() && it->second;
  }
  const auto it = text_.find(id.text);
  return it != text_.end() && it->second;
}

std::size_t PushedUsers::MemoryBytes() const { return TableBytes(packed_) + TableBytes(text_); }

void PhoneBindings::Set(const UserKey& id, std::int32_t day) {
  if (id.packed) {
    packed_.insert_or_assign(*id.packed, day);
  } else if (const auto it = text_.find(id.text); it != text_.end()) {
    it->second = day;
  } else {
    text_.emplace(std::string(id.text), day);
  }
}

std::int32_t PhoneBindings::DayOf(const UserKey& id) const {
  if (id.packed) {
    const auto it = packed_.find(*id.packed);
    return it == packed_.end() ? 0 : it->second;
  }
  const auto it = text_.find(id.text);
  return it == text_.end() ? 0 : it->second;
}

std::size_t PhoneBindings::MemoryBytes() const { return TableBytes(packed_) + TableBytes(text_); }

}  // namespace stats
