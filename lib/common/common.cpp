/*
 * Turns loosely typed values into 64-bit integers or text without reporting errors. IntAllDef
 * chooses by the kind the variant holds: integers pass through, floating point goes to
 * TruncateToInt64 and strings to ParseInt64Text. IntAll and Int64All both fix the default at 0.
 * Malformed text and NaN give 0 even when the caller passed another default.
 */
#include "pushstats/common/common.h"

#include <cmath>
#include <limits>
#include <type_traits>

namespace pushstats::common {

namespace {
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
}  // namespace

bool IsIntegerText(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::int64_t ParseInt64Text(std::string_view text) {
  // Checking the whole text first lets the loop return early on overflow: a letter after 30 digits
  // still gives 0, not a limit.
  if (!IsIntegerText(text)) return 0;
  const bool negative = text.front() == '-';
  if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
  // Accumulate toward the sign so that the minimum itself needs no special case.
  std::int64_t value = 0;
  for (const char c : text) {
    const int digit = c - '0';
    if (negative) {
      // Tested before multiplying, because signed overflow is undefined. From -922337203685477580,
      // digit 8 passes and gives exactly kMin; digit 9 raises the bound to -922337203685477579 and
      // saturates.
      if (value < (kMin + digit) / 10) return kMin;
      value = value * 10 - digit;
    } else {
      if (value > (kMax - digit) / 10) return kMax;
      value = value * 10 + digit;
    }
  }
  return value;
}

std::int64_t TruncateToInt64(double d) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; everything at or above it saturates.
  if (d >= 9223372036854775808.0) return kMax;
  if (d <= -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(d);  // truncates toward zero
}

std::int64_t IntAllDef(const Value& num, std::int64_t defaultNum) {
  return std::visit(
      [defaultNum](const auto& x) -> std::int64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> ||
                      std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
          return x;
        } else if constexpr (std::is_same_v<T, NativeInt>) {
          return x.value;
        } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
          return TruncateToInt64(static_cast<double>(x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return ParseInt64Text(x);
        } else {
          // A bool lands here too, so true gives defaultNum, not 1.
          return defaultNum;
        }
      },
      num.v);
}

std::int64_t IntAll(const Value& num) { return IntAllDef(num, 0); }

std::int64_t Int64All(const Value& num) { return IntAllDef(num, 0); }

std::string ObjToString(const Value& old) {
  const std::string* s = old.get<std::string>();
  return s ? *s : std::string();
}

}  // namespace pushstats::common
