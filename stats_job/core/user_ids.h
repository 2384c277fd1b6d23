// Compact sets and maps of user ids. An id of 24 lower-case hex digits (the text form of
// an ObjectId, which nearly every id is) is kept as its 12 bytes; any other text, the
// empty text included, is kept as it is.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/unordered/unordered_flat_map.hpp>

namespace stats {

struct PackedId {
  std::array<std::uint8_t, 12> bytes;
  friend bool operator==(const PackedId&, const PackedId&) = default;
};

// The hash of a packed id. Not avalanching on its own: the flat containers mix it further.
struct PackedIdHash {
  std::size_t operator()(const PackedId& id) const {
    std::uint64_t lo;
    std::uint32_t hi;
    std::memcpy(&lo, id.bytes.data(), 8);
    std::memcpy(&hi, id.bytes.data() + 8, 4);
    return static_cast<std::size_t>(lo * 0x9E3779B97F4A7C15ull ^ (hi * 0xC2B2AE3D27D4EB4Full));
  }
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// The 12 bytes of an id written as exactly 24 lower-case hex digits; nothing otherwise
// (upper-case hex is other text: it never equals an id written by the store layer).
std::optional<PackedId> PackHexId(std::string_view id);

// A user id ready for the tables, worked out once however many tables it goes into.
struct UserKey {
  std::optional<PackedId> packed;
  std::string_view text;  // the id itself, used when it does not pack

  static UserKey Of(std::string_view id) { return {PackHexId(id), id}; }
  static UserKey Of(const PackedId& id) { return {id, {}}; }
};

// The users pushed on one day with one push kind, each marked when one of those pushes
// found them without a phone: the pushed users and their no-phone subset in one table,
// so that a push record costs one probe and a user one slot.
class PushedUsers {
 public:
  void Add(const UserKey& id, bool noPhone);
  void Add(std::string_view id, bool noPhone) { Add(UserKey::Of(id), noPhone); }

  std::size_t Size() const { return packed_.size() + text_.size(); }
  bool Empty() const { return Size() == 0; }
  // The users pushed without a phone.
  std::size_t NoPhoneSize() const { return noPhone_; }
  bool Contains(std::string_view id) const;
  bool ContainsNoPhone(const UserKey& id) const;
  bool ContainsNoPhone(std::string_view id) const { return ContainsNoPhone(UserKey::Of(id)); }
  std::size_t MemoryBytes() const;

  // packed(const PackedId&, bool noPhone) for every id kept packed, text(std::string_view,
  // bool noPhone) for every other, in no particular order.
  template <class Packed, class Text>
  void ForEach(Packed&& packed, Text&& text) const {
    for (const auto& [id, noPhone] : packed_) packed(id, noPhone);
    for (const auto& [id, noPhone] : text_) text(std::string_view(id), noPhone);
  }

 private:
  boost::unordered_flat_map<PackedId, bool, PackedIdHash> packed_;
  boost::unordered_flat_map<std::string, bool, TextHash, std::equal_to<>> text_;
  std::size_t noPhone_ = 0;
};

// User id to the day number of the user's phone binding.
class PhoneBindings {
 public:
  // A later binding of the same id replaces the earlier one.
  void Set(const UserKey& id, std::int32_t day);
  void Set(std::string_view id, std::int32_t day) { Set(UserKey::Of(id), day); }
  // The day number, or 0 when the id has none.
  std::int32_t DayOf(const UserKey& id) const;
  std::int32_t DayOf(std::string_view id) const { return DayOf(UserKey::Of(id)); }
  std::size_t Size() const { return packed_.size() + text_.size(); }
  std::size_t MemoryBytes() const;

  // packed(const PackedId&, day) for every id kept packed, text(std::string_view, day) for
  // every other, in no particular order.
  template <class Packed, class Text>
  void ForEach(Packed&& packed, Text&& text) const {
    for (const auto& [id, day] : packed_) packed(id, day);
    for (const auto& [id, day] : text_) text(std::string_view(id), day);
  }

 private:
  boost::unordered_flat_map<PackedId, std::int32_t, PackedIdHash> packed_;
  boost::unordered_flat_map<std::string, std::int32_t, TextHash, std::equal_to<>> text_;
};

}  // namespace stats
