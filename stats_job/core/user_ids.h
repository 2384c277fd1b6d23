// Compact sets and maps of user ids. An id of 24 lower-case hex digits (the text form of
// an ObjectId, which nearly every id is) is kept as its 12 bytes; any other text, the
// empty text included, is kept as it is.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

namespace stats {

struct PackedId {
  std::array<std::uint8_t, 12> bytes;
  friend bool operator==(const PackedId&, const PackedId&) = default;
};

struct PackedIdHash {
  std::size_t operator()(const PackedId& id) const {
    std::uint64_t lo;
    std::uint32_t hi;
    std::memcpy(&lo, id.bytes.data(), 8);
    std::memcpy(&hi, id.bytes.data() + 8, 4);
    // Not avalanching on its own; the container mixes the result further.
    return static_cast<std::size_t>(lo * 0x9E3779B97F4A7C15ull ^ (hi * 0xC2B2AE3D27D4EB4Full));
  }
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

namespace detail {

inline constexpr std::uint64_t kEveryByte = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Eight lower-case hex digits, a byte each (the first digit in the lowest byte), as the
// four bytes they write, the first digits in the lowest byte; false when one is no such
// digit (upper case included). Every byte at once: a branch per digit would mispredict on
// the digits of random ids, and a table of digit values costs a load per digit.
inline bool PackEightDigits(std::uint64_t text, std::uint32_t& out) {
  // A byte below 0x80 plus 0x80 - c0 has its high bit set when it is c0 or more, and
  // carries into no other byte.
  const auto atLeast = [text](std::uint8_t c0) { return text + kEveryByte * (0x80 - c0); };
  const std::uint64_t digit = atLeast('0') & ~atLeast('9' + 1);
  const std::uint64_t letter = atLeast('a') & ~atLeast('f' + 1);
  if (((digit | letter) & ~text & kHighBits) != kHighBits) return false;
  // '0'-'9' are 0x30-0x39, 'a'-'f' 0x61-0x66: the low four bits, plus 9 for a letter.
  const std::uint64_t nibbles = (text & 0x0F0F0F0F0F0F0F0Full) + (letter >> 7 & kEveryByte) * 9;
  // Byte 2k becomes digit 2k's nibble above digit 2k+1's; then the even bytes together.
  std::uint64_t x = ((nibbles << 4) | (nibbles >> 8)) & 0x00FF00FF00FF00FFull;
  x = (x | x >> 8) & 0x0000FFFF0000FFFFull;
  out = static_cast<std::uint32_t>(x | x >> 16);
  return true;
}

}  // namespace detail

// The 12 bytes of an id written as exactly 24 lower-case hex digits; nothing otherwise
// (upper-case hex is other text: it never equals an id written by the store layer). Inline:
// every push record packs its user's id.
inline std::optional<PackedId> PackHexId(std::string_view id) {
  if (id.size() != 24) return std::nullopt;
  PackedId packed;
  for (std::size_t i = 0; i < 3; ++i) {
    std::uint64_t text;
    std::memcpy(&text, id.data() + 8 * i, 8);
    if constexpr (std::endian::native == std::endian::big) text = __builtin_bswap64(text);
    std::uint32_t bytes;
    if (!detail::PackEightDigits(text, bytes)) return std::nullopt;
    if constexpr (std::endian::native == std::endian::big) bytes = __builtin_bswap32(bytes);
    std::memcpy(packed.bytes.data() + 4 * i, &bytes, 4);
  }
  return packed;
}

// A user id ready for the tables, worked out once however many tables it goes into.
struct UserKey {
  std::optional<PackedId> packed;
  std::string_view text;  // the id itself, used when it does not pack

