// Where the run reads and writes: the databases, collections and the application of the
// job. The statistics collection is the run's own (--stats-collection); this is the one it
// writes when it names none.
#pragma once

#include <cstdint>
#include <string_view>

namespace stats {

inline constexpr std::string_view kPushDb = "push";
inline constexpr std::string_view kPushLog = "subrecommend_log";
inline constexpr std::string_view kDefaultStatistics = "temp_tongji_wxtpl_20250410";
inline constexpr std::string_view kMainDb = "kelp";
inline constexpr std::string_view kUsers = "user";
inline constexpr std::int64_t kAppId = 2;

}  // namespace stats
