#include "stats_job/core/user_ids.h"

#include "stats_job/core/table_memory.h"

#include <algorithm>
#include <bit>
#include <new>
#include <utility>
#include <vector>

namespace stats {

namespace {

template <class Table>
std::size_t TableBytes(const Table& t) {
  // Slots plus one metadata byte per slot, as the flat tables lay them out.
  return t.bucket_count() * (sizeof(typename Table::value_type) + 1);
}

}  // namespace

void PhoneBindings::Set(const UserKey& id, std::int32_t day) {
  if (id.packed) {
    packed_.push_back({*id.packed, day});
    return;
  }
  if (const auto it = text_.find(id.text); it != text_.end()) {
    it->second = day;
    return;
  }
  text_.emplace(std::string(id.text), day);
}

namespace {

// The order the bindings are sealed in: by the id's two words (any total order of ids
// does; this one is two compares).
bool IdBefore(const PackedId& a, const PackedId& b) {
  std::uint64_t aLo, bLo;
  std::uint32_t aHi, bHi;
  std::memcpy(&aLo, a.bytes.data(), 8);
  std::memcpy(&bLo, b.bytes.data(), 8);
  std::memcpy(&aHi, a.bytes.data() + 8, 4);
  std::memcpy(&bHi, b.bytes.data() + 8, 4);
  return aLo != bLo ? aLo < bLo : aHi < bHi;
}

}  // namespace

void PhoneBindings::Seal() const {
  if (sealed_ == packed_.size()) return;
  // Stable: of the bindings of one id, the one set last stays last, and is kept.
  std::stable_sort(packed_.begin(), packed_.end(),
                   [](const Binding& a, const Binding& b) { return IdBefore(a.id, b.id); });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < packed_.size(); ++i) {
    if (i + 1 < packed_.size() && packed_[i + 1].id == packed_[i].id) continue;  // a later one follows
    packed_[kept++] = packed_[i];
  }
  packed_.resize(kept);
  sealed_ = kept;
}

const PhoneBindings::Binding* PhoneBindings::Find(const PackedId& id) const {
  Seal();
  const auto it = std::lower_bound(packed_.begin(), packed_.end(), id,
                                   [](const Binding& b, const PackedId& wanted) { return IdBefore(b.id, wanted); });
  return it != packed_.end() && it->id == id ? &*it : nullptr;
}

std::int32_t PhoneBindings::DayOf(std::string_view id) const {
  if (const auto packed = PackHexId(id)) {
    const Binding* b = Find(*packed);
    return b ? b->day : 0;
  }
  const auto it = text_.find(id);
  return it == text_.end() ? 0 : it->second;
}

std::size_t PhoneBindings::MemoryBytes() const {
  std::size_t bytes = packed_.capacity() * sizeof(Binding) + TableBytes(text_);
  for (const auto& [s, day] : text_) {
    if (s.capacity() > 15) bytes += s.capacity() + 1;
  }
  return bytes;
}