  static UserKey Of(std::string_view id) { return {PackHexId(id), id}; }
  static UserKey Of(const PackedId& id) { return {id, {}}; }
};

// Packed ids, each with a mark, in an open-addressing table of cache-line buckets: five
// ids and their marks in 64 bytes, a power of two of buckets, an id's home bucket the
// high bits of its hash, overflow into the next bucket. Where an id goes is known from its
// hash alone, so a caller with many ids to add computes the hashes first and prefetches
// the lines (see PushTally); one line holds what a lookup needs. Nothing is ever removed.
class MarkedIds {
 public:
  MarkedIds() = default;
  MarkedIds(MarkedIds&& other) noexcept { *this = std::move(other); }
  MarkedIds& operator=(MarkedIds&& other) noexcept {
    buckets_ = std::move(other.buckets_);
    bucketCount_ = std::exchange(other.bucketCount_, 0);
    homeShift_ = std::exchange(other.homeShift_, 64);
    size_ = std::exchange(other.size_, 0);
    growAt_ = std::exchange(other.growAt_, 0);
    return *this;
  }

  static std::uint64_t Hash(const PackedId& id) {
    std::uint64_t lo;
    std::uint32_t hi;
    std::memcpy(&lo, id.bytes.data(), 8);
    std::memcpy(&hi, id.bytes.data() + 8, 4);
    // The high bits choose the bucket; both products carry every bit of their half there.
    const std::uint64_t h = lo * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(hi) * 0xC2B2AE3D27D4EB4Full;
    return h ^ (h >> 29);
  }

  // Asks for the id's home line ahead of an Add or a lookup.
  void Prefetch(std::uint64_t hash) const {
    if (buckets_) __builtin_prefetch(&buckets_[Home(hash)], 1, 3);
  }

  // Adds the id with the mark, or sets the mark of an id already there (a mark is never
  // cleared). True when the id is marked now and was not before.
  bool Add(const PackedId& id, std::uint64_t hash, bool mark);
  bool Add(const PackedId& id, bool mark) { return Add(id, Hash(id), mark); }

  // Nothing when the id is not there, else its mark.
  std::optional<bool> Find(const PackedId& id, std::uint64_t hash) const;
  std::optional<bool> Find(const PackedId& id) const { return Find(id, Hash(id)); }

  std::size_t Size() const { return size_; }
  std::size_t MemoryBytes() const { return bucketCount_ * sizeof(Bucket); }
  // Makes room for `ids` ids before the first is added (a table that has buckets already
  // is left as it is): a table that is known to fill spares the moves of its growing.
  void Reserve(std::size_t ids);
  bool Allocated() const { return bucketCount_ != 0; }

  // fn(const PackedId&, bool mark) for every id, in no particular order.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (std::size_t b = 0; b < bucketCount_; ++b) {
      const Bucket& bucket = buckets_[b];
      for (unsigned i = 0; i < bucket.used; ++i) fn(bucket.ids[i], (bucket.marks >> i & 1) != 0);
    }
  }

 private:
  static constexpr unsigned kPerBucket = 5;
  struct alignas(64) Bucket {
    std::array<PackedId, kPerBucket> ids;
    std::uint8_t used;   // slots in use, filled from the first
    std::uint8_t marks;  // bit i: the mark of slot i
  };
  static_assert(sizeof(Bucket) == 64, "a bucket is one cache line");

  std::size_t Home(std::uint64_t hash) const { return static_cast<std::size_t>(hash >> homeShift_); }
  // Zeroed buckets, aligned to a cache line. An array of a page or more comes from
  // TableMemory (huge pages where the system has them: a batch's random probes then miss
  // the cache but not the TLB as well), a smaller one from calloc.
  class BucketArray {
   public:
    BucketArray() = default;
    explicit BucketArray(std::size_t count);
    ~BucketArray();
    BucketArray(BucketArray&& other) noexcept
        : memory_(std::exchange(other.memory_, nullptr)),
          first_(std::exchange(other.first_, nullptr)),
          bytes_(std::exchange(other.bytes_, 0)) {}
    BucketArray& operator=(BucketArray&& other) noexcept {
      std::swap(memory_, other.memory_);
      std::swap(first_, other.first_);
      std::swap(bytes_, other.bytes_);
      return *this;
    }
    Bucket& operator[](std::size_t i) const { return first_[i]; }
    explicit operator bool() const { return first_ != nullptr; }

   private:
    void* memory_ = nullptr;  // what calloc gave; null for TableMemory's
    Bucket* first_ = nullptr;
    std::size_t bytes_ = 0;   // of TableMemory's
  };

