#include "stats_job/core/evidence.h"

#include <cstdint>
#include <numeric>

#include <fmt/format.h>

#include "stats_job/core/collections.h"

namespace stats {

std::vector<std::string> EmptyInputs(std::string_view pushStore, std::string_view mainStore, const DayTable& table, const Window& window, const PassStats& push,
                                     const PassStats& users, std::size_t withPhone) {
  std::vector<std::string> lines;
  const std::string pushLog = fmt::format("{}.{} in the push store at {}", kPushDb, kPushLog, pushStore);
  const std::string userColl =
      fmt::format("{}.{} in the main store at {}", kMainDb, kUsers, mainStore);
  const std::int64_t evidence = std::accumulate(table.begin(), table.end(), std::int64_t{0},
                                                [](std::int64_t sum, const DayTable::Entry& entry) {
                                                  return sum + entry.result->TextUserPushes;
                                                });
  if (push.read - push.skipped == 0) {
    const CreateTimeBounds bounds = WindowBounds(window);
    lines.push_back(fmt::format("empty input: no record of {} has a create_time from {} to before {} ({} records "
                                "read, {} of them skipped)",
                                pushLog, bounds.from, bounds.to, push.read, push.skipped));
  } else if (evidence == 0) {
    lines.push_back(fmt::format("empty input: no record of {} in the window has a userid that is text: {} records "
                                "counted, all under the empty user id (see the reasons above)",
                                pushLog, push.read - push.skipped));
  }
  const Ledger& bindings = users.ledger;
  const std::int64_t absent = bindings.Held(Reason::kBindTimeAbsent);
  const std::int64_t unreadable = bindings.Held(Reason::kBindTimeUnreadable);
  if (withPhone == 0) {
    lines.push_back(fmt::format("empty input: no user of application {} in {} has a phone ({} users read)", kAppId,
                                userColl, users.read));
  } else if (bindings.counted() + bindings.Held(Reason::kBindTimeOutsideWindow) +
                 bindings.Held(Reason::kIdNotObjectId) == 0) {
    lines.push_back(fmt::format("empty input: {} users of application {} in {} have a phone, but none has a readable "
                                "l_bindphonetime ({} absent, {} not a number)",
                                absent + unreadable, kAppId, userColl, absent, unreadable));
  }
  return lines;
}

DaysWithoutEvidence WithoutEvidence(const DayTable& table, CalendarDate today) {
  DaysWithoutEvidence days;
  for (const auto& [day, record] : table) {
    if (record->TextUserPushes > 0) continue;
    (SysDays(day.date) < SysDays(today) ? days.over : days.notOver).push_back(day.key);
  }
  return days;
}

}  // namespace stats
