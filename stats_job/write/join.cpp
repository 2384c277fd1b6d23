#include "stats_job/write/join.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace stats {

void Join(DayTable& table, const PhoneBindings& hasPhone) {
  // Each binding on a day of the table looks for its user among that day's no-phone
  // users, kind by kind: one probe per binding and kind (there are fewer bindings than
  // no-phone entries).
  std::vector<std::pair<std::int32_t, Result*>> days;
  days.reserve(table.size());
  for (const auto& [day, record] : table) {
    days.emplace_back(day.number, record.get());
    for (KindTally& tally : record->kinds) tally.Phone = 0;
  }
  std::sort(days.begin(), days.end());
  const auto count = [&](std::int32_t day, const UserKey& user) {
    const auto it = std::lower_bound(days.begin(), days.end(), day,
                                     [](const auto& entry, std::int32_t d) { return entry.first < d; });
    if (it == days.end() || it->first != day) return;
    for (KindTally& tally : it->second->kinds) tally.Phone += tally.PushPerson.ContainsNoPhone(user);
  };
  hasPhone.ForEach([&](const PackedId& id, std::int32_t day) { count(day, UserKey::Of(id)); },
                   [&](std::string_view id, std::int32_t day) { count(day, UserKey{std::nullopt, id}); });
}

}  // namespace stats
