#include "stats_job/day_table.h"

#include <gtest/gtest.h>

#include <regex>

#include "stats_job/job.h"

namespace stats {
namespace {

TEST(DayTable, WindowHoldsTheFortySixDays) {
  DayTable table;
  BuildWindow(table, kWindowFirst, kWindowLast);
  ASSERT_EQ(table.size(), 46u);
  EXPECT_EQ(table.begin()->first, "2025-02-17");
  EXPECT_EQ(table.rbegin()->first, "2025-04-03");
  EXPECT_FALSE(table.contains("2025-04-04"));
  EXPECT_FALSE(table.contains("2025-02-16"));
  // February 2025 has 28 days.
  const auto feb28 = table.find("2025-02-28");
  ASSERT_NE(feb28, table.end());
  EXPECT_EQ(std::next(feb28)->first, "2025-03-01");
}

TEST(DayTable, StopsAtTheCap) {
  DayTable table;
  BuildWindow(table, {2024, 1, 1}, {2026, 1, 1});
  EXPECT_EQ(table.size(), 365u);
  EXPECT_EQ(table.rbegin()->first, "2024-12-30");  // 2024 is a leap year

  DayTable one;
  BuildWindow(one, {2025, 3, 5}, {2025, 3, 5});
  EXPECT_EQ(one.size(), 1u);
}

TEST(DayTable, FreshRecordsAreEmptyAndDistinct) {
  DayTable table;
  BuildWindow(table, kWindowFirst, kWindowLast);
  Result& r = *table.at("2025-03-05");
  EXPECT_EQ(r.Ztn_PushCount + r.Ztt_PushCount + r.Ztn_Phone + r.Ztt_Phone, 0);
  r.Ztn_PushPerson.Add("", true);
  EXPECT_TRUE(r.Ztn_PushPerson.ContainsNoPhone(""));
  EXPECT_EQ(r.Ztt_PushPerson.Size(), 0u);
  for (const UserIdSet* other : {&r.Dy_OpenPerson, &r.Ztt_OpenPerson, &r.Ztn_OpenPerson}) {
    EXPECT_TRUE(other->Empty());
  }
  EXPECT_EQ(table.at("2025-03-06")->Ztn_PushPerson.Size(), 0u);
}

TEST(DayTable, LogLineListsKeysInOrderWithAddresses) {
  DayTable table;
  BuildWindow(table, kWindowFirst, kWindowLast);
  const std::string line = TableLine(table);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(map\[(\d{4}-\d\d-\d\d:0x[0-9a-f]+ ){45}\d{4}-\d\d-\d\d:0x[0-9a-f]+\])")))
      << line;
  EXPECT_EQ(line.find("2025-02-17:"), 4u);
  EXPECT_LT(line.find("2025-02-28:"), line.find("2025-03-01:"));
}

}  // namespace
}  // namespace stats
