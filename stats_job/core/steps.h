// The steps of a run, as the log and the report name them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace stats {

// The report names the step the run ended in (or is in). kStart covers everything before a
// store is contacted; a dry run ends in kWriteBack too.
enum class Step : std::uint8_t { kStart, kChecks, kPushLogRead, kUserRead, kWriteBack, kCount };

struct StepRow {
  std::string_view name;        // in the report: "push_log"
  std::string_view text;        // in a line: "stopped by SIGTERM during the push-log read"
  std::string_view leftUndone;  // what a stop in the step leaves undone, for its last words
};

inline constexpr std::array<StepRow, static_cast<std::size_t>(Step::kCount)> kSteps{{
    {"start", "the start", "nothing was read or written"},
    {"checks", "the checks", "nothing was read or written"},
    {"push_log", "the push-log read", "nothing was written"},
    {"users", "the user read", "nothing was written"},
    {"write_back", "the write-back", "nothing was written"},  // a dry run's; the write-back names its days
}};

constexpr const StepRow& RowOf(Step step) { return kSteps[static_cast<std::size_t>(step)]; }

static_assert([] {
  for (const StepRow& row : kSteps) {
    if (row.name.empty() || row.text.empty() || row.leftUndone.empty()) return false;
  }
  return true;
}(), "every step needs a row in kSteps");

}  // namespace stats