namespace {

constexpr std::size_t kPage = TableMemory::kPage;

std::size_t RoundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

MarkedIds::BucketArray::BucketArray(std::size_t count) {
  const std::size_t bytes = count * sizeof(Bucket);
  if (bytes >= kPage) {
    if (void* p = TableMemory::Instance().Allocate(RoundUp(bytes, kPage))) {
      first_ = static_cast<Bucket*>(p);
      bytes_ = RoundUp(bytes, kPage);
      return;
    }
  }
  memory_ = std::calloc(bytes + alignof(Bucket), 1);
  if (!memory_) throw std::bad_alloc();
  first_ = reinterpret_cast<Bucket*>(RoundUp(reinterpret_cast<std::uintptr_t>(memory_), alignof(Bucket)));
}

MarkedIds::BucketArray::~BucketArray() {
  if (memory_) {
    std::free(memory_);
  } else if (first_) {
    TableMemory::Instance().Free(first_, bytes_);
  }
}

unsigned MarkedIds::Match(const Bucket& bucket, const PackedId& id) {
  std::uint64_t lo;
  std::memcpy(&lo, id.bytes.data(), 8);
  // The first eight bytes of every slot, without a branch (the slots beyond `used` are
  // masked off); then the last four of the rare candidate.
  unsigned candidates = 0;
  for (unsigned i = 0; i < kPerBucket; ++i) {
    std::uint64_t slotLo;
    std::memcpy(&slotLo, bucket.ids[i].bytes.data(), 8);
    candidates |= static_cast<unsigned>(slotLo == lo) << i;
  }
  candidates &= (1u << bucket.used) - 1;
  for (; candidates != 0; candidates &= candidates - 1) {
    const unsigned slot = static_cast<unsigned>(std::countr_zero(candidates));
    if (std::memcmp(bucket.ids[slot].bytes.data() + 8, id.bytes.data() + 8, 4) == 0) return 1u << slot;
  }
  return 0;
}

bool MarkedIds::Add(const PackedId& id, std::uint64_t hash, bool mark) {
  if (size_ >= growAt_) Grow();
  for (std::size_t b = Home(hash);; b = b + 1 == bucketCount_ ? 0 : b + 1) {
    Bucket& bucket = buckets_[b];
    if (const unsigned slot = Match(bucket, id)) {
      if (!mark || (bucket.marks & slot) != 0) return false;
      bucket.marks = static_cast<std::uint8_t>(bucket.marks | slot);
      return true;
    }
    if (bucket.used < kPerBucket) {
      bucket.ids[bucket.used] = id;
      bucket.marks = static_cast<std::uint8_t>(bucket.marks | unsigned{mark} << bucket.used);
      ++bucket.used;
      ++size_;
      return mark;
    }
  }
}

std::optional<bool> MarkedIds::Find(const PackedId& id, std::uint64_t hash) const {
  if (size_ == 0) return std::nullopt;
  for (std::size_t b = Home(hash);; b = b + 1 == bucketCount_ ? 0 : b + 1) {
    const Bucket& bucket = buckets_[b];
    if (const unsigned slot = Match(bucket, id)) return (bucket.marks & slot) != 0;
    // A bucket with a free slot ends every chain that passes it: nothing is removed.
    if (bucket.used < kPerBucket) return std::nullopt;
  }
}

void MarkedIds::Reserve(std::size_t ids) {
  if (bucketCount_ != 0) return;
  // Grown at four ids per bucket: room for `ids` and one more.
  Resize(std::bit_ceil(std::max<std::size_t>(4, ids / 4 + 1)));
}

void MarkedIds::Grow() { Resize(bucketCount_ == 0 ? 4 : 2 * bucketCount_); }

void MarkedIds::Resize(std::size_t count) {
  const BucketArray old = std::exchange(buckets_, BucketArray(count));
  const std::size_t oldCount = std::exchange(bucketCount_, count);
  homeShift_ = 64 - std::countr_zero(count);
  // Grown again at four ids per bucket on average, 80 % of the slots: chains stay short.
  growAt_ = 4 * count;
  // Homes rise with the hash, so the old buckets in order fill the new ones nearly in
  // order too: the move streams through memory.
  for (std::size_t i = 0; i < oldCount; ++i) {
    const Bucket& from = old[i];
    for (unsigned s = 0; s < from.used; ++s) {
      std::size_t b = Home(Hash(from.ids[s]));
      while (buckets_[b].used == kPerBucket) b = b + 1 == bucketCount_ ? 0 : b + 1;
      Bucket& to = buckets_[b];
      to.ids[to.used] = from.ids[s];
      to.marks = static_cast<std::uint8_t>(to.marks | (from.marks >> s & 1u) << to.used);
      ++to.used;
    }
  }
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
    Add(*id.packed, MarkedIds::Hash(*id.packed), noPhone);
  } else if (const auto it = text_.find(id.text); it != text_.end()) {
    AddTo(text_, it->first, noPhone, noPhone_);
  } else {
    AddTo(text_, std::string(id.text), noPhone, noPhone_);
  }
}

bool PushedUsers::Contains(std::string_view id) const {
  if (const auto packed = PackHexId(id)) return packed_.Find(*packed).has_value();
  return text_.contains(id);
}

bool PushedUsers::ContainsNoPhone(std::string_view id) const { return ContainsNoPhone(UserKey::Of(id)); }

bool PushedUsers::ContainsNoPhone(const UserKey& id) const {
  if (id.packed) return packed_.Find(*id.packed).value_or(false);
  const auto it = text_.find(id.text);
  return it != text_.end() && it->second;
}

std::size_t PushedUsers::MemoryBytes() const {
  std::size_t bytes = packed_.MemoryBytes() + TableBytes(text_);
  for (const auto& [s, noPhone] : text_) {
    if (s.capacity() > 15) bytes += s.capacity() + 1;
  }
  return bytes;
}

}  // namespace stats