  // The slots of a bucket holding id, as a bit mask (at most one bit).
  static unsigned Match(const Bucket& bucket, const PackedId& id);
  void Grow();
  void Resize(std::size_t count);

  BucketArray buckets_;
  std::size_t bucketCount_ = 0;
  int homeShift_ = 64;  // 64 - log2(bucketCount_)
  std::size_t size_ = 0;
  std::size_t growAt_ = 0;
};

// The users pushed on one day with one push kind, each marked when one of those pushes
// found them without a phone: the pushed users and their no-phone subset in one table,
// so that a push record costs one probe and a user one slot.
class PushedUsers {
 public:
  void Add(const UserKey& id, bool noPhone);
  void Add(std::string_view id, bool noPhone) { Add(UserKey::Of(id), noPhone); }
  // A packed id whose MarkedIds::Hash is known (and whose line may have been prefetched).
  void Add(const PackedId& id, std::uint64_t hash, bool noPhone) {
    noPhone_ += packed_.Add(id, hash, noPhone);
  }
  void Prefetch(std::uint64_t hash) const { packed_.Prefetch(hash); }
  // Room for `ids` packed ids, before the first is added.
  void Reserve(std::size_t ids) { packed_.Reserve(ids); }
  bool Allocated() const { return packed_.Allocated(); }

  std::size_t Size() const { return packed_.Size() + text_.size(); }
  bool Empty() const { return Size() == 0; }
  // The users pushed without a phone.
  std::size_t NoPhoneSize() const { return noPhone_; }
  bool Contains(std::string_view id) const;
  bool ContainsNoPhone(std::string_view id) const;
  bool ContainsNoPhone(const UserKey& id) const;
  bool ContainsNoPhone(const PackedId& id, std::uint64_t hash) const {
    return packed_.Find(id, hash).value_or(false);
  }
  std::size_t MemoryBytes() const;

  // packed(const PackedId&, bool noPhone) for every id kept packed, text(std::string_view,
  // bool noPhone) for every other, in no particular order.
  template <class Packed, class Text>
  void ForEach(Packed&& packed, Text&& text) const {
    packed_.ForEach(packed);
    for (const auto& [id, noPhone] : text_) text(std::string_view(id), noPhone);
  }

 private:
  MarkedIds packed_;
  boost::unordered_flat_map<std::string, bool, TextHash, std::equal_to<>> text_;
  std::size_t noPhone_ = 0;
};

// User id to the day number of the user's phone binding. A packed id's binding is
// appended as it comes (16 bytes, no probe: the user pass would otherwise miss the cache
// on nearly every user) and the bindings are sorted by id once, at Seal; a text id goes
// into a map at once. The queries seal the bindings first when Set was called since; a
// set shared by several threads is sealed before they read it.
class PhoneBindings {
 public:
  // A later binding of the same id replaces the earlier one.
  void Set(const UserKey& id, std::int32_t day);
  void Set(std::string_view id, std::int32_t day) { Set(UserKey::Of(id), day); }
  // Sorts the bindings by id, keeping each id's last one.
  void Seal() const;
  // The day number, or 0 when the id has none.
  std::int32_t DayOf(std::string_view id) const;
  std::size_t Size() const {
    Seal();
    return packed_.size() + text_.size();
  }
  std::size_t MemoryBytes() const;

  // packed(const PackedId&, day) for every id kept packed (in the order of the ids),
  // text(std::string_view, day) for every other, in no particular order.
  template <class Packed, class Text>
  void ForEach(Packed&& packed, Text&& text) const {
    Seal();
    for (const Binding& b : packed_) packed(b.id, b.day);
    for (const auto& [id, day] : text_) text(std::string_view(id), day);
  }

 private:
  struct Binding {
    PackedId id;
    std::int32_t day;
  };
  static_assert(sizeof(Binding) == 16);
  // The packed binding of id, when there is one (the bindings sealed).
  const Binding* Find(const PackedId& id) const;

  mutable std::vector<Binding> packed_;
  mutable std::size_t sealed_ = 0;  // packed_[0, sealed_) is sorted, one per id
  boost::unordered_flat_map<std::string, std::int32_t, TextHash, std::equal_to<>> text_;
};

}  // namespace stats
