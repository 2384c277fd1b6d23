/*
 * Checks the day table and the calendar functions under it, then the time-zone check and the
 * update document made from a day's record. Most cases are rows of a local table run through one
 * loop, with SCOPED_TRACE naming the row that fails. Expected values are written out as literals,
 * so an error shared by two functions that are each other's inverse still shows. The table's
 * midnights depend on the process's time zone, which one test changes through TZ and puts back
 * before it ends.
 */
#include "stats_job/core/day_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>

#include "stats_job/write/write_back.h"

namespace stats {
namespace {

TEST(DayTable, WindowHoldsItsDaysWithEveryFormOfThem) {
  DayTable table;
  ASSERT_TRUE(table.Build(kDefaultWindow).ok());
  // 17 to 28 February gives 12 days, March 31 and April 3, so the table holds 46.
  ASSERT_EQ(table.size(), static_cast<std::size_t>(kDefaultWindow.Days()));
  EXPECT_EQ(table.front().day.key, "2025-02-17");
  EXPECT_EQ(table.back().day.key, "2025-04-03");
  EXPECT_FALSE(table.contains("2025-04-04"));
  EXPECT_FALSE(table.contains("2025-02-16"));
  for (auto entry = table.begin(); entry != table.end(); ++entry) {
    SCOPED_TRACE(entry->day.key);
    EXPECT_EQ(entry->day.number, DayNumber(entry->day.key));
    // The number is taken apart by its decimal places: 20250305 / 10000 is 2025, 20250305 / 100 %
    // 100 is 3 and 20250305 % 100 is 5.
    EXPECT_EQ(entry->day.midnight, LocalMidnight({entry->day.number / 10000, entry->day.number / 100 % 100,
                                                  entry->day.number % 100}));
    if (entry != table.begin()) {
      // Keys are zero-padded to a fixed width, so comparing them as text compares the dates.
      EXPECT_LT(std::prev(entry)->day.key, entry->day.key);
    }
  }
  // February 2025 has 28 days.
  const auto feb28 = std::find_if(table.begin(), table.end(), [](const auto& e) { return e.day.key == "2025-02-28"; });
  // Stops here when the day is missing, since the next line reads the entry after it.
  ASSERT_NE(feb28, table.end());
  EXPECT_EQ(std::next(feb28)->day.key, "2025-03-01");
}

TEST(DayTable, SpansBeyondTheCapOrBackwardsAreErrors) {
  struct Case {
    const char* name;
    CalendarDate first, last;
    std::size_t size;  // 0: an error
  };
  // 2024 has 366 days, so 30 December is its day 365 and still fits, while 31 December is one too
  // many. Both ends count, which is why equal dates make a window of one day.
  const Case cases[] = {
      {"one day", {2025, 3, 5}, {2025, 3, 5}, 1},
      {"exactly the cap (2024 is a leap year)", {2024, 1, 1}, {2024, 12, 30}, 365},
      {"one day beyond the cap", {2024, 1, 1}, {2024, 12, 31}, 0},
      {"two years", {2024, 1, 1}, {2026, 1, 1}, 0},
      {"last before first", {2025, 3, 5}, {2025, 3, 4}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DayTable table;
    const Status s = table.Build({c.first, c.last});
    EXPECT_EQ(s.ok(), c.size > 0) << s.message();
    // A refused span must leave the table empty, not filled up to the cap.
    EXPECT_EQ(table.size(), c.size);
  }
}

TEST(DayTable, FreshRecordsAreEmptyAndDistinct) {
  DayTable table;
  ASSERT_TRUE(table.Build(kDefaultWindow).ok());
  Result& r = table.at("2025-03-05");
  for (const KindTally& tally : r.kinds) EXPECT_EQ(tally.PushCount + tally.Phone, 0);
  // One entry goes into one kind of one day. The other kind and the following day must still count
  // 0, which would fail if records or kinds shared a set.
  r[PushKind::kZtn].PushPerson.Add("", true);
  EXPECT_TRUE(r[PushKind::kZtn].PushPerson.ContainsNoPhone(""));
  EXPECT_EQ(r[PushKind::kZtt].PushPerson.Size(), 0u);
  EXPECT_TRUE(r.Dy_OpenPerson.Empty());
  for (const KindTally& tally : r.kinds) EXPECT_TRUE(tally.OpenPerson.Empty());
  EXPECT_EQ(table.at("2025-03-06")[PushKind::kZtn].PushPerson.Size(), 0u);
}

TEST(DayTable, LogLineListsKeysInOrderWithAddresses) {
  DayTable table;
  ASSERT_TRUE(table.Build(kDefaultWindow).ok());
  // The pattern wants 45 entries followed by a space and a last one without, which together are
  // the window's 46 days. The addresses differ from run to run, so only their form is matched.
  const std::string line = TableLine(table);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(map\[(\d{4}-\d\d-\d\d:0x[0-9a-f]+ ){45}\d{4}-\d\d-\d\d:0x[0-9a-f]+\])")))
      << line;
  // "map[" takes positions 0 to 3, so the first key starts at 4.
  EXPECT_EQ(line.find("2025-02-17:"), 4u);
  EXPECT_LT(line.find("2025-02-28:"), line.find("2025-03-01:"));
}

TEST(Window, FilterBoundsAreTheWindowsUtc8Midnights) {
  // 17 February 2025 is day 20136 since 1970: 20136 * 86400 - 28800 = 1739721600. The upper bound
  // is the midnight that follows 3 April, 46 * 86400 seconds later.
  EXPECT_EQ(WindowBounds(kDefaultWindow), (CreateTimeBounds{1739721600, 1743696000}));
  EXPECT_EQ(kDefaultWindow.Days(), 46);
  EXPECT_EQ(DaysFromCivil({1970, 1, 1}), 0);
  EXPECT_EQ(DaysFromCivil({2000, 3, 1}), 11017);
  EXPECT_EQ(DaysFromCivil({1969, 12, 31}), -1);
  // A day's bounds, and the window's as its first and last day's, across a year end.
  EXPECT_EQ(DayBounds({2025, 2, 17}), (CreateTimeBounds{1739721600, 1739808000}));
  // Neighbouring days share one edge, so there is neither a gap nor an overlap between them, even
  // where the year changes.
  EXPECT_EQ(DayBounds({2024, 12, 31}).to, DayBounds({2025, 1, 1}).from);
  EXPECT_EQ(WindowBounds({{2024, 12, 30}, {2025, 1, 2}}), (CreateTimeBounds{1735488000, 1735833600}));
}

TEST(Window, CalendarArithmetic) {
  // Every day from 1970 to 2100 goes there and back, and the next day follows in order.
  for (std::int64_t n = 0; n < DaysFromCivil({2100, 1, 1}); ++n) {
    // DateOf turns the day count into a date and DaysFromCivil must turn it back. The loop ends
    // with 31 December 2099 and passes 29 February 2000, a leap day that the 400-year rule keeps.
    // The first mismatch ends the test instead of repeating for thousands of days.
    const CalendarDate date = DateOf(std::chrono::sys_days{std::chrono::days{n}});
    ASSERT_EQ(DaysFromCivil(date), n) << DateText(date);
  }
  EXPECT_EQ(AddDays({2024, 2, 28}, 1), (CalendarDate{2024, 2, 29}));
  EXPECT_EQ(AddDays({2025, 2, 28}, 1), (CalendarDate{2025, 3, 1}));
  EXPECT_EQ(AddDays({2025, 1, 1}, -1), (CalendarDate{2024, 12, 31}));
  // A month or day beyond its range rolls over (a report's time text is read this way).
  struct Case {
    CalendarDate given, date;
  };
  // The month is carried into the year before the day is counted on. Month 14 of 2025 is February
  // 2026, whose day 29 is 1 March. Month 0 is the December before and -9 the March before. Day 0
  // is the last day of the previous month, so day -1 of March 2025 is 27 February.
  const Case cases[] = {
      {{2025, 2, 29}, {2025, 3, 1}},   {{2024, 2, 30}, {2024, 3, 1}},   {{2025, 4, 31}, {2025, 5, 1}},
      {{2025, 1, 0}, {2024, 12, 31}},  {{2025, 13, 1}, {2026, 1, 1}},   {{2025, 14, 29}, {2026, 3, 1}},
      {{2025, 0, 1}, {2024, 12, 1}},   {{2025, -1, 1}, {2024, 11, 1}},  {{2025, -9, 1}, {2024, 3, 1}},
      {{2025, 3, 99}, {2025, 6, 7}},   {{2025, 3, -1}, {2025, 2, 27}},
  };
  for (const Case& c : cases) {
    // Adding no days leaves only the carrying of month and day to be seen.
    EXPECT_EQ(AddDays(c.given, 0), c.date) << DateText(c.given);
  }
}

TEST(Window, DayNumbersOnlyForTenCharacterKeys) {
  // The number is year * 10000 + month * 100 + day. Years outside 1000 to 9999 give 0, because
  // their dates do not have the four-digit year that a ten-character key needs.
  EXPECT_EQ(DayNumber(SysDays({2025, 3, 5})), 20250305);
  EXPECT_EQ(DayNumber(SysDays({1000, 1, 1})), 10000101);
  EXPECT_EQ(DayNumber(SysDays({9999, 12, 31})), 99991231);
  EXPECT_EQ(DayNumber(SysDays({999, 12, 31})), 0);
  EXPECT_EQ(DayNumber(SysDays({10000, 1, 1})), 0);
  EXPECT_EQ(DayNumber(SysDays({-1, 1, 1})), 0);
}

TEST(Window, ParsesDatesThatExist) {
  struct Case {
    const char* text;
    std::optional<CalendarDate> date;
  };
  // The refused texts fail for different reasons: a day or month that does not exist, a date
  // before 1970, a missing zero, other separators, a trailing space. "+025-02-17" has the right
  // length and dashes, so only a check that each place holds a digit refuses it.
  const Case cases[] = {
      {"2025-02-17", CalendarDate{2025, 2, 17}},
      {"2024-02-29", CalendarDate{2024, 2, 29}},
      {"1970-01-01", CalendarDate{1970, 1, 1}},
      {"9999-12-31", CalendarDate{9999, 12, 31}},
      {"2025-02-29", std::nullopt},  // not a leap year
      {"2025-04-31", std::nullopt},
      {"2025-13-01", std::nullopt},
      {"2025-00-10", std::nullopt},
      {"2025-01-00", std::nullopt},
      {"1969-12-31", std::nullopt},
      {"2025-2-17", std::nullopt},
      {"2025/02/17", std::nullopt},
      {"2025-02-17 ", std::nullopt},
      {"+025-02-17", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDate(c.text), c.date);
    if (c.date) {
      // An accepted text must come back unchanged, so each date has a single spelling.
      EXPECT_EQ(DateText(*c.date), c.text);
    }
  }
}

TEST(Window, DayRunsJoinConsecutiveDays) {
  struct Case {
    std::vector<std::string> keys;
    std::string runs, ranges;  // the default form, and one with the number of days
  };
  // A run goes on while the next key is the following calendar day, across month and year ends
  // too. A run of a single day prints its key alone and ignores the range format. In the last row
  // 5 and 6 March stay apart because the text between them breaks the run.
  const Case cases[] = {
      {{}, "", ""},
      {{"2025-03-05"}, "2025-03-05", "2025-03-05"},
      {{"2025-02-27", "2025-02-28", "2025-03-01", "2025-03-03"},
       "2025-02-27 .. 2025-03-01, 2025-03-03",
       "2025-02-27 to 2025-03-01 (3 days), 2025-03-03"},
      {{"2024-12-31", "2025-01-01", "2025-01-03", "2025-01-04"},
       "2024-12-31 .. 2025-01-01, 2025-01-03 .. 2025-01-04",
       "2024-12-31 to 2025-01-01 (2 days), 2025-01-03 to 2025-01-04 (2 days)"},
      // Text that is no date is a run of its own.
      {{"2025-03-05", "not a day", "2025-03-06"}, "2025-03-05, not a day, 2025-03-06",
       "2025-03-05, not a day, 2025-03-06"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runs);
    EXPECT_EQ(DayRuns(c.keys), c.runs);
    // The format receives the first key, the last key and the number of days, in that order.
    EXPECT_EQ(DayRuns(c.keys, "{0} to {1} ({2} days)"), c.ranges);
  }
}

TEST(Window, TodayIsTheDateAtUtc8) {
  EXPECT_EQ(DateAtUtc8(1739721600), (CalendarDate{2025, 2, 17}));      // 00:00 at UTC+8
  EXPECT_EQ(DateAtUtc8(1739721600 - 1), (CalendarDate{2025, 2, 16}));  // 23:59:59 the day before
  EXPECT_EQ(DateAtUtc8(0), (CalendarDate{1970, 1, 1}));
  // Eight hours later this instant is still one second before 1970, so the division into days has
  // to round down; rounding toward zero would give 1 January 1970.
  EXPECT_EQ(DateAtUtc8(-8 * 3600 - 1), (CalendarDate{1969, 12, 31}));
}

TEST(Window, TableAcrossAYearEnd) {
  DayTable table;
  ASSERT_TRUE(table.Build({{2024, 12, 30}, {2025, 1, 2}}).ok());
  std::vector<std::string> keys;
  for (const auto& entry : table) keys.push_back(entry.day.key);
  // The keys are compared as a whole list, so a day missing, doubled or out of order at the year
  // end fails.
  EXPECT_EQ(keys, (std::vector<std::string>{"2024-12-30", "2024-12-31", "2025-01-01", "2025-01-02"}));
  EXPECT_EQ(table.back().day.date, (CalendarDate{2025, 1, 2}));
}

// The zone check of the run, in zones of each kind; TZ is put back afterwards.
TEST(Window, ZoneMustBeUtc8OnEveryDay) {
  struct Case {
    const char* zone;
    const char* firstOffDay;  // nullptr: UTC+8 throughout
    const char* offset;
  };
  const Case cases[] = {
      {"Asia/Shanghai", nullptr, ""},
      {"Asia/Singapore", nullptr, ""},
      {"Asia/Taipei", nullptr, ""},
      {"UTC", "2025-02-17", "+00:00"},
      {"America/New_York", "2025-02-17", "-05:00"},
      {"Asia/Tokyo", "2025-02-17", "+09:00"},
  };
  const char* saved = std::getenv("TZ");
  // The text is copied because setenv may invalidate what getenv returned. Afterwards the pointer
  // only tells whether TZ was set at all.
  const std::string savedZone = saved ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    setenv("TZ", c.zone, 1);
    // The C library takes up the new TZ here. The table is built after it, inside the loop, since
    // its midnights belong to the zone in force.
    tzset();
    DayTable table;
    ASSERT_TRUE(table.Build(kDefaultWindow).ok());
    const auto mismatch = FirstDayOffOffset(table, kFilterUtcOffset);
    if (!c.firstOffDay) {
      EXPECT_FALSE(mismatch) << mismatch->day;
    } else {
      ASSERT_TRUE(mismatch);
      // New York is off UTC+8 on all the days and changes its own offset in March; the first day
      // is the one reported, with the winter offset.
      EXPECT_EQ(mismatch->day, c.firstOffDay);
      EXPECT_EQ(OffsetText(mismatch->offset), c.offset);
    }
  }
  // A zone that is UTC+8 only part of the time: the first day off it is named.
  setenv("TZ", "XST-8XDT-9,M3.2.0/2,M11.1.0/2", 1);  // UTC+8, UTC+9 from 9 March 2025
  // POSIX rules count offsets westward, so XST-8 is UTC+8. M3.2.0/2 is the second Sunday of March
  // at 02:00, which is 9 March in 2025.
  tzset();
  DayTable table;
  ASSERT_TRUE(table.Build(kDefaultWindow).ok());
  const auto mismatch = FirstDayOffOffset(table, kFilterUtcOffset);
  ASSERT_TRUE(mismatch);
  // This day still begins at UTC+8 and leaves it at 02:00, so looking at midnights alone would
  // name 10 March instead.
  EXPECT_EQ(mismatch->day, "2025-03-09");
  EXPECT_EQ(OffsetText(mismatch->offset), "+09:00");

  // An unset TZ means the system's zone and an empty one means UTC, so a variable that was not set
  // has to be removed rather than set to empty text.
  if (saved) {
    setenv("TZ", savedZone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The zone refusal tells a zone that was never loaded from one that is merely not UTC+8.
TEST(Window, ZoneOriginTellsAZoneThatCouldNotBeLoaded) {
  // The test never creates this folder, so a zone name looked up under it finds no file.
  const std::string missingDir = testing::TempDir() + "/no-zone-files";
  struct Case {
    const char* tz;  // null: not set
    const char* tzdir;
    std::string setting;
    std::string notLoaded;  // a part of it; empty: loaded
  };
  // The setting repeats TZ as given, a leading colon included. "CST-8" and "<+08>-8" are rules
  // that need no file, so the second loads even with the missing folder. "Asia" is a folder rather
  // than a zone file, and the row leaves the system's reason for it open.
  const Case cases[] = {
      {"Asia/Shanghai", nullptr, "TZ=Asia/Shanghai", ""},
      {":Asia/Shanghai", nullptr, "TZ=:Asia/Shanghai", ""},
      {"/usr/share/zoneinfo/Asia/Shanghai", nullptr, "TZ=/usr/share/zoneinfo/Asia/Shanghai", ""},
      {"Asia/Shanghai", missingDir.c_str(), "TZ=Asia/Shanghai", missingDir + "/Asia/Shanghai: No such file"},
      {"Asia/Nowhere", nullptr, "TZ=Asia/Nowhere", "/usr/share/zoneinfo/Asia/Nowhere: No such file"},
      {"Asia", nullptr, "TZ=Asia", "/usr/share/zoneinfo/Asia: "},
      {"CST-8", nullptr, "TZ=CST-8", ""},
      {"<+08>-8", missingDir.c_str(), "TZ=<+08>-8", ""},
      {"", nullptr, "TZ empty: UTC", ""},
      // Log lines repeat no byte that is not UTF-8.
      {"Asia/\xffShanghai", nullptr, "TZ, which is not UTF-8 text", "the zone file it names cannot be read"},
      {nullptr, nullptr, "TZ not set: the system's zone, /etc/localtime", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz ? c.tz : "(not set)");
    if (!c.tz && ::access("/etc/localtime", R_OK) != 0) continue;  // a system without a zone of its own
    const ZoneOrigin origin = ZoneOriginOf(c.tz, c.tzdir);
    EXPECT_EQ(origin.setting, c.setting);
    // Any text contains the empty string, so a search would pass whatever was reported; a zone
    // that was loaded needs the exact comparison. The other rows look for a part only, since the
    // rest is the system's wording.
    if (c.notLoaded.empty()) {
      EXPECT_EQ(origin.notLoaded, "");
    } else {
      EXPECT_NE(origin.notLoaded.find(c.notLoaded), std::string::npos) << origin.notLoaded;
    }
  }
}

TEST(WriteBack, UpdateSetsEveryKindsCountAsNativeIntegers) {
  Result r;
  r[PushKind::kZtn].Phone = 3;
  // Five billion does not fit in 32 bits, so a count narrowed on its way into the document would
  // show.
  r[PushKind::kZtt].Phone = std::int64_t{5'000'000'000};
  const pushstats::common::Value update = DayUpdate(r);
  const pushstats::common::DocMap* set = (*update.doc())["$set"].doc();
  ASSERT_NE(set, nullptr);
  // As many fields as kinds means that the update sets one figure per kind and nothing else of the
  // record.
  EXPECT_EQ(set->size(), kPushKindCount);
  EXPECT_EQ(set->at("Ztn_Phone"), pushstats::common::Value::Int(3));
  EXPECT_EQ(set->at("Ztt_Phone"), pushstats::common::Value::Int(5'000'000'000));
}

}  // namespace
}  // namespace stats
