#include "stats_job/core/user_ids.h"
#include "support/oracles.h"
#include "stats_job/core/table_memory.h"
#include "stats_job/core/window.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace stats {
namespace {

constexpr const char* kHex = "5f1e2d3c4b5a69788796a5b4";

TEST(UserIdSet, PackedAndOtherTextLiveSideBySide) {
  testing_support::UserIdSet set;
  EXPECT_TRUE(set.Insert(kHex));
  EXPECT_FALSE(set.Insert(kHex));
  EXPECT_TRUE(set.Insert(""));
  EXPECT_FALSE(set.Insert(""));
  EXPECT_TRUE(set.Insert("5F1E2D3C4B5A69788796A5B4"));  // upper case is other text
  EXPECT_TRUE(set.Insert("user-42"));
  EXPECT_TRUE(set.Insert(std::string(100, 'x')));
  EXPECT_EQ(set.Size(), 5u);
  EXPECT_TRUE(set.Contains(kHex));
  EXPECT_TRUE(set.Contains(""));
  EXPECT_FALSE(set.Contains("5f1e2d3c4b5a69788796a5b5"));
}

TEST(PackHexId, OnlyTwentyFourLowerCaseHexDigits) {
  EXPECT_TRUE(PackHexId(kHex).has_value());
  EXPECT_FALSE(PackHexId("5f1e2d3c4b5a69788796a5b").has_value());
  EXPECT_FALSE(PackHexId("5f1e2d3c4b5a69788796a5bG").has_value());
  EXPECT_FALSE(PackHexId("5F1E2D3C4B5A69788796A5B4").has_value());
  EXPECT_FALSE(PackHexId("").has_value());
}

TEST(DayNumber, DayKeysOnly) {
  EXPECT_EQ(DayNumber("2025-03-05"), 20250305);
  EXPECT_EQ(DayNumber("5138-11-16"), 51381116);
  EXPECT_EQ(DayNumber(""), 0);
  EXPECT_EQ(DayNumber("2025/03/05"), 0);
  EXPECT_EQ(DayNumber("-1199-01-01"), 0);
}

TEST(PhoneBindings, CountsOnlyMembersBoundThatDay) {
  PhoneBindings bindings;
  bindings.Set(kHex, 20250305);
  bindings.Set("", 20250305);
  bindings.Set("other", 20250306);
  bindings.Set("other", 20250305);  // a later binding replaces the earlier one
  bindings.Set("5f1e2d3c4b5a69788796a5b5", 20250306);

  PushedUsers noPhone;
  for (const char* id : {kHex, "", "other", "5f1e2d3c4b5a69788796a5b5", "never-bound"}) {
    noPhone.Add(id, true);
  }
  noPhone.Add("had-a-phone", false);
  bindings.Set("had-a-phone", 20250305);
  EXPECT_EQ(testing_support::CountBoundOn(bindings, noPhone, 20250305), 3);
  EXPECT_EQ(testing_support::CountBoundOn(bindings, noPhone, 20250306), 1);
  EXPECT_EQ(testing_support::CountBoundOn(bindings, noPhone, 20250307), 0);
  EXPECT_EQ(bindings.DayOf("never-bound"), 0);
  EXPECT_EQ(bindings.Size(), 5u);
}

// Bindings are kept in the order they come and sorted once: whatever the order, an id's
// last binding is the one that holds, also when more come after a query.
TEST(PhoneBindings, TheLastBindingOfAnIdHolds) {
  std::mt19937_64 rng(5);
  std::vector<std::string> ids;
  for (int i = 0; i < 2000; ++i) {
    char hex[25];
    std::snprintf(hex, sizeof hex, "%08x%016llx", static_cast<unsigned>(rng() % 50),
                  static_cast<unsigned long long>(rng() % 300));
    ids.emplace_back(hex);
  }
  PhoneBindings bindings;
  std::map<std::string, std::int32_t> last;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto day = static_cast<std::int32_t>(20250301 + i % 28);
    bindings.Set(ids[i], day);
    last[ids[i]] = day;
    if (i == ids.size() / 2) {
      EXPECT_EQ(bindings.DayOf(ids[0]), last[ids[0]]);  // sealed halfway
    }
  }
  EXPECT_EQ(bindings.Size(), last.size());
  std::size_t seen = 0;
  bindings.ForEach(
      [&](const PackedId&, std::int32_t) { ++seen; },
      [&](std::string_view, std::int32_t) { ADD_FAILURE() << "every id packs"; });
  EXPECT_EQ(seen, last.size());
  for (const auto& [id, day] : last) EXPECT_EQ(bindings.DayOf(id), day) << id;
}

// A table reserved for n ids takes them without growing; one that has buckets keeps them.
TEST(MarkedIds, ReservedTableTakesItsIdsWithoutGrowing) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{19}, std::size_t{20}, std::size_t{5000}}) {
    SCOPED_TRACE(n);
    MarkedIds ids;
    ids.Reserve(n);
    const std::size_t reserved = ids.MemoryBytes();
    for (std::size_t i = 0; i < n; ++i) {
      PackedId id{};
      std::memcpy(id.bytes.data(), &i, sizeof i);
      ids.Add(id, i % 2 == 0);
    }
    EXPECT_EQ(ids.Size(), n);
    EXPECT_EQ(ids.MemoryBytes(), reserved);
    EXPECT_LE(reserved, 32 * n + 256) << "four buckets, or at most twice the room asked for";
    ids.Reserve(100000);
    EXPECT_EQ(ids.MemoryBytes(), reserved);
  }
}

