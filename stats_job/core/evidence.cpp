#include "stats_job/core/evidence.h"

#include <cstdint>
#include <numeric>

#include <fmt/format.h>

#include "stats_job/core/collections.h"
#include "stats_job/core/plural.h"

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
    lines.push_back(fmt::format("empty input: no record of {} has a create_time in the window, {} at UTC+8 "
                                "(from {} to before {}): {} read, {} of them skipped",
                                pushLog, WindowText(window), bounds.from, bounds.to,
                                Plural(push.read, "record", "records"), push.skipped));
  } else if (evidence == 0) {
    lines.push_back(fmt::format("empty input: no record of {} in the window has a userid that is text: {} "
                                "counted, all under the empty user id (see the reasons above)",
                                pushLog, Plural(push.read - push.skipped, "record", "records")));
  }
  const Ledger& bindings = users.ledger;
  const std::int64_t absent = bindings.Held(Reason::kBindTimeAbsent);
  const std::int64_t unreadable = bindings.Held(Reason::kBindTimeUnreadable);
  if (withPhone == 0) {
    lines.push_back(fmt::format("empty input: no user of application {} in {} has a phone ({} read)", kAppId,
                                userColl, Plural(users.read, "user", "users")));
  } else if (bindings.counted() + bindings.Held(Reason::kBindTimeOutsideWindow) +
                 bindings.Held(Reason::kIdNotObjectId) == 0) {
    lines.push_back(fmt::format("empty input: {} of application {} in {} {} a phone, but none has a readable "
                                "l_bindphonetime ({} absent, {} not a number)",
                                Plural(absent + unreadable, "user", "users"), kAppId, userColl,
                                absent + unreadable == 1 ? "has" : "have", absent, unreadable));
  }
  return lines;
}

}  // namespace stats
