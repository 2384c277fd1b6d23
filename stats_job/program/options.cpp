/*
 * Turns the command line into the settings of a run, driven by one table: each row names an option
 * and holds the function that sets it and the one that reads it back. The parser, the usage line,
 * the help and the list of values all walk that table, so a new row reaches them all. Parsing
 * first fills the CommandLine; dates are resolved and options checked against each other once
 * every argument has been read. After a refusal the remaining arguments are still searched for
 * output files, so that the usage error can be reported there.
 */
#include "stats_job/program/options.h"

#include <charconv>

#include <fmt/format.h>

#include "stats_job/core/atomic_file.h"
#include "stats_job/report/metrics.h"
#include "stats_job/report/report_page.h"
#include "stats_job/core/utf8.h"

namespace stats {

namespace {

// MongoDB's limit on "database.collection".
constexpr std::size_t kMaxNamespaceBytes = 255;

// The furthest "N days ago" reaches: a window's length, so that the oldest day a window of
// the most days can start on is within reach.
constexpr int kMaxDaysAgo = kMaxWindowDays;

// The forms --from and --to take, as the refusal of any other names them.
constexpr std::string_view kDateForms =
    "YYYY-MM-DD (1970 to 9999), today, yesterday, or \"N days ago\" (N a whole number from 0 to 365, \"1 day ago\" "
    "too)";

// "N days ago" (or "1 day ago"): N written plainly, in digits without sign or leading zero,
// one space between the words. Nothing for any other text.
std::optional<int> DaysAgo(std::string_view text) {
  // The first space splits the text: "3 days ago" gives "3" and "days ago", while a written date
  // holds no space and leaves here. A second space in a row would stay at the front of words and
  // match neither form.
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view number = text.substr(0, space), words = text.substr(space + 1);
  // Three digits are enough for 365 and cannot overflow an int. The length test lets "0" itself
  // pass while "03" is refused.
  if (number.empty() || number.size() > 3 || (number.size() > 1 && number.front() == '0')) return std::nullopt;
  int n = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), n);
  // from_chars stops without an error at the first character that is no digit, so its end is
  // compared as well: "3x" would otherwise pass as 3.
  if (error != std::errc() || end != number.data() + number.size() || n < 0 || n > kMaxDaysAgo) return std::nullopt;
  if (words == "days ago" || (n == 1 && words == "day ago")) return n;
  return std::nullopt;
}

// A relative day is kept as a count and not turned into a date here, because --today may still
// follow on the command line: "yesterday" is stored as no date and 1, "3 days ago" as no date and
// 3. out changes only when the text is accepted.
Status ParseDateArgument(std::string_view text, DateArgument& out) {
  if (text == "today" || text == "yesterday") {
    out = {std::nullopt, text == "today" ? 0 : 1};
    return Status::Ok();
  }
  if (const std::optional<int> n = DaysAgo(text)) {
    out = {std::nullopt, *n};
    return Status::Ok();
  }
  const std::optional<CalendarDate> date = ParseDate(text);
  if (!date) return Error(Code::kUsage, fmt::format("\"{}\" is not a day; give {}", text, kDateForms));
  out = {*date, 0};
  return Status::Ok();
}

OptionValue TextValue(std::string text) { return OptionValue(std::move(text)); }

// A flag: an option without an argument that turns one setting of the run on.
template <bool RunOptions::*flag>
Status SetFlag(CommandLine& line, std::string_view) {
  line.run.*flag = true;
  return Status::Ok();
}

// Holds a bool even when the flag was not given, so OptionValuesOf lists it as false, where an
// absent text option has no value.
template <bool RunOptions::*flag>
OptionValue FlagValue(const CommandLine& line) {
  return OptionValue(line.run.*flag);
}

// Named arrays, because a string literal cannot itself be a template argument of SetPath.
constexpr char kAReport[] = "a report of stats_job";
constexpr char kAReportPage[] = "a report page of stats_job";
constexpr char kMetrics[] = "a metrics file of stats_job";

