// The day table: one tally record per local day of the window, keyed by the day.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "stats_job/core/push_kind.h"
#include "stats_job/core/status.h"
#include "stats_job/core/user_ids.h"
#include "stats_job/core/window.h"

namespace stats {

// What one day holds for one push kind. The kind's no-phone users are the users of
// PushPerson marked as pushed without a phone.
struct KindTally {
  std::int64_t PushCount = 0;
  PushedUsers PushPerson;
  PushedUsers OpenPerson;  // created empty and left empty by this job
  std::int64_t Phone = 0;
};

// The tally of one day.
struct Result {
  // Kind Dy is part of the service's daily tally (the statistics documents carry Dy_ fields
  // of their own, which this job leaves alone) but not of this job's input: the push log
  // holds no Dy push. The fields are made empty and stay so on purpose; they keep the record
  // the whole daily tally and are never written.
  std::int64_t Dy_PushCount = 0;
  std::int64_t Dy_OpenCount = 0;
  PushedUsers Dy_OpenPerson;
  std::array<KindTally, kPushKindCount> kinds;
  // Push records of the day counted under a userid that is text and not empty: the
  // evidence that the day's counts come from the push log, and not from its absence.
  std::int64_t TextUserPushes = 0;

  KindTally& operator[](PushKind kind) { return kinds[IndexOf(kind)]; }
  const KindTally& operator[](PushKind kind) const { return kinds[IndexOf(kind)]; }
};

// Day to record, in ascending day order. Records never move once made, so pointers to
// them stay valid for the table's life.
class DayTable {
 public:
  struct Entry {
    Day day;
    std::unique_ptr<Result> result;
  };

  // Fills an empty table with a fresh record for every local day of the window. An error
  // (and the table left empty) for a window that fails CheckWindow.
  Status Build(const Window& window, int maxDays = kMaxWindowDays);

  // The record of a day key, or null.
  Result* Find(std::string_view key) const;
  // The record of a day key that the table must hold.
  Result& at(std::string_view key) const;
  bool contains(std::string_view key) const { return Find(key) != nullptr; }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  const Entry& front() const { return entries_.front(); }
  const Entry& back() const { return entries_.back(); }

 private:
  std::vector<Entry> entries_;
};

// "map[2025-02-17:0x... 2025-02-18:0x... ...]": every key in order with its record's address.
std::string TableLine(const DayTable& table);

// The first day of the table on which the local zone is not UTC+offset at some instant,
// with the offset found there; nothing when the zone is UTC+offset throughout.
std::optional<ZoneMismatch> FirstDayOffOffset(const DayTable& table, long offset);

// Finds the record of a Unix time's local day (LocalDay). When the local offset stays the
// same across the table's days (Asia/Shanghai, say), every day is 86,400 seconds from its
// local midnight and the day is one division away; otherwise (a clock change in the window)
// each time goes through LocalDay. The table must outlive the index.
class DayIndex {
 public:
  explicit DayIndex(const DayTable& table);

  // The record of the local day of a Unix time in seconds, or null when that day has none.
  Result* Find(std::int64_t unixSeconds) const {
    const std::int64_t position = PositionOf(unixSeconds);
    return position < 0 ? nullptr : records_[static_cast<std::size_t>(position)];
  }
  // The position in the table (0 for its first day) of the local day of a Unix time in
  // seconds, or -1 when that day has no record.
  std::int64_t PositionOf(std::int64_t unixSeconds) const {
    if (uniform_) return Slot(unixSeconds);
    const auto day = LocalDay(unixSeconds);
    return day ? PositionOfDay(*day) : -1;
  }
  // The position of a record of the table, or -1 for any other.
  std::int64_t PositionOf(const Result& record) const;
  // The record at a position, 0 <= position < size().
  Result& At(std::size_t position) const { return *records_[position]; }
  std::size_t size() const { return records_.size(); }
  // The day number (20250305) of the local day of a Unix time in seconds, any day.
  std::int32_t DayNumberOf(std::int64_t unixSeconds) const;
  // Whether a day number is a day of the table (its days are consecutive).
  bool HoldsDayNumber(std::int32_t number) const { return number >= firstNumber_ && number <= lastNumber_; }

 private:
  // Position of the day within the table, or -1 outside it; only while uniform.
  std::int64_t Slot(std::int64_t unixSeconds) const {
    if (!uniform_ || unixSeconds < firstMidnight_) return -1;
    const std::int64_t slot = (unixSeconds - firstMidnight_) / kSecondsPerDay;
    return slot < static_cast<std::int64_t>(records_.size()) ? slot : -1;
  }
  // Position of a day within the table (its days are consecutive), or -1 outside it.
  std::int64_t PositionOfDay(std::chrono::sys_days day) const {
    const std::int64_t position = (day - firstDay_).count();
    return position >= 0 && position < static_cast<std::int64_t>(records_.size()) ? position : -1;
  }

  bool uniform_ = false;
  // While uniform, the first day's midnight. The records in day order, side by side so
  // that a lookup reads one or two cache lines and not the table's entries.
  std::int64_t firstMidnight_ = 0;
  std::chrono::sys_days firstDay_{};
  std::int32_t firstNumber_ = 0, lastNumber_ = -1;
  std::vector<Result*> records_;
  boost::unordered_flat_map<const Result*, std::size_t> positions_;
};

}  // namespace stats