// A freed array's addresses stay the table memory's: nothing else of the process can be
// mapped there, where unmapping the whole mapping later would take it away. (They were
// once simply unmapped; the kernel then placed other mappings in the holes, and a later
// release of the emptied mapping unmapped those too.)
TEST(TableMemory, FreedAddressesAreNeverHandedToAnotherMapping) {
  constexpr std::size_t kArray = 16 * TableMemory::kPage;
  TableMemory memory;
  void* first = memory.Allocate(kArray);
  void* second = memory.Allocate(kArray);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  static_cast<char*>(first)[0] = 1;
  static_cast<char*>(second)[0] = 2;
  memory.Free(first, kArray);
  // Another mapping asking for exactly the freed range is refused.
  void* other = mmap(first, TableMemory::kPage, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  const int error = errno;
  if (other != MAP_FAILED) munmap(other, TableMemory::kPage);
  EXPECT_EQ(other, MAP_FAILED);
  EXPECT_EQ(error, EEXIST);
  // What is still live keeps its bytes, and fresh memory comes zeroed.
  EXPECT_EQ(static_cast<char*>(second)[0], 2);
  auto* third = static_cast<char*>(memory.Allocate(kArray));
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third[0], 0);
  EXPECT_EQ(third[kArray - 1], 0);
  // An array larger than a mapping gets a mapping of its own; the emptied one before it goes.
  void* large = memory.Allocate(TableMemory::kMappingBytes + TableMemory::kPage);
  ASSERT_NE(large, nullptr);
  memory.Free(second, kArray);
  memory.Free(third, kArray);
  static_cast<char*>(large)[TableMemory::kMappingBytes] = 3;
  EXPECT_EQ(static_cast<char*>(large)[TableMemory::kMappingBytes], 3);
  memory.Free(large, TableMemory::kMappingBytes + TableMemory::kPage);
}

TEST(PushedUsers, NoPhoneMarkOnlyGoesOn) {
  PushedUsers users;
  users.Add(kHex, false);
  EXPECT_FALSE(users.ContainsNoPhone(kHex));
  users.Add(kHex, true);  // a later push without a phone marks the user
  users.Add(kHex, false); // and a push with one does not take the mark away
  users.Add("", true);
  users.Add("", true);
  users.Add("x", false);
  EXPECT_TRUE(users.ContainsNoPhone(kHex));
  EXPECT_TRUE(users.ContainsNoPhone(""));
  EXPECT_FALSE(users.ContainsNoPhone("x"));
  EXPECT_TRUE(users.Contains("x"));
  EXPECT_EQ(users.Size(), 3u);
  EXPECT_EQ(users.NoPhoneSize(), 2u);
}

}  // namespace
}  // namespace stats

namespace stats {
namespace {

// The reference: two hex digits at a time, by the book.
std::optional<PackedId> PackHexIdByDigits(std::string_view id) {
  if (id.size() != 24) return std::nullopt;
  const auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  PackedId packed;
  for (std::size_t i = 0; i < 12; ++i) {
    const int hi = digit(id[2 * i]), lo = digit(id[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    packed.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return packed;
}

// Every byte value at every position of an id, and random ids.
TEST(PackHexId, AgreesWithTheDigitByDigitReading) {
  std::string id = kHex;
  for (std::size_t at = 0; at < id.size(); ++at) {
    for (int c = 0; c < 256; ++c) {
      std::string changed = id;
      changed[at] = static_cast<char>(c);
      ASSERT_EQ(PackHexId(changed), PackHexIdByDigits(changed)) << "byte " << c << " at " << at;
    }
  }
  std::mt19937_64 rng(18);
  for (int i = 0; i < 10000; ++i) {
    for (char& c : id) c = "0123456789abcdef"[rng() % 16];
    ASSERT_EQ(PackHexId(id), PackHexIdByDigits(id)) << id;
  }
}

// Through several growths, against a map: ids that share their first eight bytes (told
// apart only by the last four), marks that only ever go on, lookups of absent ids.
TEST(MarkedIds, AgreeWithAMapThroughGrowth) {
  MarkedIds ids;
  std::map<std::array<std::uint8_t, 12>, bool> reference;
  std::mt19937_64 rng(7);
  const auto randomId = [&] {
    PackedId id;
    // 64 heads, so that many ids share the first eight bytes.
    const std::uint64_t head = rng() % 64 * 0x0101010101010101ull;
    const std::uint32_t tail = static_cast<std::uint32_t>(rng() % 5000);
    std::memcpy(id.bytes.data(), &head, 8);
    std::memcpy(id.bytes.data() + 8, &tail, 4);
    return id;
  };
  std::size_t marked = 0;
  for (int i = 0; i < 50000; ++i) {
    const PackedId id = randomId();
    const bool mark = rng() % 3 == 0;
    bool& want = reference[id.bytes];
    const bool newlyMarked = mark && !want;
    want = want || mark;
    marked += newlyMarked;
    ASSERT_EQ(ids.Add(id, mark), newlyMarked) << i;
  }
  EXPECT_EQ(ids.Size(), reference.size());
  std::size_t seen = 0, seenMarked = 0;
  ids.ForEach([&](const PackedId& id, bool mark) {
    ++seen;
    seenMarked += mark;
    const auto it = reference.find(id.bytes);
    ASSERT_NE(it, reference.end());
    EXPECT_EQ(it->second, mark);
  });
  EXPECT_EQ(seen, reference.size());
  EXPECT_EQ(seenMarked, marked);
  for (int i = 0; i < 20000; ++i) {
    const PackedId id = randomId();
    const auto it = reference.find(id.bytes);
    EXPECT_EQ(ids.Find(id), it == reference.end() ? std::nullopt : std::optional<bool>(it->second));
  }
  EXPECT_EQ(MarkedIds().Find(randomId()), std::nullopt);
}

}  // namespace
}  // namespace stats
