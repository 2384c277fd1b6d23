#include "stats_job/user_ids.h"
#include "stats_job/window.h"

#include <gtest/gtest.h>

namespace stats {
namespace {

constexpr const char* kHex = "5f1e2d3c4b5a69788796a5b4";

TEST(UserIdSet, PackedAndOtherTextLiveSideBySide) {
  UserIdSet set;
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
  EXPECT_EQ(bindings.CountBoundOn(noPhone, 20250305), 3);
  EXPECT_EQ(bindings.CountBoundOn(noPhone, 20250306), 1);
  EXPECT_EQ(bindings.CountBoundOn(noPhone, 20250307), 0);
  EXPECT_EQ(bindings.DayOf("never-bound"), 0);
  EXPECT_EQ(bindings.Size(), 5u);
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
