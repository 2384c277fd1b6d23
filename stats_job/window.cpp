/*
 * Turns a range of calendar dates into the local days a run counts, and reports which time zone
 * setting they rest on. WindowDays checks the span, then gives each day its midnight, its text key
 * and the key's number. Midnights and offsets follow the process's current zone, so a zone change
 * after the window is built would leave them out of step. ZoneOriginOf only inspects the setting
 * and its file; it changes no zone.
 */
#include "stats_job/window.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "pushstats/date/date.h"

namespace stats {

// Reads the digits as one number: "2024-03-05" gives 20240305, so numbers sort as their dates do.
// Only the shape is checked, so "2024-13-99" passes as 20241399; any other shape gives 0.
std::int32_t DayNumber(std::string_view key) {
  if (key.size() != 10 || key[4] != '-' || key[7] != '-') return 0;
  std::int32_t n = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (key[i] < '0' || key[i] > '9') return 0;
    n = n * 10 + (key[i] - '0');
  }
  return n;
}

std::time_t LocalMidnight(CalendarDate date) {
  std::tm tm{};
  tm.tm_year = date.year - 1900;
  tm.tm_mon = date.month - 1;
  tm.tm_mday = date.day;
  // Lets mktime decide whether daylight saving applies on that date; a fixed value could put
  // midnight an hour off for part of the year.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Seconds east of UTC at that instant, 28800 for UTC+8; with daylight saving, two days of a window
// can differ.
long LocalUtcOffset(std::time_t instant) {
  std::tm local{};
  localtime_r(&instant, &local);
  return local.tm_gmtoff;
}

Status WindowDays(CalendarDate first, CalendarDate last, int maxDays, std::vector<Day>& out) {
  // Both ends count: 1 to 3 March is 3 days, one date alone is 1, and a last day just before the
  // first gives 0 and is refused.
  const std::int64_t span = DaysFromCivil(last) - DaysFromCivil(first) + 1;
  if (span < 1) {
    return Status::Error(fmt::format("the window ends ({}-{:02}-{:02}) before it starts ({}-{:02}-{:02})",
                                     last.year, last.month, last.day, first.year, first.month, first.day));
  }
  if (span > maxDays) {
    return Status::Error(fmt::format("the window holds {} days, more than the {} a run may count", span, maxDays));
  }
  // Reached only after both checks, so a refused window leaves out as it was.
  out.clear();
  out.reserve(static_cast<std::size_t>(span));
  // Stepping the day of the month, not adding 86400 seconds, stays on midnight across days of 23
  // or 25 hours. From 30 January, i = 3 asks for day 33, which becomes 2 February.
  for (std::int64_t i = 0; i < span; ++i) {
    // Day i after first, normalised by mktime into its month and year.
    const std::time_t midnight = LocalMidnight({first.year, first.month, first.day + static_cast<int>(i)});
    Day day;
    day.key = pushstats::date::FormatDate(midnight, pushstats::date::kDayLayout);
    day.number = DayNumber(day.key);
    day.midnight = midnight;
    out.push_back(std::move(day));
  }
  return Status::Ok();
}

// The sign is set apart first: -12600 gives "-03:30". Seconds show only when there are some: 29143
// gives "+08:05:43".
std::string OffsetText(long offset) {
  const long magnitude = offset < 0 ? -offset : offset;
  std::string text = fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
  if (magnitude % 60 != 0) text += fmt::format(":{:02}", magnitude % 60);
  return text;
}

namespace {

// Why path is no zone file the C library can load, or empty when it is one.
std::string ZoneFileProblem(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fmt::format("{}: {}", path, std::strerror(errno));
  char magic[4] = {};
  // A file shorter than four bytes fails the read and is refused like one with other contents.
  if (!in.read(magic, sizeof magic) || std::string_view(magic, sizeof magic) != "TZif") {
    return fmt::format("{}: not a zone file", path);
  }
  return {};
}

// A zone rule of the C library's own: a name of three letters or more (or one in <>), then
// the offset ("CST-8", "<+08>-8").
bool IsZoneRule(std::string_view tz) {
  static const std::regex rule("^(<[^>]+>|[A-Za-z]{3,})[+-]?[0-9].*");
  return std::regex_match(tz.begin(), tz.end(), rule);
}

}  // namespace

ZoneOrigin ZoneOriginOf(const char* tz, const char* tzdir) {
  ZoneOrigin origin;
  if (!tz) {
    origin.setting = "TZ not set: the system's zone, /etc/localtime";
    origin.notLoaded = ZoneFileProblem("/etc/localtime");
    return origin;
  }
  const std::string_view value = tz;
  if (value.empty()) {
    origin.setting = "TZ empty: UTC";
    return origin;
  }
  origin.setting = fmt::format("TZ={}", value);
  const std::string_view name = value.front() == ':' ? value.substr(1) : value;
  // "Asia/Tokyo" is sought under tzdir, or the system's directory when that is null or empty; an
  // absolute path is used as it stands.
  const std::string path =
      name.starts_with('/') ? std::string(name)
                            : fmt::format("{}/{}", tzdir && *tzdir ? tzdir : "/usr/share/zoneinfo", name);
  origin.notLoaded = ZoneFileProblem(path);
  // A rule such as "CST-8" needs no file, so the failed lookup is forgotten. After a leading colon
  // the value is not tried as a rule, and the problem stands.
  if (!origin.notLoaded.empty() && value.front() != ':' && IsZoneRule(value)) origin.notLoaded.clear();
  return origin;
}

}  // namespace stats
