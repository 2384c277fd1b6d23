// The command line. Every option is one row of one table, from which the parser, the usage
// line, --help and the report's list of options are all derived: adding an option is a
// field where the run reads it (RunOptions) and a row (options.cpp).
#pragma once

#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "stats_job/core/run_options.h"
#include "stats_job/core/status.h"
#include "stats_job/core/window.h"

namespace stats {

// A date as the command line gives it: a calendar date, or a number of days before today.
struct DateArgument {
  std::optional<CalendarDate> date;
  int daysBeforeToday = 0;

  // "2025-03-05", "today", "yesterday".
  std::string Text() const;
  CalendarDate Resolve(CalendarDate today) const { return date ? *date : AddDays(today, -daysBeforeToday); }
};

enum class Action { kRun, kHelp, kVersion };

// What the command line says, as the options' setters fill it. The window's dates are
// resolved into run.window once every option has been read, since --today may follow them.
// On an error, the files the run writes (--report, --report-page, --metrics) are still
// taken from the arguments after it where they can be, so that the usage error is reported
// where a scheduler looks.
struct CommandLine {
  RunOptions run;
  DateArgument from{kDefaultWindow.first}, to{kDefaultWindow.last};
  std::optional<CalendarDate> today;  // --today
  Action action = Action::kRun;
  std::vector<std::string_view> given;  // the options given, by name ("--from")
};

struct OptionSpec {
  std::string_view name = {};      // "--from"
  std::string_view argument = {};  // what it takes, for --help ("DATE"); empty for none
  std::string_view help = {};      // for --help; may span lines
  // Applies the option (argument empty when it takes none). An error says what is wrong
  // with the argument; the parser names the option.
  Status (*set)(CommandLine& line, std::string_view argument) = nullptr;
  // Its value in use; on a default CommandLine, its default.
  OptionValue (*value)(const CommandLine& line) = nullptr;
  std::string_view alias = {};  // "-h"
};

// The table, in the order --help lists it.
std::span<const OptionSpec> OptionTable();

// Every option of a run (not --help, --version) by name without the dashes, in the table's
// order: its value in use when given; a flag not given as off, any other option not given
// as none.
OptionValues OptionValuesOf(const CommandLine& line);

// Reads the arguments after the program name: "--name value" or "--name=value" for an
// option that takes an argument, "--name" for one that does not; a later option of the
// same name replaces an earlier one. now gives today (at UTC+8) unless --today does. An
// error (its text ready for "stats_job: <text>; try --help") for an unknown option, a
// missing or malformed argument, or a window that fails CheckWindow (not checked when
// --help or --version is asked for). out holds what was read up to an error.
Status ParseCommandLine(std::span<const std::string_view> args, std::time_t now, CommandLine& out);

// "stats_job [--from DATE] [--to DATE] ... [--help] [--version]".
std::string UsageLine();

// The options' part of --help: every row with its argument, help and default, and its
// value in use where that differs.
std::string OptionsHelp(const CommandLine& line);

// An error for a collection name that MongoDB refuses in database "push": empty, holding
// "$" or a NUL, starting with "." or "system.", or beyond the 255 bytes of a namespace.
Status CheckCollectionName(std::string_view name);

}  // namespace stats
