// The push kinds the job tells apart, as data: one enumerator, one classifier, one row of
// names each. Everything that reports or writes per kind loops over kPushKinds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace stats {

enum class PushKind : std::uint8_t {
  kZtn,  // newest-bid pushes
  kZtt,  // every other push
  kCount
};

inline constexpr std::size_t kPushKindCount = static_cast<std::size_t>(PushKind::kCount);

constexpr std::size_t IndexOf(PushKind kind) { return static_cast<std::size_t>(kind); }

inline constexpr std::array<PushKind, kPushKindCount> kPushKinds = [] {
  std::array<PushKind, kPushKindCount> kinds{};
  for (std::size_t i = 0; i < kPushKindCount; ++i) kinds[i] = static_cast<PushKind>(i);
  return kinds;
}();

// The kind of a push-log record from its isnewestbid, read as a loose integer.
constexpr PushKind ClassifyPush(std::int64_t isnewestbid) {
  return isnewestbid == 1 ? PushKind::kZtn : PushKind::kZtt;
}

struct PushKindNames {
  std::string_view prefix;   // of the statistics fields: "Ztn" (daily_figures.h)
  std::string_view meaning;  // for --help
};

// One row per kind, in enumerator order.
inline constexpr std::array<PushKindNames, kPushKindCount> kPushKindNames{{
    {"Ztn", "newest-bid pushes (isnewestbid converts to 1)"},
    {"Ztt", "every other push"},
}};

constexpr const PushKindNames& NamesOf(PushKind kind) { return kPushKindNames[IndexOf(kind)]; }

// A kind added without its names row leaves an empty row behind: refuse to build.
static_assert([] {
  for (const PushKindNames& names : kPushKindNames) {
    if (names.prefix.empty() || names.meaning.empty()) return false;
  }
  return true;
}(), "every push kind needs a row in kPushKindNames");

}  // namespace stats
