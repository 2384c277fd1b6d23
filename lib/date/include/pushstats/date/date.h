// Unix times as text in the process's local time zone.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "pushstats/common/status.h"

namespace pushstats::date {

// Layouts use strftime's notation. The day key: 2025-02-17.
inline constexpr std::string_view kDayLayout = "%Y-%m-%d";

// The instant in the local time zone, printed with the layout. Any layout: of any length
// (the text grows to what it needs, up to kMaxDateText), with NUL bytes kept where they
// are. An instant whose year the C library cannot represent (some 2^31 years away) gives
// the empty text: the failure is logged ("date format error: ...") and, when status is
// given, left there (kInvalidArgument); status is ok otherwise.
std::string FormatDate(const std::time_t& src, std::string_view layout, common::Status* status = nullptr);

// A Unix time of fewer than 12 digits (the sign not counted) is in seconds; one of 12 or
// more is in milliseconds and is truncated toward zero to seconds. Printed by FormatDate;
// every 64-bit value gives a year it can represent.
std::string FormatDateByInt64(const std::int64_t& src, std::string_view layout,
                              common::Status* status = nullptr);

// The longest text FormatDate makes: a layout whose text would be longer (widths such as
// "%2000000000Y") fails like an instant beyond the calendar.
inline constexpr std::size_t kMaxDateText = std::size_t{64} << 20;

// The seconds that FormatDateByInt64 takes a Unix time of either unit to stand for.
// Inline: the job asks it of every record it reads.
constexpr std::int64_t UnixSeconds(std::int64_t v) {
  // 12 or more digits: |v| >= 10^11; the minus sign makes a non-positive value one longer.
  constexpr std::int64_t kTwelveDigits = 100'000'000'000;
  if (v > 0 && v >= kTwelveDigits) return v / 1000;
  if (v <= 0 && v <= -kTwelveDigits) return v / 1000;  // truncates toward zero
  return v;
}

}  // namespace pushstats::date
