/*
 * Turns calendar dates into the day records of a counting window, and describes windows, UTC
 * offsets and the process's time zone as text. Text dates pass through DayNumber, which checks
 * their shape, and then ParseDate, which checks the calendar; DayRuns relies on the latter to join
 * neighbouring days. WindowDays validates with CheckWindow before it builds anything. Local times
 * come from the C library and so depend on the zone it has loaded, and ZoneOriginOf works out
 * where that zone comes from and why it may not have loaded.
 */
#include "stats_job/core/window.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "stats_job/core/utf8.h"

namespace stats {

// Packs the digits into one decimal number: "2024-03-07" gives 20240307. Only the shape is
// checked, so "2024-13-45" gives 20241345; 0 means the text has another shape or is all zeros.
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
  // Negative makes mktime work out from the zone's rules whether summer time applies on that date.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::optional<long> LocalUtcOffset(std::int64_t unixSeconds) {
  const auto instant = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  if (localtime_r(&instant, &local) == nullptr) return std::nullopt;
  return local.tm_gmtoff;
}

std::optional<std::chrono::sys_days> LocalDay(std::int64_t unixSeconds) {
  const auto instant = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  if (localtime_r(&instant, &local) == nullptr) return std::nullopt;
  // Widened before the addition, since tm_year near the top of int would overflow. The range check
  // then keeps out years that std::chrono::year cannot hold.
  const std::int64_t year = std::int64_t{local.tm_year} + 1900;
  if (year < static_cast<int>(std::chrono::year::min()) || year > static_cast<int>(std::chrono::year::max())) {
    return std::nullopt;
  }
  return SysDays({static_cast<int>(year), local.tm_mon + 1, local.tm_mday});
}

Status CheckWindow(const Window& window, int maxDays) {
  const std::int64_t span = window.Days();
  if (span < 1) {
    return Error(Code::kUsage, fmt::format("the window ends ({}) before it starts ({})", DateText(window.last),
                                     DateText(window.first)));
  }
  if (span > maxDays) {
    return Error(Code::kUsage, fmt::format("the window from {} to {} holds {} days, more than the {} a run may count",
                                     DateText(window.first), DateText(window.last), span, maxDays));
  }
  return Status::Ok();
}

Status WindowDays(const Window& window, int maxDays, std::vector<Day>& out) {
  // Checked first: a negative span cast to size_t would ask reserve for an enormous size. On
  // failure `out` keeps its old contents.
  if (Status s = CheckWindow(window, maxDays); !s.ok()) return s;
  const std::int64_t span = window.Days();
  out.clear();
  out.reserve(static_cast<std::size_t>(span));
  for (std::int64_t i = 0; i < span; ++i) {
    Day day;
    day.date = AddDays(window.first, i);
    // Worked out per date, not by adding 86400 seconds, because a day with a clock change lasts
    // longer or shorter.
    day.midnight = LocalMidnight(day.date);
    day.key = DateText(day.date);
    day.number = DayNumber(SysDays(day.date));
    out.push_back(std::move(day));
  }
  return Status::Ok();
}

std::string DateText(CalendarDate date) { return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day); }

std::string WindowText(const Window& window) {
  return fmt::format("{} to {} ({} day{})", DateText(window.first), DateText(window.last), window.Days(),
                     window.Days() == 1 ? "" : "s");
}

// Joins consecutive days in the order given, without sorting: 2024-02-28, 2024-02-29, 2024-03-01
// and 2024-03-05 become one run of 3 and a single day. A key that is no date, or a repeated one,
// breaks the run. `runForm` receives the first key, the last key and the count.
std::string DayRuns(const std::vector<std::string>& keys, std::string_view runForm) {
  std::vector<std::optional<CalendarDate>> dates;
  for (const std::string& key : keys) dates.push_back(ParseDate(key));
  const auto follows = [&](std::size_t i) {
    return dates[i] && dates[i - 1] && SysDays(*dates[i]) == SysDays(*dates[i - 1]) + std::chrono::days{1};
  };
  std::vector<std::string> runs;
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t j = i;
    while (j + 1 < keys.size() && follows(j + 1)) ++j;
    runs.push_back(j == i ? keys[i] : fmt::format(fmt::runtime(runForm), keys[i], keys[j], j - i + 1));
    i = j + 1;
  }
  return fmt::format("{}", fmt::join(runs, ", "));
}

std::optional<CalendarDate> ParseDate(std::string_view text) {
  const std::int32_t number = DayNumber(text);
  if (number == 0) return std::nullopt;
  // 20240307 splits into 2024, 3 and 7; ok() below then refuses dates such as 2023-02-29.
  const CalendarDate date{number / 10000, number / 100 % 100, number % 100};
  const std::chrono::year_month_day checked{std::chrono::year{date.year}, std::chrono::month(date.month),
                                            std::chrono::day(date.day)};
  if (date.year < 1970 || !checked.ok()) return std::nullopt;
  return date;
}

CalendarDate DateAtUtc8(std::time_t instant) { return DateOf(DayAt(instant, kFilterUtcOffset)); }

std::string OffsetText(long offset) {
  // The sign is taken off first, as division would otherwise leave it on hours and minutes alike:
  // -12600 gives "-03:30". Seconds appear only when there are some: 29143 gives "+08:05:43".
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
  // The setting goes into a log line: bytes that are not UTF-8 are not repeated.
  origin.setting = IsUtf8(value) ? fmt::format("TZ={}", value) : "TZ, which is not UTF-8 text";
  // A leading colon marks a file name in TZ and is no part of the path.
  const std::string_view name = value.front() == ':' ? value.substr(1) : value;
  const std::string path =
      name.starts_with('/') ? std::string(name)
                            : fmt::format("{}/{}", tzdir && *tzdir ? tzdir : "/usr/share/zoneinfo", name);
  origin.notLoaded = ZoneFileProblem(path);
  // A rule such as "CST-8" needs no file, so the failed lookup is no problem; after a colon the
  // value can only name a file.
  if (!origin.notLoaded.empty() && value.front() != ':' && IsZoneRule(value)) origin.notLoaded.clear();
  // The message repeats the path, which may carry raw bytes from TZ or `tzdir`.
  if (!IsUtf8(origin.notLoaded)) origin.notLoaded = "the zone file it names cannot be read";
  return origin;
}

}  // namespace stats