// A file the run writes: a path that is not empty, where nothing is yet or what is there is
// what `ours` recognises as the run's own (`what`), so that a slip of the command line never
// replaces the job's own binary or a document.
template <std::string RunOptions::*path, bool (*ours)(std::string_view), const char* what>
Status SetPath(CommandLine& line, std::string_view arg) {
  if (arg.empty()) return Error(Code::kUsage, "the file name is empty");
  if (Status s = CheckReplaceable(std::string(arg), ours, what); !s.ok()) return s;
  // Stored only after both checks, so a refused path leaves the earlier value in place;
  // ScanOutputs, which ignores the status, relies on that.
  line.run.*path = std::string(arg);
  return Status::Ok();
}

template <std::string RunOptions::*path>
OptionValue PathValue(const CommandLine& line) {
  return TextValue(line.run.*path);
}

// The help texts spell these limits out as plain words. The assertions stop the build when a
// constant changes, so that the wording is changed with it.
static_assert(kMaxParallel == 16, "--parallel's help names the most days at once");
static_assert(kMaxWindowDays == 365, "--to's help names the most days of a window");
static_assert(kMaxDaysAgo == 365, "--from's help and kDateForms name the furthest N days ago");

// The table. A row's lambdas are its setter and its value in use.
const OptionSpec kOptions[] = {
    {.name = "--from",
     .argument = "DATE",
     .help = "first day of the window: YYYY-MM-DD, today, yesterday or\n"
             "\"N days ago\" (N from 0 to 365; local days, at UTC+8). A night\n"
             "that recounts late records: --from \"3 days ago\" --to yesterday",
     .set = [](CommandLine& line, std::string_view arg) { return ParseDateArgument(arg, line.from); },
     .value = [](const CommandLine& line) { return TextValue(line.from.Text()); }},
    {.name = "--to",
     .argument = "DATE",
     .help = "last day of the window, included: the same forms as --from;\n"
             "at most 365 days from --from. A window reaching past today runs\n"
             "and says so",
     .set = [](CommandLine& line, std::string_view arg) { return ParseDateArgument(arg, line.to); },
     .value = [](const CommandLine& line) { return TextValue(line.to.Text()); }},
    {.name = "--today",
     .argument = "DATE",
     .help = "the date that today, yesterday and N days ago count from\n"
             "(YYYY-MM-DD), to replay a scheduled run of another night;\n"
             "default the current date at UTC+8",
     .set = [](CommandLine& line, std::string_view arg) {
       // Only a written date is taken: the relative forms count from this very date and would have
       // nothing to stand on.
       line.today = ParseDate(arg);
       return line.today ? Status::Ok()
                         : Error(Code::kUsage, fmt::format("\"{}\" is not a date from 1970 to 9999 written YYYY-MM-DD", arg));
     },
     .value = [](const CommandLine& line) { return TextValue(line.today ? DateText(*line.today) : ""); }},
    {.name = "--stats-collection",
     .argument = "NAME",
     .help = "the collection of database \"push\" in the push store that the\n"
             "counts are written to, one document per day found by \"ymd\"",
     .set = [](CommandLine& line, std::string_view arg) {
       if (Status s = CheckCollectionName(arg); !s.ok()) return s;
       line.run.statsCollection = std::string(arg);
       return Status::Ok();
     },
     .value = [](const CommandLine& line) { return TextValue(line.run.statsCollection); }},
    {.name = "--report",
     .argument = "FILE",
     .help = "write the run's report there: one JSON document, replaced\n"
             "atomically at the start, at each step and at the end, also when\n"
             "the run fails or is stopped",
     .set = SetPath<&RunOptions::reportPath, IsReport, kAReport>,
     .value = PathValue<&RunOptions::reportPath>},
    {.name = "--report-page",
     .argument = "FILE",
     .help = "draw the report as a self-contained HTML page there: the run, a\n"
             "chart per push kind over the days, the days not written, the\n"
             "records read and every day's figures; replaced atomically at the\n"
             "start and at the end, however the run ends",
     .set = SetPath<&RunOptions::reportPagePath, IsReportPage, kAReportPage>,
     .value = PathValue<&RunOptions::reportPagePath>},
    {.name = "--metrics",
     .argument = "FILE",
     .help = "write the run's metrics there in Prometheus' text format (for\n"
             "node_exporter's textfile collector): its ending, when it last\n"
             "completed, its days by state, the records read; replaced\n"
             "atomically with the report",
     .set = SetPath<&RunOptions::metricsPath, IsMetrics, kMetrics>,
     .value = PathValue<&RunOptions::metricsPath>},
    {.name = "--ignore-lock",
     .help = "run even when another run holds the lock of the same --report,\n"
             "--report-page or --metrics (FILE.lock); without it such a run is\n"
             "refused, so that two runs never overwrite each other's report",
     .set = SetFlag<&RunOptions::ignoreLock>,
     .value = FlagValue<&RunOptions::ignoreLock>},
    {.name = "--dry-run",
     .help = "do the whole run, checks included, but write nothing; log what\n"
             "would be written",
     .set = SetFlag<&RunOptions::dryRun>,
     .value = FlagValue<&RunOptions::dryRun>},
    {.name = "--allow-empty",
     .help = "write the counts even when the push log has no record in the\n"
             "window or no user has a phone (every count 0); without it such a\n"
             "run writes nothing",
     .set = SetFlag<&RunOptions::allowEmpty>,
     .value = FlagValue<&RunOptions::allowEmpty>},
    {.name = "--skip-days-without-evidence",
     .help = "for a backfill over archived periods: write the days that have\n"
             "usable push records, name the others and leave them as they are;\n"
             "the run then completes (completed_skipping_days) instead of\n"
             "failing for them",
     .set = SetFlag<&RunOptions::skipWithoutEvidence>,
     .value = FlagValue<&RunOptions::skipWithoutEvidence>},
    {.name = "--group-on-store",
     .help = "read the push log as one aggregation per day that the store\n"
             "groups by user, push kind and phone mark: the same counts, one\n"
             "document per user and day over the wire instead of one per push",
     .set = SetFlag<&RunOptions::groupOnStore>,
     .value = FlagValue<&RunOptions::groupOnStore>},
    {.name = "--parallel",
     .argument = "N",
     .help = "read the push log day by day, up to N days at once, each on a\n"
             "connection of its own (1 to 16); without it the record path\n"
             "reads the window with one cursor, the grouped read one day at a\n"
             "time",
     .set = [](CommandLine& line, std::string_view arg) {
       int n = 0;
       const auto [end, error] = std::from_chars(arg.data(), arg.data() + arg.size(), n);
       // An empty text or "x" is an error of from_chars, "4x" ends early, and a number too large
       // for an int is reported as out of range, so each is refused before n is used.
       if (error != std::errc() || end != arg.data() + arg.size() || n < 1 || n > kMaxParallel) {
         return Error(Code::kUsage, fmt::format("\"{}\" is not a number from 1 to {}", arg, kMaxParallel));
       }
       line.run.parallel = n;
       // Remembered apart from the number, so that --parallel 1 can be told from no --parallel at
       // all. The value below is empty without it, and the help then shows no default.
       line.run.parallelGiven = true;
       return Status::Ok();
     },
     .value = [](const CommandLine& line) {
       return TextValue(line.run.parallelGiven ? std::to_string(line.run.parallel) : "");
     }},
    {.name = "--help",
     .help = "print this text",
     .set = [](CommandLine& line, std::string_view) {
       // Parsing goes on after an action, so a malformed argument behind --help is still refused,
       // and of --help and --version the later one wins.
       line.action = Action::kHelp;
       return Status::Ok();
     },
     .value = [](const CommandLine&) { return OptionValue(); },
     .alias = "-h"},
    {.name = "--version",
     .help = "print the version and the commit the job was built from",
     .set = [](CommandLine& line, std::string_view) {
       line.action = Action::kVersion;
       return Status::Ok();
     },
     .value = [](const CommandLine&) { return OptionValue(); }},
};

