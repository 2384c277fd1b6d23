/*
 * Turns the totals of the two reads into log lines about an input that gave the counts nothing to
 * work on. The push store is judged by the pass's record totals and the day table, the main store
 * by the user tallies alone. Each store adds at most one line, for the first condition that holds,
 * so the result has two lines at most and is empty when both inputs gave something.
 */
#include "stats_job/core/evidence.h"

#include <cstdint>
#include <numeric>

#include <fmt/format.h>

#include "stats_job/core/collections.h"
#include "stats_job/core/plural.h"

namespace stats {

std::vector<std::string> EmptyInputs(std::string_view pushStore, std::string_view mainStore, const DayTable& table,
                                     const Window& window, const PassStats& push, const UserEvidence& users) {
  std::vector<std::string> lines;
  const std::string pushLog = fmt::format("{}.{} in the push store at {}", kPushDb, kPushLog, pushStore);
  const std::string userColl =
      fmt::format("{}.{} in the main store at {}", kMainDb, kUsers, mainStore);
  // One push under a text userid on any day of the window keeps the second message away. The
  // 64-bit start value keeps the whole sum in 64 bits.
  const std::int64_t evidence = std::accumulate(table.begin(), table.end(), std::int64_t{0},
                                                [](std::int64_t sum, const DayTable::Entry& entry) {
                                                  return sum + entry.result->TextUserPushes;
                                                });
  // Holds both when nothing was read and when all of it was skipped: 7 read, 7 skipped.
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
  if (users.withPhone == 0) {
    lines.push_back(fmt::format("empty input: no user of application {} in {} has a phone", kAppId, userColl));
  } else if (users.readable == 0) {
    // With readable at 0, a user who is not absent has a value that is no number: 5 with a phone
    // and 2 absent print 3.
    lines.push_back(fmt::format("empty input: {} of application {} in {} {} a phone, but none has a readable "
                                "l_bindphonetime ({} absent, {} not a number)",
                                Plural(users.withPhone, "user", "users"), kAppId, userColl,
                                users.withPhone == 1 ? "has" : "have", users.absent, users.withPhone - users.absent));
  }
  return lines;
}

}  // namespace stats
