// Unix times as text in the process's local time zone.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace pushstats::date {

// Layouts use strftime's notation. The day key: 2025-02-17.
inline constexpr std::string_view kDayLayout = "%Y-%m-%d";

// The instant in the local time zone, printed with the layout.
std::string FormatDate(const std::time_t& src, std::string_view layout);

// A Unix time of fewer than 12 digits (the sign not counted) is in seconds; one of 12 or
// more is in milliseconds and is truncated toward zero to seconds.
std::string FormatDateByInt64(const std::int64_t& src, std::string_view layout);

// The seconds that FormatDateByInt64 takes a Unix time of either unit to stand for.
std::int64_t UnixSeconds(std::int64_t secondsOrMillis);

}  // namespace pushstats::date