const OptionSpec* Find(std::string_view name) {
  for (const OptionSpec& option : kOptions) {
    // Without the test for an empty alias, an empty argument would match the first option that has
    // none.
    if (name == option.name || (!option.alias.empty() && name == option.alias)) return &option;
  }
  return nullptr;
}

}  // namespace

// Gives back a form that ParseDateArgument takes, though not always the one typed: "0 days ago"
// reads "today" and "1 day ago" reads "yesterday".
std::string DateArgument::Text() const {
  if (date) return DateText(*date);
  if (daysBeforeToday <= 1) return daysBeforeToday == 0 ? "today" : "yesterday";
  return fmt::format("{} days ago", daysBeforeToday);
}

std::span<const OptionSpec> OptionTable() { return kOptions; }

// Lists each setting under its option's name without the dashes. A text option that was not given
// gets an empty value even when a default is in use, so a reader can tell a choice from a default.
OptionValues OptionValuesOf(const CommandLine& line) {
  OptionValues values;
  for (const OptionSpec& option : kOptions) {
    OptionValue value = option.value(line);
    if (std::holds_alternative<std::monostate>(value)) continue;  // an action
    const bool given = std::find(line.given.begin(), line.given.end(), option.name) != line.given.end();
    if (!given && std::holds_alternative<std::string>(value)) value = std::monostate();
    values.emplace_back(option.name.substr(2), std::move(value));
  }
  return values;
}

