// The figures of one day and push kind, as data: one enumerator and one row each. The
// write-back, the dry run's lines, the summary, the report and its page all loop over
// kFigures, so that a figure added here reaches each of them, and one left without its row
// does not build.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "stats_job/core/day_table.h"
#include "stats_job/core/push_kind.h"

namespace stats {

enum class Figure : std::uint8_t {
  kPushes,        // push-log records of the kind on the day
  kNoPhoneUsers,  // users pushed without a phone
  kPhone,         // of those, the users who bound a phone that day
  kCount
};
inline constexpr std::size_t kFigureCount = static_cast<std::size_t>(Figure::kCount);

// The panel of the report page's chart that draws a figure's bars.
enum class Panel : std::uint8_t { kUpper, kLower, kCount };

struct FigureRow {
  // In the report's days: "push_count".
  std::string_view reportKey;
  // After the kind's prefix, the figure's name in the summary's head and, for a figure that
  // is written, the field of the statistics document: "_Phone" makes "Ztn_Phone".
  std::string_view suffix;
  bool written;
  Panel panel;
  // The figure of a day's tally of one kind.
  std::int64_t (*of)(const KindTally& tally);
  // On the report's page: in its legend, the head of its table, its colour (Okabe-Ito: told
  // apart with any colour vision, and in grey by lightness).
  std::string_view label, column, colour;
};

// One row per figure, in enumerator order.
inline constexpr std::array<FigureRow, kFigureCount> kFigures{{
    {"push_count", "_Push", false, Panel::kUpper, [](const KindTally& t) { return t.PushCount; }, "pushes", "pushes", "#0072b2"},
    {"no_phone_users", "_NoPhone", false, Panel::kUpper,
     [](const KindTally& t) { return static_cast<std::int64_t>(t.PushPerson.NoPhoneSize()); },
     "pushed without a phone", "no phone", "#e69f00"},
    {"phone", "_Phone", true, Panel::kLower, [](const KindTally& t) { return t.Phone; },
     "of them, bound a phone that day (written)", "phone written", "#cc79a7"},
}};

constexpr const FigureRow& RowOf(Figure figure) { return kFigures[static_cast<std::size_t>(figure)]; }

static_assert([] {
  bool written = false;
  for (const FigureRow& row : kFigures) {
    // (A row left out has no report key; its accessor cannot be compared in a constant
    // expression under UBSan.)
    if (row.reportKey.empty() || row.suffix.empty() || row.label.empty() ||
        row.column.empty() || row.colour.empty()) {
      return false;
    }
    written = written || row.written;
  }
  return written;
}(), "every figure needs a row in kFigures, and one of them is written");

// The figure's name for a kind: "Ztn_Phone", the field a written figure is stored in.
inline std::string FigureName(PushKind kind, const FigureRow& figure) {
  return std::string(NamesOf(kind).prefix) + std::string(figure.suffix);
}

// Every figure of a day's tally of each kind.
using DayFigures = std::array<std::array<std::int64_t, kFigureCount>, kPushKindCount>;
inline DayFigures FiguresOf(const Result& day) {
  DayFigures figures{};
  for (const PushKind kind : kPushKinds) {
    for (std::size_t f = 0; f < kFigureCount; ++f) figures[IndexOf(kind)][f] = kFigures[f].of(day[kind]);
  }
  return figures;
}

}  // namespace stats
