#include "pushstats/date/date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "support/log_capture.h"

namespace pushstats::date {
namespace {

// The tests run once with TZ=Asia/Shanghai and once with TZ=America/New_York (ctest sets
// it); the expectations are written for those two zones.
std::string Zone() {
  const char* tz = std::getenv("TZ");
  return tz ? tz : "";
}
bool InShanghai() { return Zone() == "Asia/Shanghai"; }

#define REQUIRE_KNOWN_ZONE()                                                  \
  if (Zone() != "Asia/Shanghai" && Zone() != "America/New_York")              \
  GTEST_SKIP() << "run with TZ=Asia/Shanghai or TZ=America/New_York (ctest does)"

TEST(UnixSeconds, DigitCountDecidesTheUnit) {
  const struct {
    std::int64_t in, want;
  } cases[] = {
      {99999999999, 99999999999},      // largest 11 digits: seconds
      {100000000000, 100000000},       // smallest 12 digits: milliseconds
      {100000000999, 100000000},       // truncated
      {1739721600000, 1739721600},     //
      {0, 0},                          //
      {-1, -1},                        //
      {-99999999999, -99999999999},    // 12 characters with the sign: seconds
      {-100000000000, -100000000},     // 13 characters: milliseconds
      {-100000000999, -100000000},     // truncated toward zero
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnixSeconds(c.in), c.want) << c.in;
  }
}

TEST(FormatDateByInt64, LocalDayKeys) {
  REQUIRE_KNOWN_ZONE();
  const struct {
    std::int64_t in;
    const char* shanghai;
    const char* newYork;
  } cases[] = {
      {1739721600, "2025-02-17", "2025-02-16"},     // lower filter bound
      {1739721600000, "2025-02-17", "2025-02-16"},  // the same in milliseconds
      {1743696000, "2025-04-04", "2025-04-03"},     // upper filter bound
      {1743695999, "2025-04-03", "2025-04-03"},
      {0, "1970-01-01", "1969-12-31"},
      {-1, "1970-01-01", "1969-12-31"},
      {99999999999, "5138-11-16", "5138-11-16"},
      {100000000000, "1973-03-03", "1973-03-03"},
      {-100000000000, "1966-10-31", "1966-10-31"},
  };
  for (const auto& c : cases) {
    const std::int64_t v = c.in;
    EXPECT_EQ(FormatDateByInt64(v, kDayLayout), InShanghai() ? c.shanghai : c.newYork) << c.in;
    EXPECT_EQ(v, c.in) << "the referenced value is only read";
  }
}

TEST(FormatDate, OtherLayouts) {
  REQUIRE_KNOWN_ZONE();
  const std::time_t t = 1739721600;
  EXPECT_EQ(FormatDate(t, "%Y/%m/%d %H:%M"), InShanghai() ? "2025/02/17 00:00" : "2025/02/16 11:00");
}

// Any layout is printed whole: long ones (past any first guess of the room they need),
// ones whose text is longer than the layout, NUL bytes, and those that print nothing.
TEST(FormatDate, AnyLayoutIsPrintedWhole) {
  REQUIRE_KNOWN_ZONE();
  const std::time_t t = 1739721600;
  const std::string day = InShanghai() ? "2025-02-17" : "2025-02-16";
  const std::string year = "2025";
  const auto repeated = [](std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
  };
  const struct {
    const char* name;
    std::string layout;
    std::string want;
  } cases[] = {
      {"127 characters", std::string(127, 'x'), std::string(127, 'x')},
      {"128 characters", std::string(128, 'x'), std::string(128, 'x')},
      {"a day key after 200 characters", std::string(200, '.') + "%Y-%m-%d", std::string(200, '.') + day},
      {"text ten times the layout", repeated("%F", 500), repeated(day, 500)},
      {"a width", "%_300Y", std::string(296, ' ') + year},
      {"NUL bytes kept", std::string("%Y\0%Y\0", 6), year + '\0' + year + '\0'},
      {"empty", "", ""},
      {"a literal percent", "%%", "%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::Status status = common::Status::Library(common::LibraryCode::kFault, "not set");
    EXPECT_EQ(FormatDate(t, c.layout, &status), c.want);
    EXPECT_TRUE(status.ok()) << status.ToString();
  }
}

// What cannot be printed says so: an instant whose year the calendar cannot hold, a text
// beyond the bound. Never a silent empty text.
TEST(FormatDate, WhatCannotBePrintedFailsAndIsLogged) {
  const struct {
    const char* name;
    std::time_t t;
    std::string layout;
    const char* reason;
  } cases[] = {
      {"year beyond the calendar", std::numeric_limits<std::time_t>::max(), "%Y", "beyond the years"},
      {"text beyond the bound", 0, "%2147483000Y", "longer than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::Status status;
    std::string text = "not set";
    const std::string log = testing_support::Logged([&] { text = FormatDate(c.t, c.layout, &status); });
    EXPECT_EQ(text, "");
    EXPECT_TRUE(status.Is(common::LibraryCode::kInvalidArgument)) << status.ToString();
    EXPECT_NE(status.message().find(c.reason), std::string::npos) << status.message();
    EXPECT_NE(log.find("date format error: " + status.message()), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace pushstats::date