namespace {

// After a refused argument: the files the run writes, from the arguments after it, where
// they are well formed. Everything else is left as it was.
void ScanOutputs(std::span<const std::string_view> args, CommandLine& out) {
  // Goes by the same "name=value" and "name value" forms as ParseArguments, but skips what it
  // cannot use instead of stopping. Files found here are not added to given, so OptionValuesOf
  // lists them as not given.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!IsUtf8(args[i])) continue;
    const std::size_t equals = args[i].find('=');
    const std::string_view name = args[i].substr(0, equals);
    // These names are written out apart from the table: a new option that names an output file has
    // to be added here too.
    if (name != "--report" && name != "--report-page" && name != "--metrics") continue;
    std::string_view argument;
    if (equals != std::string_view::npos) {
      argument = args[i].substr(equals + 1);
    } else if (i + 1 < args.size() && IsUtf8(args[i + 1])) {
      // Steps over the value, so that a file name is not itself read as an option.
      argument = args[++i];
    } else {
      continue;
    }
    (void)Find(name)->set(out, argument);
  }
}

// Sets out from args in order and leaves in stoppedAt the position where a refusal happened, or
// args.size() when all were taken. Declared ahead because ParseCommandLine uses it. What was set
// before a refusal stays in out.
Status ParseArguments(std::span<const std::string_view> args, CommandLine& out, std::size_t& stoppedAt);

}  // namespace

