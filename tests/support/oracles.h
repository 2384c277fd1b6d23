// Slow, plain forms of what the job does fast, that the tests and benchmarks check the job
// against: a push record into its day's tally at once, a set of user ids as two hash sets,
// and the users of a day bound that day counted from the other side of the join.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <boost/unordered/unordered_flat_set.hpp>

#include "pushstats/date/date.h"
#include "stats_job/core/day_table.h"
#include "stats_job/reads/records.h"
#include "stats_job/reads/tally.h"
#include "stats_job/core/user_ids.h"

namespace testing_support {

// One push-log record into its day's tally, at once.
inline stats::RecordOutcome TallyPushRecord(const bson_t& record, const stats::DayIndex& days) {
  using F = stats::PushRecord;
  stats::PushFields fields;
  if (!stats::ReadPushFields(record, fields)) return stats::RecordOutcome::kCorrupt;
  stats::Result* day = days.Find(pushstats::date::UnixSeconds(fields.number[F::kTime]));
  if (!day) return stats::RecordOutcome::kOutsideTable;
  stats::KindTally& tally = (*day)[stats::ClassifyPush(fields.number[F::kIsnewestbid])];
  ++tally.PushCount;
  tally.PushPerson.Add(stats::UserKey::Of(fields.text[F::kUserid]), fields.number[F::kHasphone] == 0);
  return stats::RecordOutcome::kCounted;
}

// User ids in two hash sets: packed ones by their bytes, the others as text.
class UserIdSet {
 public:
  // True when the id was not in the set yet.
  bool Insert(const stats::UserKey& id) {
    if (id.packed) return packed_.insert(*id.packed).second;
    if (text_.contains(id.text)) return false;
    return text_.emplace(id.text).second;
  }
  bool Insert(std::string_view id) { return Insert(stats::UserKey::Of(id)); }
  bool Contains(std::string_view id) const {
    if (const auto packed = stats::PackHexId(id)) return packed_.contains(*packed);
    return text_.contains(id);
  }
  std::size_t Size() const { return packed_.size() + text_.size(); }
  bool Empty() const { return Size() == 0; }
  // Bytes held by the sets' tables: slots plus one metadata byte each, and long texts.
  std::size_t MemoryBytes() const {
    std::size_t bytes = packed_.bucket_count() * (sizeof(stats::PackedId) + 1) +
                        text_.bucket_count() * (sizeof(std::string) + 1);
    for (const std::string& s : text_) {
      if (s.capacity() > 15) bytes += s.capacity() + 1;
    }
    return bytes;
  }

 private:
  boost::unordered_flat_set<stats::PackedId, stats::PackedIdHash> packed_;
  boost::unordered_flat_set<std::string, stats::TextHash, std::equal_to<>> text_;
};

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
