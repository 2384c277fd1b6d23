#include "pushstats/common/common.h"

#include <cmath>
#include <limits>
#include <type_traits>

namespace pushstats::common {

namespace {
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
}  // namespace

std::int64_t ParseInt64Text(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return 0;
  // Accumulate toward the sign so that the minimum itself needs no special case.
  std::int64_t value = 0;
  bool saturated = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return 0;
    if (saturated) continue;
    const int digit = c - '0';
    if (negative) {
      if (value < (kMin + digit) / 10) {
        saturated = true;
        value = kMin;
        continue;
      }
      value = value * 10 - digit;
    } else {
      if (value > (kMax - digit) / 10) {
        saturated = true;
        value = kMax;
        continue;
      }
      value = value * 10 + digit;
    }
  }
  return value;
}

std::int64_t TruncateToInt64(double d) {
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
