// The loose integer conversions against independent references: text through
// ParseInt64Text / IntAll / Int64All, the same bytes as a double and a float through
// IntAll, the seconds-or-milliseconds rule of UnixSeconds, and the job's fast day lookup.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "pushstats/common/common.h"
#include "pushstats/date/date.h"
#include "fuzz_days.h"
#include "fuzz_support.h"

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// The push-log bounds of the job's default window.
constexpr stats::CreateTimeBounds kBounds = stats::WindowBounds(stats::kDefaultWindow);

std::int64_t Saturate(__int128 v) {
  if (v > kMax) return kMax;
  if (v < kMin) return kMin;
  return static_cast<std::int64_t>(v);
}

// Sign and digits only, accumulated in 128 bits and capped well past the 64-bit range.
std::int64_t ReferenceParse(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  constexpr __int128 kCap = static_cast<__int128>(1) << 70;
  __int128 acc = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    acc = std::min<__int128>(acc * 10 + (c - '0'), kCap);
  }
  return Saturate(negative ? -acc : acc);
}

// std::from_chars (no "+" there, so it is dropped first), saturated on overflow.
std::int64_t FromCharsParse(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return 0;  // "--1", "+-1", "- 1"
  const std::string_view number = negative ? text : digits;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (end != number.data() + number.size()) {
    // A non-digit stops it; a too-long run of digits stops it only at the end.
    return 0;
  }
  if (ec == std::errc::result_out_of_range) return negative ? kMin : kMax;
  return value;
}

std::int64_t ReferenceTruncate(double d) {
  if (std::isnan(d)) return 0;
  if (std::isinf(d)) return d > 0 ? kMax : kMin;
  if (std::fabs(d) >= 0x1p100) return d > 0 ? kMax : kMin;
  return Saturate(static_cast<__int128>(std::trunc(d)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::PrepareJobDays(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::int64_t parsed = pushstats::common::ParseInt64Text(text);
  FUZZ_CHECK(parsed == ReferenceParse(text));
  FUZZ_CHECK(parsed == FromCharsParse(text));
  const pushstats::common::Value asText{std::string(text)};
  FUZZ_CHECK(pushstats::common::IntAll(asText) == parsed);
  FUZZ_CHECK(pushstats::common::Int64All(asText) == parsed);
  FUZZ_CHECK(pushstats::common::IntAllDef(asText, 12345) == parsed);

  if (size >= sizeof(double)) {
    double d;
    std::memcpy(&d, data, sizeof d);
    FUZZ_CHECK(pushstats::common::TruncateToInt64(d) == ReferenceTruncate(d));
    FUZZ_CHECK(pushstats::common::IntAll(pushstats::common::Value(d)) == ReferenceTruncate(d));
    float f;
    std::memcpy(&f, data, sizeof f);
    FUZZ_CHECK(pushstats::common::IntAll(pushstats::common::Value(f)) == ReferenceTruncate(static_cast<double>(f)));

    // 12 or more digits (sign not counted) is milliseconds, fewer is seconds.
    std::int64_t v;
    std::memcpy(&v, data, sizeof v);
    const std::string digits = std::to_string(v);
    const std::size_t count = digits.size() - (v < 0 ? 1 : 0);
    const std::int64_t expected = count >= 12 ? v / 1000 : v;
    FUZZ_CHECK(pushstats::date::UnixSeconds(v) == expected);
    fuzz::CheckDayLookup(v);
    fuzz::CheckDayLookup(expected);
    // Times near the window, where the day boundaries are.
    fuzz::CheckDayLookup(kBounds.from - 86400 + (v % (50 * 86400)));
  }
  // Non-text kinds other than numbers give the default.
  FUZZ_CHECK(pushstats::common::IntAllDef(pushstats::common::Value(size % 2 == 0), -7) == -7);
  return 0;
}