Status ParseCommandLine(std::span<const std::string_view> args, std::time_t now, CommandLine& out) {
  std::size_t stoppedAt = 0;
  if (Status s = ParseArguments(args, out, stoppedAt); !s.ok()) {
    // Starts behind the refused argument, since the output files named before it are already in
    // out. When the last argument was the refused one, the subspan is empty, which is allowed.
    if (stoppedAt < args.size()) ScanOutputs(args.subspan(stoppedAt + 1), out);
    return s;
  }
  // Dates are resolved only now, so --today works wherever it stands. With --today 2025-04-10,
  // --from "3 days ago" --to yesterday gives 2025-04-07 to 2025-04-09. The clock's own date is
  // kept beside the replayed one. A refusal above returns before any of this is set.
  out.run.clockDate = DateAtUtc8(now);
  out.run.today = out.today.value_or(out.run.clockDate);
  out.run.window = {out.from.Resolve(out.run.today), out.to.Resolve(out.run.today)};
  // Help and version leave before the checks below, so they are answered even when the outputs
  // clash or the window would be refused.
  if (out.action != Action::kRun) return Status::Ok();
  // Two outputs are one file when their paths reach one (a link, "./"), not only when they
  // are spelt alike.
  const auto same = [](const std::string& a, const std::string& b) {
    // An empty path is an output that was not asked for, and two of those do not clash. Equal
    // spelling settles the matter before the identities are asked for.
    return !a.empty() && !b.empty() && (a == b || OutputIdentity(a) == OutputIdentity(b));
  };
  if (same(out.run.reportPagePath, out.run.reportPath)) {
    out.run.reportPagePath.clear();  // the usage error's report is written there, not a page
    return Error(Code::kUsage, "--report-page names the report's own file; give the page a file of its own");
  }
  // The metrics give way to both other files: with the path cleared, reporting this error cannot
  // put metrics over the report or the page.
  if (same(out.run.metricsPath, out.run.reportPath) || same(out.run.metricsPath, out.run.reportPagePath)) {
    out.run.metricsPath.clear();
    return Error(Code::kUsage, "--metrics names the report's or the page's file; give the metrics a file of their own");
  }
  if (out.run.allowEmpty && out.run.skipWithoutEvidence) {
    return Error(Code::kUsage, "--allow-empty writes the days without evidence, --skip-days-without-evidence leaves "
                               "them: give one of the two");
  }
  if (Status s = CheckWindow(out.run.window); !s.ok()) {
    // Names the days as the options express them and not as resolved, so the message can be
    // matched to the command line.
    return Error(Code::kUsage, fmt::format("--from {} --to {}: {}", out.from.Text(), out.to.Text(), s.message()));
  }
  return Status::Ok();
}

namespace {

Status ParseArguments(std::span<const std::string_view> args, CommandLine& out, std::size_t& i) {
  // Every argument goes into log lines and the report: bytes that are not UTF-8 are
  // refused, and never repeated.
  const auto utf8 = [&](std::size_t at) {
    // Counts from 1 and names only the position: if the first argument is an option and its value
    // is bad, the message says argument 2.
    return IsUtf8(args[at]) ? Status::Ok()
               : Error(Code::kUsage, fmt::format("argument {} is not UTF-8 text", at + 1));
  };
  for (i = 0; i < args.size(); ++i) {
    if (Status s = utf8(i); !s.ok()) return s;
    const std::string_view arg = args[i];
    // Splits at the first '=' only, so --report=a=b names the file "a=b". An argument without two
    // dashes is not split, which makes "-h=x" an unknown option.
    const std::size_t equals = arg.starts_with("--") ? arg.find('=') : std::string_view::npos;
    const std::string_view name = arg.substr(0, equals);
    const OptionSpec* option = Find(name);
    if (!option) return Error(Code::kUsage, fmt::format("unknown option {}", arg));
    std::string_view argument;
    if (option->argument.empty()) {
      if (equals != std::string_view::npos) return Error(Code::kUsage, fmt::format("{} takes no value", name));
    } else if (equals != std::string_view::npos) {
      argument = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      // Checked before i moves on. A refusal leaves i at the option, and ScanOutputs then meets
      // the bad value first and skips it as not UTF-8.
      if (Status s = utf8(i + 1); !s.ok()) return s;
      // The next argument is the value whatever it looks like, even when it starts with dashes. i
      // moves with it, so a refusal by the setter below is placed at the value and not at the
      // option.
      argument = args[++i];
    } else {
      return Error(Code::kUsage, fmt::format("{} needs a {}", name, option->argument));
    }
    if (Status s = option->set(out, argument); !s.ok()) {
      return Error(Code::kUsage, fmt::format("{}: {}", name, s.message()));
    }
    // The table's name is kept, not the text typed, so "-h" is recorded as --help. An option may
    // be repeated: its later value replaces the earlier one.
    out.given.push_back(option->name);
  }
  return Status::Ok();
}

}  // namespace

