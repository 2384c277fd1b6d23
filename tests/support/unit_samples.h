// Values the job's unit tests share: an instant of the window, a user, and the "now" their
// command lines are read at.
#pragma once

#include <cstdint>
#include <ctime>

namespace stats {

inline constexpr std::int64_t kMarch5 = 1741176000;  // 2025-03-05 20:00 at UTC+8
inline constexpr const char* kUser = "5f1e2d3c4b5a69788796a5b4";
inline constexpr std::time_t kNow = 1741226400;  // 2025-03-06 10:00 at UTC+8

}  // namespace stats
