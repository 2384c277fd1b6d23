// Counts in words for log lines and pages: "1 day", "3 days". The one function is the
// logger's (pushstats/common/log.h), so that the log's own counts agree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pushstats/common/log.h"

namespace stats {

inline std::string Plural(std::int64_t n, std::string_view one, std::string_view many) {
  return pushstats::common::CountOf(n, one, many);
}

}  // namespace stats
