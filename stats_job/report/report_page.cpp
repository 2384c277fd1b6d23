/*
 * Turns one or more JSON reports into a single HTML page. RenderReportPage parses each report into
 * a Run, sorts the runs by start, indexes their days, and merges them into one DayView per
 * calendar day; the tiles, charts, lists and tables are then all drawn from those views, while the
 * cards and the ledger read the runs directly. The views and the runs' indexes hold pointers into
 * the parsed reports, so the runs must stay in place until the page is finished. Each part appends
 * to the same string and escapes the report text it inserts, since a report may be old or edited
 * by hand.
 */
#include "stats_job/report/report_page.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "stats_job/core/atomic_file.h"
#include "stats_job/core/plural.h"
#include "stats_job/core/run_model.h"
#include "stats_job/core/daily_figures.h"
#include "stats_job/core/push_kind.h"
#include "stats_job/core/window.h"

namespace stats {

namespace {

// Marks a page as this job's, so that it may be replaced by the next one.
constexpr std::string_view kGeneratorTag = "<meta name=\"generator\" content=\"stats_job report page\">\n";

}  // namespace

// Parsing without exceptions gives a discarded value for bad text, and that is no object, so the
// answer is simply false. Only the presence of report_format is tested here; ReadRun is stricter
// and wants the integer 1.
bool IsReport(std::string_view text) {
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return json.is_object() && json.contains("report_format");
}

// Looks only at the first 4096 characters, which avoids a search through a whole large page.
// RenderReportPage therefore has to write the tag near the top of the head, ahead of the title and
// the style sheet, and exactly as it stands here, line break included.
bool IsReportPage(std::string_view text) {
  return text.substr(0, 4096).find(kGeneratorTag) != std::string_view::npos;
}

namespace {

// Ordered, so that what the page lists from a report (its options) keeps the report's order.
using Json = nlohmann::ordered_json;

// ---- Reading a report that may be old, partial or hand-edited: a field of the wrong kind
// reads as absent.

const Json& Field(const Json& object, std::string_view key) {
  // One shared null value stands for everything that is missing. Since Field returns a reference
  // to it, calls can be nested without checks: Field(Field(report, "exit"), "status") is null when
  // "exit" is absent, a number or a text. The result lives as long as the object passed in, so
  // that must not be a temporary.
  static const Json kAbsent;
  if (!object.is_object()) return kAbsent;
  const auto it = object.find(key);
  return it == object.end() ? kAbsent : *it;
}

std::optional<std::int64_t> IntOf(const Json& value) {
  // A number with a fraction part, such as 3.0, is not an integer to the parser and reads as
  // absent, as do null and a text of digits. Callers rely on the difference between none and 0.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// A missing field, null and an empty text all come out as the empty string, so callers test
// empty() for "not given".
std::string TextOf(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// ---- Text for people.

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersands it adds are not escaped again. Both kinds of quote
  // are replaced too, which lets the result stand inside an attribute as well as between tags.
  // Calling it twice on the same text would show "&lt;" to the reader.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// 6512 as "6,512".
std::string Grouped(std::int64_t n) {
  // The negation is done on the unsigned value, because the smallest int64 has no positive
  // counterpart and negating it as signed would overflow.
  const std::string digits = std::to_string(n < 0 ? -static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n));
  std::string out = n < 0 ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, this one included, are a multiple of
    // three. For 6512 that holds at i = 1, where 4 - 1 = 3; the test on i keeps a number such as
    // 512 from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string Percent(double fraction) { return fmt::format("{:.1f}%", fraction * 100); }

// "2025-04-10T02:00:01+08:00" as Unix seconds.
std::optional<std::int64_t> InstantOf(const std::string& iso) {
  int year, month, day, hour, minute, second, offsetHours, offsetMinutes;
  char sign;
  // All nine fields must be read and the length must be exactly 25, so a time without an offset,
  // or with anything after it, gives none. The sign is read as a character of its own and checked
  // afterwards, since %c accepts any character.
  if (iso.size() != 25 || std::sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d", &year, &month, &day, &hour,
                                      &minute, &second, &sign, &offsetHours, &offsetMinutes) != 9 ||
      (sign != '+' && sign != '-')) {
    return std::nullopt;
  }
  // The offset is subtracted because local time runs ahead of UTC by it.
  // "2025-04-10T02:00:01+08:00" is day 20188 plus 7201 seconds, minus 28800, which is 1744221601,
  // or 18:00:01 UTC on the day before.
  const std::int64_t offset = (sign == '-' ? -1 : 1) * (offsetHours * 3600 + offsetMinutes * 60);
  return DaysFromCivil({year, month, day}) * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
}

// A report's time as the log writes times: "2025/04/10 02:00:01 +08:00".
std::string TimeText(const std::string& iso) {
  // Text that is no time is returned as it came, so the result may hold anything the report held
  // and still has to be escaped before it goes into the page.
  if (!InstantOf(iso)) return iso;
  std::string out = iso.substr(0, 19) + " " + iso.substr(19);
  // Only the ten characters of the date are changed; a replacement over the whole text would also
  // turn the minus of an offset such as -05:00 into a slash.
  std::replace(out.begin(), out.begin() + 10, '-', '/');
  out[10] = ' ';
  return out;
}

std::string DurationText(std::int64_t seconds) {
  if (seconds < 60) return fmt::format("{} s", seconds);
  if (seconds < 3600) return fmt::format("{} min {} s", seconds / 60, seconds % 60);
  // From an hour on the seconds are dropped: 3725 seconds give "1 h 02 min", while 125 seconds
  // give "2 min 5 s".
  return fmt::format("{} h {:02} min", seconds / 3600, seconds % 3600 / 60);
}

// ---- What the page shows of a day.

// The daily figures are drawn from their table (daily_figures.h) by their report keys; the
// rate of phone bindings is derived from two of them.
constexpr std::size_t kPushes = static_cast<std::size_t>(Figure::kPushes);
constexpr std::size_t kNoPhone = static_cast<std::size_t>(Figure::kNoPhoneUsers);
constexpr std::size_t kPhone = static_cast<std::size_t>(Figure::kPhone);
constexpr std::string_view kRateLabel = "rate: bound / pushed without a phone";
constexpr std::string_view kRateColour = "#000000";

// A day that no report drawn covers.
constexpr DayStateRow kNotReported{"not_reported", "", "?", "in no report", "none of the reports drawn here covers it"};

struct DayOfRun {
  DayState state = DayState::kNotSent;
  bool partial = false;
  std::string cause;
  std::string change, changeText;  // what its write changed, as the report names it
};

// Partial days belong here because their documents were set too. DaysOf ranks such days highest,
// and PhoneWritten takes their phone counts as held.
bool Written(DayState state) { return state == DayState::kWritten || state == DayState::kPartial; }

// A parsed report with what the page needs from it. ReadRun fills everything except days and
// figures, which IndexDays adds later. The pointers in figures lead into report, so report must
// not be changed or copied elsewhere once they are set.
struct Run {
  Json report;
  std::optional<std::int64_t> started;
  // The time of the run's last word (its report's "updated", else its last change or
  // start), and whether a run without an ending has been silent for longer than a live run
  // ever is (kSilenceMeansGone).
  std::string lastWord;
  bool silent = false;
  std::optional<Window> window;
  bool dryRun = false;
  std::map<std::string, DayOfRun> days;
  std::map<std::string, const Json*> figures;  // the day's entry of "days"
};

// One calendar day of the page, merged from the runs that cover it. It owns its texts but borrows
// figures from a Run's report, so the vector of runs has to outlive the views.
struct DayView {
  std::string ymd;
  std::optional<DayState> state;  // none: in no report
  bool partial = false;
  bool dryRun = false;  // the run it is drawn from was a dry run
  std::string cause;
  std::string change, changeText;
  const Json* figures = nullptr;
  int runs = 0;  // the reports that cover it

  // The row that marks it: its state's, the partial mark of a day written today, or the
  // mark of a day in no report.
  const DayStateRow& Mark() const {
    // The result is a reference to a row of a table and not a copy: MarkedDays sorts days under
    // their marks by comparing addresses.
    if (!state) return kNotReported;
    // A report from before the partial state marks a day written in part by its flag.
    if (*state == DayState::kWritten && partial) return RowOf(DayState::kPartial);
    return RowOf(*state);
  }
  // Whether its phone count is what its documents hold (or, in a dry run, would hold).
  bool PhoneWritten() const {
    // A dry run writes nothing, so its planned days count as held; otherwise its charts would show
    // every binding as not written and its tiles would show no rate. In a real run a planned day
    // is still only counted.
    return (state && Written(*state)) || (dryRun && state == DayState::kPlanned);
  }
  std::optional<std::int64_t> Value(PushKind kind, std::size_t figure) const {
    // None means that the report gives no count, which the table shows as a dash and the chart as
    // a gap. A count of 0 is a value and is shown as one.
    if (!figures) return std::nullopt;
    return IntOf(Field(Field(*figures, NamesOf(kind).prefix), kFigures[figure].reportKey));
  }
  std::optional<double> Rate(PushKind kind) const {
    const auto phone = Value(kind, kPhone), noPhone = Value(kind, kNoPhone);
    // Without users there is nothing to divide by, so the day has no rate instead of a rate of 0.
    // With 30 bindings among 1200 users the rate is 0.025, which Percent shows as 2.5%.
    if (!phone || !noPhone || *noPhone <= 0) return std::nullopt;
    return static_cast<double>(*phone) / static_cast<double>(*noPhone);
  }
};

// Parses and checks one report, then draws out the fields that need only this report. An error
// carries the report's name, so that the faulty one can be found among several. Beyond the format
// number nothing is required: a missing field leaves its default in run.
Status ReadRun(const ReportText& text, std::time_t now, Run& run) {
  run.report = Json::parse(text.json, nullptr, /*allow_exceptions=*/false);
  if (run.report.is_discarded()) return Error(Code::kBadReport, fmt::format("{}: not JSON", text.name));
  if (!run.report.is_object() || !IntOf(Field(run.report, "report_format"))) {
    return Error(Code::kBadReport, fmt::format("{}: not a report of stats_job (no report_format)", text.name));
  }
  // The format is compared only after it is known to be an integer, which makes the dereference
  // valid. Any number but 1 is refused, because fields of another format might be drawn with a
  // wrong meaning.
  if (const std::int64_t format = *IntOf(Field(run.report, "report_format")); format != 1) {
    return Error(Code::kBadReport,
                 fmt::format("{}: report_format {}, which this page does not know (it draws 1)", text.name, format));
  }
  run.started = InstantOf(TextOf(Field(run.report, "started")));
  const Json& window = Field(run.report, "window");
  const auto first = ParseDate(TextOf(Field(window, "from"))), last = ParseDate(TextOf(Field(window, "to")));
  // The window is set only when both dates can be read and are in order, so later loops may count
  // from first to last. A run without one adds no days to the page but still gets its card and its
  // part of the ledger.
  if (first && last && DaysFromCivil(*first) <= DaysFromCivil(*last)) run.window = Window{*first, *last};
  // Comparing with true accepts only the JSON boolean; an absent option, null or the text "true"
  // leaves the run an ordinary one.
  run.dryRun = Field(Field(Field(run.report, "settings"), "options"), "dry-run") == true;
  // The first of the three that can be read as a time wins, from the most recent kind of sign to
  // the oldest. With none of them readable lastWord stays empty, and the run cannot be called
  // silent.
  for (const char* key : {"updated", "last_change", "started"}) {
    if (InstantOf(TextOf(Field(run.report, key)))) {
      run.lastWord = TextOf(Field(run.report, key));
      break;
    }
  }
  const std::optional<std::int64_t> lastWord = InstantOf(run.lastWord);
  // Three things must hold: no exit status, a readable last word, and a gap to now above the
  // limit. A run that has ended is never silent, however old its report is.
  run.silent = !IntOf(Field(Field(run.report, "exit"), "status")) && lastWord &&
               now - *lastWord > std::chrono::duration_cast<std::chrono::seconds>(kSilenceMeansGone).count();
  return Status::Ok();
}

// The position in kDayStates is taken as the enumerator, so the table has to follow the enum's
// order. An unknown name gives none, and IndexDays then leaves that entry out instead of guessing
// a state.
std::optional<DayState> StateNamed(std::string_view name) {
  for (std::size_t i = 0; i < kDayStateCount; ++i) {
    if (kDayStates[i].name == name) return static_cast<DayState>(i);
  }
  return std::nullopt;
}

// What the run says of each day; pointers into its report, which stays where it is from here.
// A report has every day's state in "day_states"; one written before it had that field
// gives its lists of days, each of which names one state.
void IndexDays(Run& run) {
  if (const Json& states = Field(run.report, "day_states"); states.is_array()) {
    for (const Json& day : states) {
      const std::optional<DayState> state = StateNamed(TextOf(Field(day, "state")));
      if (!Field(day, "ymd").is_string() || !state) continue;
      // Keyed by date, so a second entry for the same day replaces the first as a whole.
      run.days[Field(day, "ymd").get<std::string>()] = {*state, Field(day, "partial") == true,
                                                        TextOf(Field(day, "cause")), TextOf(Field(day, "change")),
                                                        TextOf(Field(day, "change_text"))};
    }
  } else {
    // The lists are read in this order and each one sets the state anew, so a day named in two of
    // them ends with the state of the later. Cause, change and the partial mark stay at their
    // defaults, since the lists hold dates only.
    static constexpr std::pair<std::string_view, DayState> kLists[] = {
        {"days_updated", DayState::kWritten},         {"days_without_document", DayState::kWithoutDocument},
        {"days_failed", DayState::kFailed},           {"days_not_sent", DayState::kNotSent},
        {"days_without_evidence", DayState::kWithoutEvidence}, {"days_not_over", DayState::kNotOver}};
    for (const auto& [list, state] : kLists) {
      for (const Json& day : Field(run.report, list)) {
        if (day.is_string()) run.days[day.get<std::string>()].state = state;
      }
    }
  }
  // A null value has no elements to iterate, so a report without "days" leaves figures empty. The
  // address taken is that of the element inside run.report, not of a copy.
  for (const Json& day : Field(run.report, "days")) {
    if (Field(day, "ymd").is_string()) run.figures[Field(day, "ymd").get<std::string>()] = &day;
  }
}

// From the first day of the runs' windows to the last; none when no run has a window.
std::optional<Window> SpanOf(const std::vector<Run>& runs) {
  std::optional<Window> span;
  for (const Run& run : runs) {
    if (!run.window) continue;
    if (!span) span = run.window;
    // The two ends grow independently, so gaps between windows are covered as well: windows of 1
    // to 3 April and 10 to 12 April give 1 to 12 April, and DaysOf leaves the days from 4 to 9
    // April without a state, which Mark shows as in no report.
    if (DaysFromCivil(run.window->first) < DaysFromCivil(span->first)) span->first = run.window->first;
    if (DaysFromCivil(run.window->last) > DaysFromCivil(span->last)) span->last = run.window->last;
  }
  return span;
}

// Every day from the first of the runs' windows to the last. A day that several runs
// cover is drawn from the latest that wrote it, else the latest that has its figures, else
// the latest: what its statistics documents hold, or the best that is known of it.
std::vector<DayView> DaysOf(const std::vector<Run>& runs, const std::optional<Window>& span) {
  std::vector<DayView> days;
  if (!span) return days;
  for (std::int64_t i = 0; i < span->Days(); ++i) {
    DayView& view = days.emplace_back();
    view.ymd = DateText(AddDays(span->first, i));
    const std::int64_t n = DaysFromCivil(span->first) + i;
    // Starts below the lowest rank, so the first run that covers the day is taken even when it
    // knows neither state nor figures.
    int best = -1;
    for (const Run& run : runs) {  // in the order they started
      if (!run.window || n < DaysFromCivil(run.window->first) || n > DaysFromCivil(run.window->last)) continue;
      // Counted before the ranking, so it includes runs whose data is then not used; the note
      // about days in several reports depends on this.
      ++view.runs;
      const auto state = run.days.find(view.ymd);
      const auto figures = run.figures.find(view.ymd);
      const bool written = state != run.days.end() && Written(state->second.state);
      // Rank 2 is a written or partial day, 1 a day with figures, 0 anything else. If run A wrote
      // a day, and later runs B and C only counted it, the ranks are 2, 1 and 1, and A stays.
      const int rank = written ? 2 : figures != run.figures.end() ? 1 : 0;
      // Only a lower rank is skipped. An equal one replaces what is there, and as the runs come in
      // starting order, the latest of equals wins.
      if (rank < best) continue;
      best = rank;
      // All fields are set again from the same run, including those it lacks. Keeping an older
      // run's cause or change beside a newer state would describe a day that no run reported.
      view.state = state != run.days.end() ? std::optional(state->second.state) : std::nullopt;
      view.partial = state != run.days.end() && state->second.partial;
      view.cause = state != run.days.end() ? state->second.cause : std::string();
      view.change = state != run.days.end() ? state->second.change : std::string();
      view.changeText = state != run.days.end() ? state->second.changeText : std::string();
      view.dryRun = run.dryRun;
      view.figures = figures != run.figures.end() ? figures->second : nullptr;
    }
  }
  return days;
}

// ---- The page's parts.

// A run still going: its report was written before it ended.
bool Running(const Run& run) { return !IntOf(Field(Field(run.report, "exit"), "status")); }

// Days that the summary and charts have figures for; none before a run's counts are final.
bool AnyFigures(const std::vector<DayView>& days) {
  return std::any_of(days.begin(), days.end(), [](const DayView& day) { return day.figures != nullptr; });
}

// Whether a run ended, and how it went, as a word for styles: running, silent (running,
// but no word from it for long: stopped or killed), ok, failed, refused (usage, settings,
// zone) or stopped.
std::string_view StatusClass(const Run& run) {
  const std::optional<std::int64_t> n = IntOf(Field(Field(run.report, "exit"), "status"));
  // The numbers are those the job exits with: 0, 1 and 2 have a class each, and anything else
  // counts as stopped. The names returned need matching "s-" rules in kStyle, from which the cards
  // and the banner take their colours.
  if (!n) return run.silent ? "silent" : "running";
  if (*n == 0) return "ok";
  if (*n == 1) return "failed";
  if (*n == 2) return "refused";
  return "stopped";
}

// An exit status for data-status: empty while the run goes on.
std::string StatusAttribute(const Json& status) {
  const std::optional<std::int64_t> n = IntOf(status);
  return n ? std::to_string(*n) : std::string();
}

std::string ExitText(const Run& run) {
  // The result is HTML with its report text already escaped. The banner, the card and the page
  // title insert it as it is, and must not escape it again.
  const Json& exit = Field(run.report, "exit");
  const std::optional<std::int64_t> status = IntOf(Field(exit, "status"));
  if (status) return fmt::format("Exit {}: {}", *status, Escape(TextOf(Field(exit, "ending"))));
  if (run.silent) {
    return fmt::format("No word from the run since {}: stopped or killed?", Escape(TimeText(run.lastWord)));
  }
  return "Running";
}

// "--from 2025-02-17 --dry-run": the options as the run had them.
std::string OptionsText(const Json& options) {
  std::string out;
  if (!options.is_object()) return out;
  for (const auto& [name, value] : options.items()) {
    // A flag appears only when true, and an option that was not given is null and fits neither
    // test. Each part begins with a space, and the first of these is cut off at the end, just
    // before the whole is escaped.
    if (value.is_boolean() && value.get<bool>()) out += fmt::format(" --{}", name);
    if (value.is_string()) out += fmt::format(" --{} {}", name, value.get<std::string>());
  }
  return Escape(out.empty() ? out : out.substr(1));
}

void RunCard(const Run& run, std::string& out) {
  const Json& report = run.report;
  const Json& exit = Field(report, "exit");
  const Json& settings = Field(report, "settings");
  const Json& statistics = Field(report, "statistics");
  // The lambda inserts its second argument unchanged, which lets a row hold markup such as the
  // code element around the options. Every caller therefore has to escape report text before
  // passing it.
  const auto row = [&out](std::string_view term, const std::string& html) {
    out += fmt::format("<dt>{}</dt><dd>{}</dd>\n", term, html);
  };
  const auto storeText = [](const Json& store) { return store.is_string() ? Escape(store.get<std::string>())
                                                                          : std::string("not set up"); };
  out += fmt::format("<section class=\"run s-{}\" data-status=\"{}\" data-ending=\"{}\">\n<dl>\n",
                     StatusClass(run), StatusAttribute(Field(exit, "status")), Escape(TextOf(Field(exit, "ending"))));
  std::string windowText = run.window ? WindowText(*run.window) : "none: the command line was refused";
  if (const std::string today = TextOf(Field(Field(report, "window"), "today")); !today.empty()) {
    windowText += fmt::format("; today {}{}", today,
                              Field(Field(report, "window"), "reaches_past_today") == true ? ", which it reaches past"
                                                                                           : "");
  }
  row("window", Escape(windowText));
  row("statistics", statistics.is_object() ? Escape(fmt::format("{}.{}", TextOf(Field(statistics, "database")),
                                                                TextOf(Field(statistics, "collection"))))
                                           : "–");
  row("push store", storeText(Field(settings, "push_store")));
  row("main store", storeText(Field(settings, "main_store")));
  const std::string started = TextOf(Field(report, "started")), ended = TextOf(Field(report, "ended"));
  row("started", Escape(TimeText(started)));
  row("ended", ended.empty() ? "not yet" : Escape(TimeText(ended)));
  // Shown only for a run without an end time: it tells how fresh the report is, which an ended run
  // shows by its end.
  if (ended.empty() && !run.lastWord.empty()) row("last word", Escape(TimeText(run.lastWord)));
  const auto from = InstantOf(started), to = InstantOf(ended);
  // Both times are compared as Unix seconds, so a change of the local offset during the run does
  // not distort the duration. If either is missing or unreadable, a dash is shown.
  row("duration", from && to ? DurationText(*to - *from) : "–");
  std::string exitHtml = ExitText(run);
  if (const std::string step = TextOf(Field(exit, "step")); !step.empty()) exitHtml += Escape(", in step " + step);
  if (const std::string signal = TextOf(Field(exit, "signal")); !signal.empty()) exitHtml += Escape(", " + signal);
  if (Field(Field(settings, "options"), "dry-run") == true) exitHtml += "; a dry run: nothing was written";
  row("exit", exitHtml);
  row("why", Escape(TextOf(Field(exit, "reason"))));
  const std::string options = OptionsText(Field(settings, "options"));
  row("options", options.empty() ? "–" : "<code>" + options + "</code>");
  row("version", Escape(TextOf(Field(report, "version"))));
  out += "</dl>\n</section>\n";
}

// The banner under the title: one run's exit, or how the runs ended, by exit status.
void ExitBanner(const std::vector<Run>& runs, std::string& out) {
  std::string text;
  if (runs.size() == 1) {
    text = ExitText(runs[0]);
    const Json& reason = Field(Field(runs[0].report, "exit"), "reason");
    if (!TextOf(reason).empty()) text += " · " + Escape(TextOf(reason));
  } else {
    // Grouping by the finished text merges runs that ended alike, and the map lists the groups in
    // the order of their texts. Silent runs share a group only when their last word is the same
    // time.
    std::map<std::string, int> endings;
    for (const Run& run : runs) ++endings[ExitText(run)];
    text = fmt::format("{} runs:", runs.size());
    for (const auto& [ending, count] : endings) text += fmt::format(" {} × {};", count, ending);
    // Takes off the semicolon after the last group; there is at least one, since RenderReportPage
    // refuses an empty list of reports.
    text.pop_back();
  }
  // The worst of the runs: one still running, else one silent, else the highest status.
  const Run* worst = &runs.front();
  // The values 1000 and 2000 lie above any exit status a process can return, which is at most 255,
  // so runs without an ending always come before ended ones. Among equals the run that started
  // first is kept, as the loop replaces it only for a higher rank.
  const auto rank = [](const Run& run) -> std::int64_t {
    if (Running(run)) return run.silent ? 1000 : 2000;
    return IntOf(Field(Field(run.report, "exit"), "status")).value_or(0);
  };
  for (const Run& run : runs) {
    if (rank(run) > rank(*worst)) worst = &run;
  }
  out += fmt::format("<p id=\"exit-status\" class=\"status s-{}\" data-status=\"{}\">{}</p>\n", StatusClass(*worst),
                     StatusAttribute(Field(Field(worst->report, "exit"), "status")), text);
}

// A panel's vertical scale: from 0 to a round top at or above the largest value, in four
// or five steps of 1, 2 or 5 times a power of ten, none smaller than minStep.
struct Scale {
  double top = 1, step = 1;
};

Scale ScaleFor(double largest, double minStep) {
  double step = minStep;
  if (largest > 0) {
    // For a largest value of 6512 the rough step is 1628 and the power 1000. A step of 1000 is too
    // small and 2000 is enough, so the top becomes 4 x 2000 = 8000. The factor 10 catches a rough
    // step above five times the power.
    const double rough = largest / 4;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (const double m : {1.0, 2.0, 5.0, 10.0}) {
      step = m * power;
      if (step >= rough) break;
    }
    // Applied after the rounding, so small counts do not get fractional steps: a largest value of
    // 1 would give 0.5, which is raised to 1.
    step = std::max(step, minStep);
  }
  // The small amount subtracted keeps a quotient such as 4.0000000001, a rounding error, from
  // adding an empty step. With nothing to show, ceil gives 0 and the top falls back to one step,
  // so the callers never divide by a top of 0.
  return {std::max(step, std::ceil(largest / step - 1e-9) * step), step};
}

// The chart of one kind: pushes and users pushed without a phone in the upper panel, the
// phone bindings written and their rate (right axis) in the lower one, over every day; the
// days not written marked across both.
class Chart {
 public:
  // withoutFigures: what the chart says when no day has figures.
  Chart(const std::vector<DayView>& days, PushKind kind, std::string_view withoutFigures)
      : days_(days), kind_(kind), withoutFigures_(withoutFigures),
        slot_(std::max(kMinSlot, kMinPlot / static_cast<double>(days.size()))) {}

  void Draw(std::string& out) const {
    // A slot is 760 units divided by the days, but not below 6. Thirty days get about 25.3 each
    // and a width of 70 + 760 + 64 = 894; 200 days get 6 each and a width of 1334, and the
    // surrounding element scrolls.
    const double width = kLeft + slot_ * static_cast<double>(days_.size()) + kRight;
    const std::string_view prefix = NamesOf(kind_).prefix;
    out += fmt::format("<svg class=\"chart\" data-kind=\"{}\" viewBox=\"0 0 {:.0f} {:.0f}\" style=\"min-width:{:.0f}px\" "
                       "role=\"img\" aria-label=\"{} per day\" xmlns=\"http://www.w3.org/2000/svg\">\n",
                       prefix, width, kHeight, width * 0.75, prefix);
    // SVG paints in document order, so this order is also the layering: the grey bands of marked
    // days come first and lie behind the bars, and the rate is drawn over the bars of the lower
    // panel.
    Legend(out);
    Marks(out);
    const double plotRight = width - kRight;
    for (const PanelRow& panel : kPanels) Bars(out, panel);
    Rate(out, plotRight);
    DayLabels(out);
    // The frame and the marks are drawn even without figures, so the states of the days remain
    // visible; the note in the upper panel says why there are no bars.
    if (!AnyFigures(days_)) {
      out += fmt::format("<text class=\"note\" x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\">{}</text>\n",
                         (kLeft + plotRight) / 2, kTop1 + kHeight1 / 2, withoutFigures_);
    }
    out += "</svg>\n";
  }

 private:
  static constexpr double kLeft = 70, kRight = 64, kMinSlot = 6, kMinPlot = 760;
  static constexpr double kTop1 = 48, kHeight1 = 170, kTop2 = 250, kHeight2 = 120, kLetters = 386, kLabels = 396,
                          kHeight = 470;
  struct PanelRow {
    double top, height;
    std::string_view title;
  };
  // One row per panel, in enumerator order; its bars are the figures of the panel.
  static constexpr std::array<PanelRow, static_cast<std::size_t>(Panel::kCount)> kPanels{{
      {kTop1, kHeight1, "Pushes and users pushed without a phone"},
      {kTop2, kHeight2, "Bound a phone that day (written), and the rate (right axis)"},
  }};
  // An initializer list shorter than the array is legal and leaves the remaining rows empty, so a
  // new enumerator in Panel would compile and draw a nameless panel at height 0. The check for an
  // empty title stops the build instead.
  static_assert([] {
    for (const PanelRow& panel : kPanels) {
      if (panel.title.empty()) return false;
    }
    return true;
  }(), "every panel needs a row in kPanels");

  double X(std::size_t i) const { return kLeft + slot_ * static_cast<double>(i); }

  void Legend(std::string& out) const {
    double x = kLeft;
    for (const FigureRow& figure : kFigures) {
      out += fmt::format("<rect class=\"swatch\" x=\"{:.1f}\" y=\"8\" width=\"12\" height=\"12\" fill=\"{}\"/>"
                         "<text x=\"{:.1f}\" y=\"18\">{}</text>\n",
                         x, figure.colour, x + 16, figure.label);
      // The width of a label cannot be measured here, so it is estimated at 6.2 units a character,
      // plus 30 for the swatch and the gaps. A label of 10 characters moves the next entry by 92
      // units.
      x += 30 + 6.2 * static_cast<double>(figure.label.size());
    }
    out += fmt::format("<path d=\"M{:.1f} 14h14\" stroke=\"{}\" stroke-width=\"2\"/><circle cx=\"{:.1f}\" cy=\"14\" "
                       "r=\"3\" fill=\"#fff\" stroke=\"{}\" stroke-width=\"1.5\"/><text x=\"{:.1f}\" y=\"18\">{}</text>\n",
                       x - 1, kRateColour, x + 6, kRateColour, x + 18, kRateLabel);
  }

  void Marks(std::string& out) const {
    for (std::size_t i = 0; i < days_.size(); ++i) {
      const DayView& day = days_[i];
      const DayStateRow& mark = day.Mark();
      // A state without a letter needs no mark, so the day is left plain. Marks() uses the same
      // test, which keeps the chart, its legend and the list of days in step.
      if (mark.letter.empty()) continue;
      out += fmt::format("<g class=\"mark\" data-day=\"{}\" data-status=\"{}\"><title>{}: {}: {}{}</title>"
                         "<rect class=\"band\" x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\"/>"
                         "<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\">{}</text></g>\n",
                         day.ymd, mark.name, day.ymd, mark.title, mark.meaning,
                         day.cause.empty() ? "" : " (" + Escape(day.cause) + ")", X(i), kTop1, slot_,
                         kTop2 + kHeight2 - kTop1, X(i) + slot_ / 2, kLetters, mark.letter);
    }
  }

  // Grid lines and their labels on the left (or, for the rate, the right) of a panel.
  static void Axis(std::string& out, const Scale& scale, double top, double height, double x, bool right,
                   bool percent) {
    // The values are built by repeated addition, which gathers rounding errors. The extra half
    // step makes sure that the line at the top is still drawn, and is too small to let another one
    // through.
    for (double v = 0; v <= scale.top + scale.step / 2; v += scale.step) {
      // In SVG y grows downwards, so a value of 0 lies at top + height and the largest at top.
      const double y = top + height - v / scale.top * height;
      // Only the left axis draws grid lines. The lower panel has two axes with different steps,
      // and a second set of lines would not match the first.
      if (!right) {
        out += fmt::format("<path class=\"grid\" d=\"M{:.1f} {:.1f}H{:.1f}\"/>\n", kLeft, y, x);
      }
      out += fmt::format("<text class=\"tick\" x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"{}\">{}</text>\n",
                         right ? x + 6 : kLeft - 6, y + 4, right ? "start" : "end",
                         percent ? Percent(v) : Grouped(std::llround(v)));
    }
  }

  void Bars(std::string& out, const PanelRow& panel) const {
    const auto [top, height, title] = panel;
    std::vector<std::size_t> figures;
    for (std::size_t f = 0; f < kFigures.size(); ++f) {
      // The panel is recognised by its address, so Bars must be given an element of kPanels
      // itself; with a copy no figure would match and the panel would stay empty.
      if (&kPanels[static_cast<std::size_t>(kFigures[f].panel)] == &panel) figures.push_back(f);
    }
    if (figures.empty()) return;
    double largest = 0;
    for (const DayView& day : days_) {
      for (const std::size_t f : figures) largest = std::max(largest, static_cast<double>(day.Value(kind_, f).value_or(0)));
    }
    // The least step is 1 because these are counts: the tick labels are rounded to whole numbers,
    // and finer steps would repeat the same label.
    const Scale scale = ScaleFor(largest, 1);
    const double plotRight = X(days_.size());
    out += fmt::format("<text class=\"panel\" x=\"{:.1f}\" y=\"{:.1f}\">{}</text>\n", kLeft, top - 10, title);
    Axis(out, scale, top, height, plotRight, false, false);
    // The bars share 80% of the slot, with 10% left free on each side. In a slot of 25 units two
    // figures get 10 each, and the first begins 2.5 from the slot's edge.
    const double width = slot_ * 0.8 / static_cast<double>(figures.size());
    for (std::size_t i = 0; i < days_.size(); ++i) {
      std::size_t n = 0;
      for (const std::size_t f : figures) {
        const std::optional<std::int64_t> value = days_[i].Value(kind_, f);
        // The counter moves on before the missing value is skipped, so a figure keeps its place
        // within the slot on every day, and a gap shows which one is absent.
        const double x = X(i) + slot_ * 0.1 + width * static_cast<double>(n++);
        if (!value) continue;
        // A negative count can only come from an edited report; it is drawn with height 0, since
        // SVG does not accept a negative height. The title still shows the number as reported.
        const double h = static_cast<double>(std::max<std::int64_t>(*value, 0)) / scale.top * height;
        // A written figure is filled only where the day's documents hold it; elsewhere it is
        // the count the run made, drawn hollow.
        const bool held = !kFigures[f].written || days_[i].PhoneWritten();
        const std::string label = held ? std::string(kFigures[f].label)
                                       : fmt::format("counted, not written ({})", days_[i].Mark().title);
        out += fmt::format("<rect class=\"bar{}\" data-series=\"{}{}\" data-day=\"{}\" data-value=\"{}\" x=\"{:.2f}\" "
                           "y=\"{:.2f}\" width=\"{:.2f}\" height=\"{:.2f}\" {}=\"{}\"><title>{} {} {}: {}</title></rect>\n",
                           held ? "" : " hollow", kFigures[f].reportKey, held ? "" : "_not_written", days_[i].ymd, *value,
                           x, top + height - h, width, h, held ? "fill" : "stroke", kFigures[f].colour, days_[i].ymd,
                           NamesOf(kind_).prefix, label, Grouped(*value));
      }
    }
    out += fmt::format("<path class=\"axis\" d=\"M{:.1f} {:.1f}V{:.1f}H{:.1f}\"/>\n", kLeft, top, top + height,
                       plotRight);
  }

  // The rate as points joined by a line, on the lower panel's right axis; a day without
  // users pushed without a phone has no rate, and breaks the line.
  void Rate(std::string& out, double plotRight) const {
    double largest = 0;
    for (const DayView& day : days_) largest = std::max(largest, day.Rate(kind_).value_or(0));
    // The least step of 0.001 is 0.1%, the smallest difference that Percent can show, so
    // neighbouring ticks do not get the same label.
    const Scale scale = ScaleFor(largest, 0.001);
    Axis(out, scale, kTop2, kHeight2, plotRight, true, true);
    out += fmt::format("<path class=\"axis\" d=\"M{:.1f} {:.1f}V{:.1f}\"/>\n", plotRight, kTop2, kTop2 + kHeight2);
    std::string line, points;
    bool joined = false;
    for (std::size_t i = 0; i < days_.size(); ++i) {
      const std::optional<double> rate = days_[i].Rate(kind_);
      if (!rate) {
        joined = false;
        continue;
      }
      const double x = X(i) + slot_ / 2, y = kTop2 + kHeight2 - *rate / scale.top * kHeight2;
      // "M" starts a new piece of the path and "L" continues it. Rates on days 1, 2 and 4 give M,
      // L, M: one segment, then a point on its own, which only its circle makes visible.
      line += fmt::format("{}{:.2f} {:.2f}", joined ? "L" : "M", x, y);
      joined = true;
      // The circles are collected apart and written after the line, so that their white filling
      // covers it instead of being crossed by it.
      points += fmt::format("<circle class=\"point\" data-series=\"rate\" data-day=\"{}\" data-value=\"{}\" "
                            "cx=\"{:.2f}\" cy=\"{:.2f}\" r=\"{:.1f}\"><title>{} {} rate: {}</title></circle>\n",
                            days_[i].ymd, *rate, x, y, std::min(3.0, slot_ / 3), days_[i].ymd, NamesOf(kind_).prefix,
                            Percent(*rate));
    }
    out += fmt::format("<path class=\"rate\" d=\"{}\" stroke=\"{}\"/>\n{}", line, kRateColour, points);
  }

  // Every day has a tick; its date is written where there is room, every day when the
  // slots are wide enough.
  void DayLabels(std::string& out) const {
    // A turned label needs about 13 units. Slots of 6 give ceil(2.17) = 3, so every third day is
    // named; slots of 13 or more give 1. The result is at least 1, which the remainder below
    // requires.
    const std::size_t every = static_cast<std::size_t>(std::ceil(13 / slot_));
    const double bottom = kTop2 + kHeight2;
    for (std::size_t i = 0; i < days_.size(); ++i) {
      const double x = X(i) + slot_ / 2;
      out += fmt::format("<path class=\"axis\" d=\"M{:.1f} {:.1f}v4\"/>\n", x, bottom);
      if (i % every != 0) continue;
      out += fmt::format("<text class=\"day\" transform=\"translate({:.1f} {:.1f}) rotate(-90)\" text-anchor=\"end\" "
                         "dy=\"4\">{}</text>\n",
                         x, kLabels, days_[i].ymd);
    }
  }

  // Held by reference, so the vector must outlive the chart. It must not be empty either, because
  // the slot's width is found by dividing by its size.
  const std::vector<DayView>& days_;
  const PushKind kind_;
  const std::string_view withoutFigures_;
  const double slot_;
};

void Totals(const std::vector<DayView>& days, std::string& out) {
  out += "<section id=\"totals\" class=\"tiles\">\n";
  std::int64_t written = 0, planned = 0;
  for (const DayView& day : days) {
    // Only the state kWritten counts in this tile, while the bindings further down also include
    // partial days, by way of PhoneWritten.
    written += day.state == DayState::kWritten;
    planned += day.dryRun && day.state == DayState::kPlanned;
  }
  out += fmt::format("<div class=\"tile\" data-written=\"{}\"><b>{} of {}</b> {} written{}</div>\n", written,
                     Grouped(written), Grouped(static_cast<std::int64_t>(days.size())), days.size() == 1 ? "day" : "days",
                     planned > 0 ? fmt::format(" (a dry run: {} would be)", Grouped(planned)) : "");
  // Without figures the loop runs over an empty span and no tile for a kind appears. Tiles full of
  // zeros would look like days on which nothing was sent.
  for (const PushKind kind : AnyFigures(days) ? std::span(kPushKinds) : std::span<const PushKind>()) {
    // Pushes and users pushed without a phone over every day counted; the bindings over
    // the days whose documents hold them, and their rate against those days' users.
    std::int64_t pushes = 0, noPhone = 0, phone = 0, noPhoneWritten = 0, notWritten = 0;
    for (const DayView& day : days) {
      pushes += day.Value(kind, kPushes).value_or(0);
      noPhone += day.Value(kind, kNoPhone).value_or(0);
      // Bindings and users are taken from the same days, or the rate would come out too low. If
      // 600 of 1000 users belong to written days with 30 bindings, the rate is 30 / 600 = 5.0% and
      // not 3.0%.
      if (day.PhoneWritten()) {
        phone += day.Value(kind, kPhone).value_or(0);
        noPhoneWritten += day.Value(kind, kNoPhone).value_or(0);
      } else {
        notWritten += day.Value(kind, kPhone).value_or(0);
      }
    }
    // The rate's base is the days written; named when it is not every day counted.
    std::string rate = "no rate", base;
    if (noPhoneWritten > 0) {
      rate = Percent(static_cast<double>(phone) / static_cast<double>(noPhoneWritten));
      if (noPhoneWritten != noPhone) {
        base = fmt::format(" of the {} pushed without a phone on the days written", Grouped(noPhoneWritten));
      }
    }
    out += fmt::format("<div class=\"tile\" data-kind=\"{}\" data-phone=\"{}\"><b>{}</b> {}, {} pushed without "
                       "a phone, {} bound one that day (written): <b>{}</b>{}{}</div>\n",
                       NamesOf(kind).prefix, phone, NamesOf(kind).prefix,
                       fmt::format("{} {}", Grouped(pushes), pushes == 1 ? "push" : "pushes"), Grouped(noPhone),
                       Grouped(phone), rate, base,
                       notWritten > 0 ? fmt::format("; {} more counted on days not written", Grouped(notWritten)) : "");
  }
  out += "</section>\n";
}

// Every mark a day can carry, in the order the page lists them: the states not written in
// full, a day in no report.
std::vector<const DayStateRow*> Marks() {
  // Built from the table of states, so a new state with a letter reaches the list and the chart's
  // legend without a change here. Pointers are returned, as MarkedDays needs the rows' addresses.
  std::vector<const DayStateRow*> marks;
  for (const DayStateRow& row : kDayStates) {
    if (!row.letter.empty()) marks.push_back(&row);
  }
  marks.push_back(&kNotReported);
  return marks;
}

void MarkedDays(const std::vector<DayView>& days, std::string& out) {
  out += "<section id=\"marked\">\n<h2>Days not written, or written in part</h2>\n<ul id=\"day-lists\">\n";
  bool any = false;
  for (const DayStateRow* mark : Marks()) {
    std::vector<std::string> listed;
    std::string causes;
    for (const DayView& day : days) {
      // Each day has one mark, so it is listed at most once. The comparison works because Mark
      // returns the same rows that Marks() points to.
      if (&day.Mark() != mark) continue;
      listed.push_back(day.ymd);
      if (!day.cause.empty()) causes += fmt::format("<br><code>{}</code>: {}", day.ymd, Escape(day.cause));
    }
    if (listed.empty()) continue;
    any = true;
    out += fmt::format("<li data-status=\"{}\" data-count=\"{}\"><span class=\"letter\">{}</span> <b>{}</b> ({}: {}): "
                       "{}{}</li>\n",
                       mark->name, listed.size(), mark->letter, mark->title,
                       Plural(static_cast<std::int64_t>(listed.size()), "day", "days"), mark->meaning,
                       DayRuns(listed, "{0} to {1} ({2} days)"), causes);
  }
  if (!any) out += "<li data-status=\"none\">none: every day was written</li>\n";
  out += "</ul>\n</section>\n";
}

// One pass over the runs: their counts added up, the reasons for records that were skipped
// or counted by a rule merged by reason.
struct PassLedger {
  std::string key;
  std::map<std::string, int> statuses;  // status to runs
  std::map<std::string, std::int64_t> counts;  // read, skipped, with_phone, ... over the runs that have them
  bool hasLedger = false;
  std::int64_t counted = 0, ledgerRead = 0;
  std::vector<Json> reasons;  // the first run's entry of each reason, its count the sum
};

void AddPass(const std::string& key, const Json& pass, const Json& ledger, std::vector<PassLedger>& ledgers) {
  // A linear search in a vector, not a map, keeps the passes in the order in which the reports
  // first name them; there are few enough for this to cost nothing.
  auto it = std::find_if(ledgers.begin(), ledgers.end(), [&](const PassLedger& l) { return l.key == key; });
  if (it == ledgers.end()) {
    it = ledgers.emplace(ledgers.end());
    it->key = key;
  }
  ++it->statuses[TextOf(Field(pass, "status"))];
  for (const auto& [name, value] : pass.items()) {
    // Null values are left out, not added as 0. A pass that no run finished therefore has no
    // "read" in the map, and RecordsRead omits the row instead of showing 0.
    if (IntOf(value)) it->counts[name] += *IntOf(value);
  }
  // A pass that has not ended has null for its ledger. Leaving before hasLedger is set lets
  // RecordsRead fall back to the plain count of skipped records.
  if (!ledger.is_object()) return;
  it->hasLedger = true;
  it->counted += IntOf(Field(ledger, "counted")).value_or(0);
  // Kept apart from counts["read"], which also includes runs without a ledger. The check for
  // unaccounted records has to compare sums over the same runs. A ledger that does not give its
  // own number uses the pass's.
  it->ledgerRead += IntOf(Field(ledger, "read")).value_or(IntOf(Field(pass, "read")).value_or(0));
  // A reason is kept per BSON kind of its field.
  for (const Json& reason : Field(ledger, "reasons")) {
    const auto kindOf = [](const Json& r) { return TextOf(Field(r, "reason")) + "/" + TextOf(Field(r, "kind")); };
    auto same = std::find_if(it->reasons.begin(), it->reasons.end(),
                             [&](const Json& r) { return kindOf(r) == kindOf(reason); });
    if (same == it->reasons.end()) {
      // The entry is copied with its text and example, so these stay those of the earliest run
      // that had the reason, while later runs only add to its count. The report itself, which the
      // page embeds, is not touched.
      it->reasons.push_back(reason);
    } else {
      (*same)["count"] = IntOf(Field(*same, "count")).value_or(0) + IntOf(Field(reason, "count")).value_or(0);
    }
  }
}

void RecordsRead(const std::vector<Run>& runs, std::string& out) {
  std::vector<PassLedger> ledgers;
  for (const Run& run : runs) {
    const Json& passes = Field(run.report, "passes");
    if (!passes.is_object()) continue;
    for (const auto& [key, pass] : passes.items()) AddPass(key, pass, Field(Field(run.report, "ledgers"), key), ledgers);
  }
  out += "<section id=\"ledger\">\n<h2>Records read</h2>\n";
  if (runs.size() > 1) {
    out += fmt::format("<p>Added up over the {} runs: runs over the same days count their records once each.</p>\n",
                       runs.size());
  }
  out += "<div class=\"passes\">\n";
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kPassTitles{{
      {"push_log", "Push log"}, {"users", "Users"}}};
  for (const PassLedger& pass : ledgers) {
    // A pass without a title here is still shown, under its key from the report, so the table must
    // escape what it prints.
    const auto title = std::find_if(kPassTitles.begin(), kPassTitles.end(), [&](const auto& t) { return t.first == pass.key; });
    out += fmt::format("<table class=\"ledger\" data-pass=\"{}\"><caption>{}</caption>\n", Escape(pass.key),
                       Escape(title != kPassTitles.end() ? std::string(title->second) : pass.key));
    std::string statuses;
    for (const auto& [status, n] : pass.statuses) {
      statuses += fmt::format("{}{}{}", statuses.empty() ? "" : ", ", Escape(status.empty() ? "unknown" : status),
                              runs.size() > 1 ? fmt::format(" ({} runs)", n) : "");
    }
    out += fmt::format("<tr><th>status</th><td>{}</td></tr>\n", statuses);
    const auto row = [&out](std::string_view name, std::int64_t n, std::string_view note = {}) {
      out += fmt::format("<tr><th>{}</th><td class=\"n\">{}</td>{}</tr>\n", name, Grouped(n),
                         note.empty() ? "" : fmt::format("<td>{}</td>", note));
    };
    // None and 0 are kept apart: a row is drawn for a count of 0, but not for one that no run
    // gave.
    const auto count = [&pass](std::string_view name) -> std::optional<std::int64_t> {
      const auto it = pass.counts.find(std::string(name));
      return it == pass.counts.end() ? std::nullopt : std::optional(it->second);
    };
    if (const auto read = count("read")) row("read", *read);
    if (pass.hasLedger) {
      row("counted", pass.counted);
      // Every record read should be found among the counted ones or under a reason. With 1000
      // read, 950 counted and reasons of 30 and 15 the sum is 995, and a warning row shows the
      // other 5. The difference can also be negative, when a report explains more than it read.
      std::int64_t explained = pass.counted;
      for (const Json& reason : pass.reasons) {
        const std::int64_t n = IntOf(Field(reason, "count")).value_or(0);
        explained += n;
        std::string note = Escape(TextOf(Field(reason, "text")));
        if (Field(reason, "counted_by_rules") == true) note += " (counted by the rules)";
        if (const std::string example = TextOf(Field(reason, "example_id")); !example.empty()) {
          note += fmt::format("; e.g. <code>{}</code>", Escape(example));
        }
        out += fmt::format("<tr class=\"reason\" data-reason=\"{}\"><th>{}</th><td class=\"n\">{}</td><td>{}</td></tr>\n",
                           Escape(TextOf(Field(reason, "reason"))), Escape(TextOf(Field(reason, "reason"))),
                           Grouped(n), note);
      }
      if (pass.ledgerRead != explained) {
        out += fmt::format("<tr class=\"warning\"><th>unaccounted</th><td class=\"n\">{}</td><td>read is not counted "
                           "plus the reasons</td></tr>\n",
                           Grouped(pass.ledgerRead - explained));
      }
    } else if (const auto skipped = count("skipped")) {
      // Reached only when no run gave a ledger for the pass; with one, the reasons already say in
      // more detail why records were left out.
      row("skipped", *skipped, pass.key == "push_log" ? "create_time, read as a number, is no time of the window" : "");
    }
    static constexpr std::pair<std::string_view, std::string_view> kMore[] = {
        {"with_phone", "with a phone"}, {"groups", "groups from the store"}, {"read_one_by_one", "read one by one"}};
    for (const auto& [name, shown] : kMore) {
      if (const auto n = count(name)) row(shown, *n);
    }
    out += "</table>\n";
  }
  if (ledgers.empty()) out += "<p>No pass has begun.</p>\n";
  out += "</div>\n</section>\n";
}

void FiguresTable(const std::vector<DayView>& days, std::string& out) {
  out += "<section id=\"figures\">\n<h2>Figures per day</h2>\n<div class=\"scroll\"><table class=\"figures\">\n"
         "<thead><tr><th>day</th><th>status</th>";
  for (const PushKind kind : kPushKinds) {
    for (const FigureRow& figure : kFigures) out += fmt::format("<th>{} {}</th>", NamesOf(kind).prefix, figure.column);
    out += fmt::format("<th>{} rate</th>", NamesOf(kind).prefix);
  }
  out += "</tr></thead>\n<tbody>\n";
  for (const DayView& day : days) {
    const DayStateRow& mark = day.Mark();
    // What the write changed: "written (counts changed: Ztn_Phone 99 -> 100, ...)".
    std::string status(mark.title);
    for (const DayChangeRow& change : kDayChanges) {
      // The name is matched against the table, so the text shown in the column is the table's
      // title and an unknown change adds nothing. The raw name still goes into the row's
      // data-change attribute, escaped.
      if (change.name != day.change) continue;
      status += fmt::format(" ({}{})", change.title, day.changeText.empty() ? "" : ": " + Escape(day.changeText));
    }
    out += fmt::format("<tr data-day=\"{}\" data-status=\"{}\"{}{}><td>{}</td><td>{}</td>", day.ymd, mark.name,
                       mark.letter.empty() ? "" : " class=\"marked\"",
                       day.change.empty() ? "" : fmt::format(" data-change=\"{}\"", Escape(day.change)), day.ymd,
                       status);
    for (const PushKind kind : kPushKinds) {
      for (std::size_t f = 0; f < kFigures.size(); ++f) {
        const auto value = day.Value(kind, f);
        // A figure that is written shows only where the day was: its count otherwise as a hint.
        if (kFigures[f].written && value && !day.PhoneWritten()) {
          // The dash keeps a count that no document holds from being read as a stored figure; the
          // number remains available as a tooltip. PhoneWritten decides this in the charts too, so
          // a hollow bar there is a dash here.
          out += fmt::format("<td class=\"n\" title=\"counted {}, not written\">–</td>", Grouped(*value));
          continue;
        }
        out += fmt::format("<td class=\"n\">{}</td>", value ? Grouped(*value) : "–");
      }
      const auto rate = day.Rate(kind);
      out += fmt::format("<td class=\"n\">{}</td>", rate ? Percent(*rate) : "–");
    }
    out += "</tr>\n";
  }
  out += "</tbody>\n</table></div>\n</section>\n";
}

// The reports' text for the data element: one as it is, several as a list; '<', '>' and
// '&' only stand in strings, where their \u escapes mean the same.
std::string EmbeddedJson(std::span<const ReportText> given) {
  std::string json;
  if (given.size() == 1) {
    json = given[0].json;
  } else {
    json = "[";
    // The opening bracket is the only character before the first report, so a size above 1 means
    // that a comma is due.
    for (const ReportText& report : given) json += fmt::format("{}{}", json.size() > 1 ? ",\n" : "", report.json);
    json += "]";
  }
  std::string out;
  out.reserve(json.size());
  for (const char c : json) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

// Passed to fmt as an argument and not as part of the format string, so the braces of the rules
// need no doubling. The "s-" classes set the two colours that the banner and the cards pick up,
// and must cover every word StatusClass returns.
constexpr std::string_view kStyle = R"(
:root{color-scheme:light;--ink:#1b1b1b;--muted:#595959;--line:#c8c8c8}
*{box-sizing:border-box}
body{margin:0;background:#fff;color:var(--ink);font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"Liberation Sans",Arial,sans-serif}
header,main,footer{max-width:1500px;margin:0 auto;padding:0 16px}
h1{font-size:1.45rem;margin:18px 0 2px}
h2{font-size:1.15rem;margin:28px 0 8px}
.lead{margin:0 0 10px;color:var(--muted)}
.status{display:inline-block;margin:4px 0 12px;padding:6px 12px;border:2px solid;border-radius:4px;font-weight:600}
.s-ok{--tone:#1a6b35;--tint:#e5f3e9}
.s-failed,.s-stopped{--tone:#a83a14;--tint:#fbe6de}
.s-refused{--tone:#7a5a00;--tint:#fbf1d6}
.s-running{--tone:#245c8c;--tint:#e3eef8}
.s-silent{--tone:#6b4a00;--tint:#f6ecd2}
.status{border-color:var(--tone);background:var(--tint)}
.runs{display:grid;grid-template-columns:repeat(auto-fill,minmax(min(100%,24rem),1fr));gap:12px}
.run{border:1px solid var(--line);border-left:6px solid var(--tone);border-radius:4px;padding:8px 12px}
.run dl{display:grid;grid-template-columns:max-content minmax(0,1fr);gap:2px 12px;margin:0}
.run dt{color:var(--muted)}
.run dd{margin:0;overflow-wrap:anywhere}
code{font-family:ui-monospace,"DejaVu Sans Mono","Liberation Mono",monospace;font-size:.9em;overflow-wrap:anywhere}
.tiles{display:grid;grid-template-columns:repeat(auto-fill,minmax(min(100%,19rem),1fr));gap:8px;margin-top:16px}
.tile{border:1px solid var(--line);border-radius:4px;padding:8px 12px}
.scroll{overflow-x:auto;max-width:100%}
figure{margin:0 0 20px}
figcaption{font-weight:600;margin-bottom:4px}
svg.chart{display:block;width:100%;height:auto;font-size:11px;font-family:inherit}
svg .grid{stroke:#e2e2e2;fill:none}
svg .axis{stroke:#555;fill:none}
svg .rate{fill:none;stroke-width:1.5}
svg .point{fill:#fff;stroke:#000;stroke-width:1.2}
svg .band{fill:#6f6f6f;fill-opacity:.16}
svg .mark text{font-weight:700}
svg .panel{font-weight:600}
svg .tick,svg .day{fill:var(--muted)}
svg .note{font-size:14px;fill:var(--muted)}
#day-lists{padding-left:0;list-style:none}
#no-days{margin-top:16px}
#day-lists li{margin:4px 0;overflow-wrap:anywhere}
.letter{display:inline-block;min-width:1.6em;text-align:center;font-weight:700;background:#e4e4e4;border-radius:3px}
.passes{display:flex;flex-wrap:wrap;gap:16px;align-items:flex-start}
table{border-collapse:collapse;font-variant-numeric:tabular-nums}
caption{text-align:left;font-weight:600;padding:4px 0}
th,td{border-bottom:1px solid #e2e2e2;padding:3px 8px;text-align:left;vertical-align:top}
td.n{text-align:right;white-space:nowrap}
.passes>table{flex:1 1 100%;min-width:0}
table.ledger tr.reason td:last-child{overflow-wrap:anywhere}
table.ledger tr.reason th{word-break:break-word}
table.figures td{white-space:nowrap}
table.figures th{white-space:normal;vertical-align:bottom}
table.figures th,table.figures td{padding:3px 6px}
svg .hollow{fill:none;stroke-width:1.2;stroke-dasharray:3 2}
tr.marked{background:#efefef}
tr.warning{background:#fbe6de}
footer{margin:32px auto 24px;color:var(--muted);font-size:.9em}
)";

}  // namespace

Status RenderReportPage(std::span<const ReportText> reports, std::string& page, std::time_t now) {
  if (reports.empty()) return Error(Code::kBadReport, "no report to draw");
  std::vector<Run> runs(reports.size());
  for (std::size_t i = 0; i < reports.size(); ++i) {
    // One unusable report fails the whole page, since leaving it out silently would make its days
    // look unreported. The caller's page is not changed by this or by the other early returns.
    if (Status s = ReadRun(reports[i], now, runs[i]); !s.ok()) return s;
  }
  // DaysOf depends on this order to let later runs win. Runs with no readable start get the
  // smallest value and come first, so they never displace a dated run of equal rank; the stable
  // sort keeps them as they were given.
  std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
    return a.started.value_or(INT64_MIN) < b.started.value_or(INT64_MIN);
  });
  // Done only after the sort, because the indexes point into the reports, and from here on the
  // runs are neither moved nor changed.
  for (Run& run : runs) IndexDays(run);
  const std::optional<Window> span = SpanOf(runs);
  // Checked before DaysOf makes an entry for each day, so two reports that lie years apart cost an
  // error message and not a huge page.
  if (span && span->Days() > kMaxPageDays) {
    return Error(Code::kBadReport, fmt::format("the reports span {}, more than the {} days a page draws", WindowText(*span),
                                     kMaxPageDays));
  }
  const std::vector<DayView> days = DaysOf(runs, span);
  // Silent runs count as running here, because they have no exit status either. It only chooses
  // the note a chart shows when it has no figures.
  const bool running = std::any_of(runs.begin(), runs.end(), Running);

  std::string collections;
  for (const Run& run : runs) {
    const Json& statistics = Field(run.report, "statistics");
    if (!statistics.is_object()) continue;
    const std::string name = fmt::format("{}.{}", TextOf(Field(statistics, "database")),
                                         TextOf(Field(statistics, "collection")));
    if (collections.find(name) == std::string::npos) collections += (collections.empty() ? "" : ", ") + name;
  }
  const std::string spanText = span ? WindowText(*span) : "no window";
  std::string& out = page;
  // Cleared only now, with every check passed: nothing below returns an error, so the caller gets
  // either a whole page or its old text.
  out.clear();
  // The policy blocks scripts and anything loaded from elsewhere, and allows inline styles, which
  // the style element and the charts' min-width need. The report at the end is unaffected, as a
  // script element of type application/json is data and is not run.
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
         "base-uri 'none'; form-action 'none'\">\n<meta name=\"referrer\" content=\"no-referrer\">\n";
  // Has to stay ahead of the title and the style sheet, within the first 4096 characters that
  // IsReportPage searches.
  out += kGeneratorTag;
  out += fmt::format("<title>Push statistics {}: {}</title>\n<style>{}</style>\n</head>\n<body>\n<header>\n",
                     Escape(spanText), runs.size() == 1 ? ExitText(runs[0])
                                                    : fmt::format("{} runs", runs.size()),
                     kStyle);
  out += "<h1>Phone bindings on push days</h1>\n";
  out += fmt::format("<p class=\"lead\">{}{}</p>\n", Escape(spanText),
                     collections.empty() ? "" : " · statistics in " + Escape(collections));
  ExitBanner(runs, out);
  out += "<div class=\"runs\">\n";
  for (const Run& run : runs) RunCard(run, out);
  out += "</div>\n</header>\n<main>\n";
  // The days are empty exactly when no run has a window. The charts must then be skipped, since a
  // slot's width is divided by their number; the cards and the ledger are still drawn.
  if (!days.empty()) {
    Totals(days, out);
    out += "<section id=\"charts\">\n<h2>Per day</h2>\n";
    for (const PushKind kind : kPushKinds) {
      out += fmt::format("<figure data-kind=\"{}\"><figcaption>{}: {}</figcaption><div class=\"scroll\">\n",
                         NamesOf(kind).prefix, NamesOf(kind).prefix, Escape(NamesOf(kind).meaning));
      Chart(days, kind, running ? "No daily figures yet: they are final once both passes are done"
                                : "No daily figures: the run ended before its counts were final")
          .Draw(out);
      out += "</div></figure>\n";
    }
    out += "<p class=\"lead\">A day marked with a letter was not written, or written in part; a hollow bar is a "
           "count not written: ";
    for (const DayStateRow* mark : Marks()) {
      out += fmt::format("<span class=\"letter\">{}</span> {} ", mark->letter, mark->title);
    }
    out += "</p>\n";
    if (const auto several = std::count_if(days.begin(), days.end(), [](const DayView& d) { return d.runs > 1; })) {
      out += fmt::format("<p class=\"lead\">{} in several reports: each is drawn from the latest run that "
                         "wrote it, else the latest that counted it.</p>\n",
                         several == 1 ? "1 day is" : fmt::format("{} days are", several));
    }
    out += "</section>\n";
    MarkedDays(days, out);
  } else {
    out += "<p class=\"lead\" id=\"no-days\">No days: the run ended before its window was known.</p>\n";
  }
  RecordsRead(runs, out);
  // Stands after the ledger and under the same condition as the charts, so a page without days has
  // no table with only a heading.
  if (!days.empty()) FiguresTable(days, out);
  out += "</main>\n<footer>Drawn from the run's report, which is embedded in this page as JSON "
         "(<code>script#report</code>).</footer>\n";
  // The reports are embedded as the caller gave them, in the given order and not in that of the
  // sorted runs, and before any merging.
  out += fmt::format("<script type=\"application/json\" id=\"report\">{}</script>\n</body>\n</html>\n",
                     EmbeddedJson(reports));
  return Status::Ok();
}

Status WriteReportPage(const std::string& path, std::span<const ReportText> reports, std::time_t now) {
  std::string page;
  // The page is rendered completely in memory first, so when a report cannot be drawn, the file at
  // path is left as it was.
  if (Status s = RenderReportPage(reports, page, now); !s.ok()) return s;
  return ReplaceFile(path, page);
}

}  // namespace stats
