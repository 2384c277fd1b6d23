// What a day's statistics documents hold in the written fields before the run sets them,
// and what setting them changes: written for the first time (every field absent), rewritten
// with the same counts, or changed (each field's old and new value). The checks read the
// fields with the documents; the model records the change of each day written or planned,
// and every rendering names it from there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pushstats/common/value.h"
#include "stats_job/core/daily_figures.h"
#include "stats_job/core/push_kind.h"

namespace stats {

// One written field of a day's documents as the checks found it.
struct StoredValue {
  enum class Kind : std::uint8_t {
    kAbsent,   // no document of the day has the field
    kInteger,  // a 32- or 64-bit integer: value
    kOther,    // another kind (a double, a text, null, ...): text names it, never taken for a count
    kMixed,    // the day's documents hold different values: text lists them
  };
  Kind kind = Kind::kAbsent;
  std::int64_t value = 0;
  std::string text;

  friend bool operator==(const StoredValue&, const StoredValue&) = default;
};

// A field's value as a store document holds it. A double or a float is named with its value
// ("double 100"), any other kind by its name alone ("text"): the store's text goes into no
// log line.
StoredValue StoredValueOf(const pushstats::common::Value& value);

// Folds the value of the day's next document into what the documents before it hold.
void Merge(StoredValue& day, const StoredValue& next);

// "99", "absent", "double 100.5", "99 / absent".
std::string StoredText(const StoredValue& value);

// Every written figure of a day by kind, in the shape of DayFigures (the figures that are not
// written stay absent).
using DayStored = std::array<std::array<StoredValue, kFigureCount>, kPushKindCount>;

enum class DayChange : std::uint8_t {
  kFirst,    // every written field was absent in every document of the day
  kSame,     // every written field held, as an integer, the count written
  kChanged,  // any other: a count that differs, a field absent beside others, another kind
  kCount
};

struct DayChangeRow {
  std::string_view name;   // in the report and the metrics' change label: "first"
  std::string_view title;  // on the page: "written for the first time"
  std::string_view days;   // heads the log's list of such days
};

inline constexpr std::array<DayChangeRow, static_cast<std::size_t>(DayChange::kCount)> kDayChanges{{
    {"first", "written for the first time", "days written for the first time"},
    {"same", "rewritten with the same counts", "days rewritten with the same counts"},
    {"changed", "counts changed", "days whose counts changed"},
}};

constexpr const DayChangeRow& RowOf(DayChange change) { return kDayChanges[static_cast<std::size_t>(change)]; }

static_assert([] {
  for (const DayChangeRow& row : kDayChanges) {
    if (row.name.empty() || row.title.empty() || row.days.empty()) return false;
  }
  return true;
}(), "every day change needs a row in kDayChanges");

// What writing figures over stored makes of the day.
DayChange ChangeOf(const DayStored& stored, const DayFigures& figures);

// Each written field, old and new: "Ztn_Phone 99 -> 100, Ztt_Phone 144 -> 145".
std::string ChangeText(const DayStored& stored, const DayFigures& figures);

}  // namespace stats
