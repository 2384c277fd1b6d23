#include "stats_job/user_ids.h"

namespace stats {

namespace {

int LowerHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

template <class Table>
std::size_t TableBytes(const Table& t) {
  // Slots plus one metadata byte per slot, as the flat tables lay them out.
  return t.bucket_count() * (sizeof(typename Table::value_type) + 1);
}

}  // namespace

std::optional<PackedId> PackHexId(std::string_view id) {
  if (id.size() != 24) return std::nullopt;
  PackedId packed;
  for (std::size_t i = 0; i < 12; ++i) {
    const int hi = LowerHexDigit(id[2 * i]);
    const int lo = LowerHexDigit(id[2 * i + 1]);
    if ((hi | lo) < 0) return std::nullopt;
    packed.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return packed;
}

std::int32_t DayNumber(std::string_view key) {
  if (key.size() != 10 || key[4] != '-' || key[7] != '-') return 0;
  std::int32_t n = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (key[i] < '0' || key[i] > '9') return 0;
    n = n * 10 + (key[i] - '0');
  }
  return n;
}

bool UserIdSet::Insert(std::string_view id) {
  if (const auto packed = PackHexId(id)) return packed_.insert(*packed).second;
  if (text_.contains(id)) return false;
  return text_.emplace(id).second;
}

bool UserIdSet::Contains(std::string_view id) const {
  if (const auto packed = PackHexId(id)) return packed_.contains(*packed);
  return text_.contains(id);
}

std::size_t UserIdSet::MemoryBytes() const {
  std::size_t bytes = TableBytes(packed_) + TableBytes(text_);
  for (const std::string& s : text_) {
    if (s.capacity() > 15) bytes += s.capacity() + 1;
  }
  return bytes;
}

void PhoneBindings::Set(std::string_view id, std::int32_t day) {
  if (const auto packed = PackHexId(id)) {
    packed_.insert_or_assign(*packed, day);
    return;
  }
  if (const auto it = text_.find(id); it != text_.end()) {
    it->second = day;
    return;
  }
  text_.emplace(std::string(id), day);
}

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

std::int64_t PhoneBindings::CountBoundOn(const UserIdSet& users, std::int32_t day) const {
  std::int64_t count = 0;
  for (const PackedId& id : users.packed_) {
    const auto it = packed_.find(id);
    count += it != packed_.end() && it->second == day;
  }
  for (const std::string& id : users.text_) {
    const auto it = text_.find(id);
    count += it != text_.end() && it->second == day;
  }
  return count;
}

}  // namespace stats
