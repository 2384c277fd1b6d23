#include "stats_job/core/user_ids.h"
#include "support/oracles.h"
#include "stats_job/core/window.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace stats {
namespace {

constexpr const char* kHex = "5f1e2d3c4b5a69788796a5b4";

TEST(PushedUsers, PackedAndOtherTextLiveSideBySide) {
  PushedUsers users;
  for (const std::string& id : {std::string(kHex), std::string(kHex), std::string(""), std::string(""),
                                std::string("5F1E2D3C4B5A69788796A5B4"),  // upper case is other text
                                std::string("user-42"), std::string(100, 'x')}) {
    users.Add(id, false);
  }
  EXPECT_EQ(users.Size(), 5u);
  EXPECT_TRUE(users.Contains(kHex));
  EXPECT_TRUE(users.Contains(""));
  EXPECT_TRUE(users.Contains("5F1E2D3C4B5A69788796A5B4"));
  EXPECT_TRUE(users.Contains(std::string(100, 'x')));
  EXPECT_FALSE(users.Contains("5f1e2d3c4b5a69788796a5b5"));
}

// The bytes of the digits, and nothing for any id that is not 24 lower-case hex digits: a
// byte just outside each range of digits at the first, a middle and the last place.
TEST(PackHexId, OnlyTwentyFourLowerCaseHexDigits) {
  const std::optional<PackedId> packed = PackHexId("00019aff5f1e2d3c4b5a6978");
  ASSERT_TRUE(packed.has_value());
  EXPECT_EQ(packed->bytes, (std::array<std::uint8_t, 12>{0x00, 0x01, 0x9a, 0xff, 0x5f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a,
                                                          0x69, 0x78}));
  EXPECT_FALSE(PackHexId("5f1e2d3c4b5a69788796a5b").has_value());
  EXPECT_FALSE(PackHexId(std::string(kHex) + "0").has_value());
  EXPECT_FALSE(PackHexId("").has_value());
  for (const char c : {'/', ':', '`', 'g', 'A', 'F', ' ', '\0', '\x80', '\xe0'}) {
    for (const std::size_t at : {std::size_t{0}, std::size_t{13}, std::size_t{23}}) {
      std::string id = kHex;
      id[at] = c;
      EXPECT_FALSE(PackHexId(id).has_value()) << int{static_cast<unsigned char>(c)} << " at " << at;
    }
  }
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

// Whatever the order of the bindings, an id's last one is the one that holds, also when
// more come after a query.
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
      EXPECT_EQ(bindings.DayOf(ids[0]), last[ids[0]]);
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
