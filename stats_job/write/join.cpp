#include "stats_job/write/join.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace stats {

namespace {

// Bindings probed together in the join: their misses overlap.
constexpr std::size_t kJoinBatch = 32;

}  // namespace

void Join(DayTable& table, const PhoneBindings& hasPhone) {
  // Each binding on a day of the table looks for its user among that day's no-phone
  // users, kind by kind: one probe per binding and kind (there are fewer bindings than
  // no-phone entries), batched like the tally's so that their misses overlap.
  std::vector<std::pair<std::int32_t, Result*>> days;
  days.reserve(table.size());
  for (const auto& [day, record] : table) {
    days.emplace_back(day.number, record.get());
    for (KindTally& tally : record->kinds) tally.Phone = 0;
  }
  std::sort(days.begin(), days.end());
  const auto recordOf = [&](std::int32_t day) -> Result* {
    const auto it = std::lower_bound(days.begin(), days.end(), day,
                                     [](const auto& entry, std::int32_t d) { return entry.first < d; });
    return it != days.end() && it->first == day ? it->second : nullptr;
  };

  struct Probe {
    Result* day;
    std::uint64_t hash;
    PackedId id;
  };
  std::array<Probe, kJoinBatch> batch;
  std::size_t size = 0;
  const auto flush = [&] {
    for (std::size_t i = 0; i < size; ++i) {
      for (const KindTally& tally : batch[i].day->kinds) tally.PushPerson.Prefetch(batch[i].hash);
    }
    for (std::size_t i = 0; i < size; ++i) {
      for (KindTally& tally : batch[i].day->kinds) {
        tally.Phone += tally.PushPerson.ContainsNoPhone(batch[i].id, batch[i].hash);
      }
    }
    size = 0;
  };
  hasPhone.ForEach(
      [&](const PackedId& id, std::int32_t day) {
        Result* record = recordOf(day);
        if (!record) return;
        if (size == batch.size()) flush();
        batch[size++] = {record, MarkedIds::Hash(id), id};
      },
      [&](std::string_view id, std::int32_t day) {
        Result* record = recordOf(day);
        if (!record) return;
        for (KindTally& tally : record->kinds) {
          tally.Phone += tally.PushPerson.ContainsNoPhone(UserKey{std::nullopt, id});
        }
      });
  flush();
}

}  // namespace stats
