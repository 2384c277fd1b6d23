// What the tests and benchmarks check the job against or feed it through: a push record
// into its day's tally on its own, and the users of a day bound that day counted from the
// other side of the join.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "stats_job/core/day_table.h"
#include "stats_job/core/user_ids.h"
#include "stats_job/reads/tally.h"

namespace testing_support {

// One push-log record into its day's tally, as the push-log pass adds it.
inline stats::RecordOutcome TallyPushRecord(const bson_t& record, const stats::DayIndex& days) {
  return stats::PushTally(days).AddRecord(record);
}

// The users pushed without a phone whose binding day is day, looked up one by one.
inline std::int64_t CountBoundOn(const stats::PhoneBindings& bindings, const stats::PushedUsers& users,
                                 std::int32_t day) {
  std::map<std::string, std::int32_t> boundOn;
  const auto key = [](const stats::PackedId& id) { return std::string(id.bytes.begin(), id.bytes.end()); };
  bindings.ForEach([&](const stats::PackedId& id, std::int32_t d) { boundOn[key(id)] = d; },
                   [&](std::string_view id, std::int32_t d) { boundOn["text:" + std::string(id)] = d; });
  std::int64_t count = 0;
  const auto bound = [&](const std::string& id) {
    const auto it = boundOn.find(id);
    return it != boundOn.end() && it->second == day;
  };
  users.ForEach([&](const stats::PackedId& id, bool noPhone) { count += noPhone && bound(key(id)); },
                [&](std::string_view id, bool noPhone) { count += noPhone && bound("text:" + std::string(id)); });
  return count;
}

}  // namespace testing_support
