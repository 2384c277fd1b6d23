/*
 * Turns store values into comparable StoredValues, folds those of a day's several documents into
 * one, and sets the result against the figures to be written. StoredValueOf reads a single field,
 * Merge combines such values document by document, and ChangeOf and ChangeText work on the merged
 * array. Both walk it through ForEachWritten, so a change's class and its text cover the same
 * fields.
 */
#include "stats_job/core/stored_counts.h"

#include <fmt/format.h>

namespace stats {

namespace common = pushstats::common;

StoredValue StoredValueOf(const common::Value& value) {
  StoredValue out;
  if (value.absent()) return out;
  if (const auto* i = value.get<std::int32_t>()) return {StoredValue::Kind::kInteger, *i, {}};
  if (const auto* i = value.get<std::int64_t>()) return {StoredValue::Kind::kInteger, *i, {}};
  // A double 100 lands here too, so it never matches a count of 100 and its day reads as changed.
  out.kind = StoredValue::Kind::kOther;
  if (const auto* d = value.get<double>()) {
    out.text = fmt::format("double {}", *d);
  } else if (const auto* f = value.get<float>()) {
    out.text = fmt::format("float {}", *f);
  } else {
    out.text = std::string(common::KindName(value));
  }
  return out;
}

std::string StoredText(const StoredValue& value) {
  switch (value.kind) {
    case StoredValue::Kind::kAbsent: return "absent";
    case StoredValue::Kind::kInteger: return std::to_string(value.value);
    case StoredValue::Kind::kOther:
    case StoredValue::Kind::kMixed: return value.text;
  }
  return value.text;
}

void Merge(StoredValue& day, const StoredValue& next) {
  // Start day from the first document's value: folding 99 into a default StoredValue would give
  // "absent / 99".
  if (day == next) return;
  const std::string text = StoredText(next);
  // The separators around both texts make only whole values match: 9 is not found in "99 /
  // absent", so it is appended.
  if (day.kind == StoredValue::Kind::kMixed) {
    // Each value once, in the order the documents came.
    if (("/ " + day.text + " /").find("/ " + text + " /") == std::string::npos) day.text += " / " + text;
    return;
  }
  day = {StoredValue::Kind::kMixed, 0, StoredText(day) + " / " + text};
}

namespace {

// The kind and value the write-back sets: an integer.
bool Holds(const StoredValue& stored, std::int64_t count) {
  return stored.kind == StoredValue::Kind::kInteger && stored.value == count;
}

template <class Each>
void ForEachWritten(Each each) {
  for (const PushKind kind : kPushKinds) {
    for (std::size_t f = 0; f < kFigureCount; ++f) {
      if (kFigures[f].written) each(kind, f);
    }
  }
}

}  // namespace

DayChange ChangeOf(const DayStored& stored, const DayFigures& figures) {
  bool allAbsent = true, allSame = true;
  ForEachWritten([&](PushKind kind, std::size_t f) {
    const StoredValue& old = stored[IndexOf(kind)][f];
    allAbsent = allAbsent && old.kind == StoredValue::Kind::kAbsent;
    allSame = allSame && Holds(old, figures[IndexOf(kind)][f]);
  });
  // An absent field fails Holds, so one absent field among matching counts gives kChanged.
  return allAbsent ? DayChange::kFirst : allSame ? DayChange::kSame : DayChange::kChanged;
}

std::string ChangeText(const DayStored& stored, const DayFigures& figures) {
  std::string out;
  ForEachWritten([&](PushKind kind, std::size_t f) {
    out += fmt::format("{}{} {} -> {}", out.empty() ? "" : ", ", FigureName(kind, kFigures[f]),
                       StoredText(stored[IndexOf(kind)][f]), figures[IndexOf(kind)][f]);
  });
  return out;
}

}  // namespace stats
