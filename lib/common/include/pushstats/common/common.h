// Loose conversions: any value to a 64-bit integer or to text, never failing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pushstats/common/value.h"

namespace pushstats::common {

// Integers give their value; doubles and floats are truncated toward zero (NaN gives 0,
// and a whole part beyond the 64-bit range gives the nearest end of that range); text is
// read by ParseInt64Text; every other kind gives defaultNum.
std::int64_t IntAllDef(const Value& num, std::int64_t defaultNum);
std::int64_t IntAll(const Value& num);
std::int64_t Int64All(const Value& num);

// Text gives itself; every other kind, numbers included, gives the empty text.
std::string ObjToString(const Value& old);

// Integer text: an optional "+" or "-" and one or more decimal digits, nothing else (no
// blanks, no point, no digit separators).
bool IsIntegerText(std::string_view text);

// The value of integer text (IsIntegerText), saturated at the 64-bit range. Any other text
// gives 0.
std::int64_t ParseInt64Text(std::string_view text);

// The double truncated toward zero and saturated at the 64-bit range; NaN gives 0.
std::int64_t TruncateToInt64(double d);

}  // namespace pushstats::common
