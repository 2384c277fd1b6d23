// A walk over the top-level elements of a BSON document straight from its bytes, for
// readers that want a few fields of many small records: the wanted keys are compared a
// word at a time, other keys are scanned for their NUL eight bytes at once, and nothing is
// called per element. It knows the usual element types only; a document holding another
// (or a corrupt one) is left to libbson's walk, which the caller falls back to.
#pragma once

#include <bson/bson.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "pushstats/common/common.h"

namespace stats::bson_walk {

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
inline constexpr std::uint8_t kText = 0xFE;
inline constexpr std::uint8_t kOtherType = 0xFF;
inline constexpr std::array<std::uint8_t, 256> kValueSize = [] {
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
inline std::string_view TextOf(Element e) {
  return {reinterpret_cast<const char*>(e.value + 4), LoadLittleEndian<std::uint32_t>(e.value) - 1};
}

inline std::string_view TextOrEmpty(Element e) { return e.type == kUtf8 ? TextOf(e) : std::string_view(); }

// As IntAllFromIter: integers and doubles by their value, text by its digits, else 0.
inline std::int64_t IntAllOf(Element e) {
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
inline std::int64_t KeyLength(const std::uint8_t* data, std::uint64_t at, std::uint64_t end) {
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
  char text[N] = {};
  std::uint64_t head = 0;
  std::uint64_t headMask = 0;
  // key: N - 1 characters; the NUL is added.
  constexpr WantedKey(std::string_view key) {
    std::copy_n(key.data(), N - 1, text);
    for (std::size_t i = 0; i < N && i < 8; ++i) {
      head |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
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
[[gnu::always_inline]] inline KeyMatch WantedKeyAt(const std::uint8_t* p, std::uint64_t room) {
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

}  // namespace stats::bson_walk