// out collects the whole text, while line holds just the current row and serves to measure it.
std::string UsageLine() {
  // Wrapped before 90 columns, continuation lines under the first option.
  std::string out = "stats_job", line = out;
  for (const OptionSpec& option : kOptions) {
    const std::string item = option.argument.empty() ? fmt::format("[{}]", option.name)
                                                     : fmt::format("[{} {}]", option.name, option.argument);
    // The 1 is the space before the item: after 80 columns an item of 9 still fits, one of 10
    // starts a new row. The indentation then takes the place of that space.
    if (line.size() + 1 + item.size() > 90) {
      out += "\n" + std::string(17, ' ');
      line = std::string(17, ' ');
    } else {
      out += ' ';
      line += ' ';
    }
    out += item;
    line += item;
  }
  return out;
}

// Sets each option's name and argument on the left and its help from column 26 on. Defaults are
// read from a fresh CommandLine through the same value functions, so they need no wording in the
// table. Flags and actions hold no text and show neither a default nor a value in use.
std::string OptionsHelp(const CommandLine& line) {
  constexpr std::size_t kColumn = 26;
  const CommandLine defaults;
  std::string out;
  for (const OptionSpec& option : kOptions) {
    std::string head = option.alias.empty() ? std::string(option.name)
                                            : fmt::format("{}, {}", option.alias, option.name);
    if (!option.argument.empty()) head += fmt::format(" {}", option.argument);
    std::string text(option.help);
    const OptionValue byDefault = option.value(defaults), inUse = option.value(line);
    const auto* defaultText = std::get_if<std::string>(&byDefault);
    const auto* inUseText = std::get_if<std::string>(&inUse);
    if (defaultText && !defaultText->empty()) text += fmt::format("\ndefault {}", *defaultText);
    // Shown only where it differs from the default. It shares the default's row after a semicolon,
    // or starts a row of its own when there is no default to show.
    if (inUseText && inUse != byDefault) {
      text += fmt::format("{}in use: {}", defaultText && !defaultText->empty() ? "; " : "\n",
                          inUseText->empty() ? "none" : *inUseText);
    }
    const std::string indent(kColumn, ' ');
    out += "  " + head;
    // A head of up to 23 characters leaves at least one space before the column: "--from DATE" has
    // 11, so 2 + 11 + 13 makes 26. A longer one, such as --skip-days-without-evidence with 28,
    // keeps its row and the help starts below.
    out += head.size() + 3 <= kColumn ? std::string(kColumn - 2 - head.size(), ' ') : "\n" + indent;
    for (const char c : text) {
      out += c;
      if (c == '\n') out += indent;
    }
    out += '\n';
  }
  return out;
}

// Refuses names while the command line is read, before the run starts. The test for an empty name
// has to come first, since front() needs a character.
Status CheckCollectionName(std::string_view name) {
  if (name.empty()) return Error(Code::kUsage, "the collection name is empty");
  if (name.find('\0') != std::string_view::npos) return Error(Code::kUsage, "the collection name holds a NUL character");
  if (name.find('$') != std::string_view::npos) return Error(Code::kUsage, "the collection name holds '$'");
  if (name.front() == '.') return Error(Code::kUsage, "the collection name starts with '.'");
  if (name.starts_with("system.")) return Error(Code::kUsage, "system. collections belong to the server");
  // The limit covers the database name and the dot too: "push." takes 5 of the 255 bytes, which
  // leaves 250 for the collection.
  if (const std::size_t length = kPushDb.size() + 1 + name.size(); length > kMaxNamespaceBytes) {
    return Error(Code::kUsage, fmt::format("the collection name is {} bytes; with \"{}.\" in front it may hold at most {}",
                                     name.size(), kPushDb, kMaxNamespaceBytes - kPushDb.size() - 1));
  }
  return Status::Ok();
}

}  // namespace stats
