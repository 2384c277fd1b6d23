// The command line: what each option sets, dates resolved against today, and the errors.
#include "stats_job/program/options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/unit_samples.h"

namespace stats {
namespace {


// Runs the command line parser on plain strings with the clock fixed at kNow, which is 2025-03-06
// in these tests, so relative days and defaults give the same dates whenever the tests run. The
// tests hand in arguments, then read the window, the settings and the action from the CommandLine
// it fills, or the message of the Status it returns. The views point into args, which callers
// often build in place, so they hold only for the call.
Status Parse(const std::vector<std::string>& args, CommandLine& line) {
  const std::vector<std::string_view> views(args.begin(), args.end());
  return ParseCommandLine(views, kNow, line);
}

// The default window is fixed and does not move with the clock: it runs to 2025-04-03, past the
// 2025-03-06 that counts as today here.
TEST(Options, WithoutOptionsTheDefaults) {
  CommandLine line;
  ASSERT_TRUE(Parse({}, line).ok());
  EXPECT_EQ(line.run.window, (Window{{2025, 2, 17}, {2025, 4, 3}}));
  EXPECT_EQ(line.run.statsCollection, "temp_tongji_wxtpl_20250410");
  EXPECT_EQ(line.run.today, (CalendarDate{2025, 3, 6}));
  EXPECT_TRUE(line.run.reportPath.empty());
  EXPECT_FALSE(line.run.dryRun);
  EXPECT_EQ(line.action, Action::kRun);
}

TEST(Options, WhatEachSets) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Window window;
    CalendarDate today;
  };
  // Words become dates only after all options are read: with --today 2025-01-01 given last,
  // yesterday is still 2024-12-31. An end that is not given keeps its default, so --from
  // 2025-03-02 alone runs to 2025-04-03. The longest window counts both ends: 2024 is a leap year
  // of 366 days, so 2024-01-01 to 2024-12-30 is exactly 365.
  const Case cases[] = {
      {"dates", {"--from", "2025-03-01", "--to", "2025-03-31"}, {{2025, 3, 1}, {2025, 3, 31}}, {2025, 3, 6}},
      {"with =", {"--from=2024-12-30", "--to=2025-01-02"}, {{2024, 12, 30}, {2025, 1, 2}}, {2025, 3, 6}},
      {"yesterday", {"--from", "yesterday", "--to", "yesterday"}, {{2025, 3, 5}, {2025, 3, 5}}, {2025, 3, 6}},
      {"today", {"--from", "today", "--to", "today"}, {{2025, 3, 6}, {2025, 3, 6}}, {2025, 3, 6}},
      {"--today after the words", {"--from", "yesterday", "--to", "today", "--today", "2025-01-01"},
       {{2024, 12, 31}, {2025, 1, 1}}, {2025, 1, 1}},
      {"past today", {"--to", "2025-12-31", "--from", "2025-03-01"}, {{2025, 3, 1}, {2025, 12, 31}}, {2025, 3, 6}},
      {"the last of a name wins", {"--from", "2025-03-01", "--from", "2025-03-02"}, {{2025, 3, 2}, {2025, 4, 3}},
       {2025, 3, 6}},
      {"the full 365 days", {"--from", "2024-01-01", "--to", "2024-12-30"}, {{2024, 1, 1}, {2024, 12, 30}},
       {2025, 3, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandLine line;
    const Status s = Parse(c.args, line);
    // A failed ASSERT leaves the whole test, not just this row, so later rows are not tried; the
    // EXPECTs below let the loop go on.
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(line.run.window, c.window);
    EXPECT_EQ(line.run.today, c.today);
  }
  CommandLine line;
  ASSERT_TRUE(Parse({"--stats-collection", "stats_2025q2", "--report=/tmp/r.json", "--dry-run"}, line).ok());
  EXPECT_EQ(line.run.statsCollection, "stats_2025q2");
  EXPECT_EQ(line.run.reportPath, "/tmp/r.json");
  EXPECT_TRUE(line.run.dryRun);
  // The settings that were not given are checked too: records are read without grouping, one day
  // at a time.
  EXPECT_FALSE(line.run.groupOnStore);
  EXPECT_EQ(line.run.parallel, 1);

  // The grouped read, with the most days at once and with one; the record path day by day.
  for (const auto& [args, parallel] : {std::pair{std::vector<std::string>{"--group-on-store", "--parallel=16"}, 16},
                                       std::pair{std::vector<std::string>{"--group-on-store", "--parallel", "1"}, 1},
                                       std::pair{std::vector<std::string>{"--group-on-store"}, 1},
                                       std::pair{std::vector<std::string>{"--parallel", "2"}, 2}}) {
    // A new CommandLine for each row, so that nothing an earlier row set can pass for this row's
    // result.
    CommandLine grouped;
    const Status s = Parse(args, grouped);
    ASSERT_TRUE(s.ok()) << s.message();
    // The expected flag is taken from the first argument, so a row that wants grouping must put
    // --group-on-store first. The last row starts with --parallel and expects the flag to stay off
    // while the number is still kept.
    EXPECT_EQ(grouped.run.groupOnStore, args.front() == "--group-on-store");
    EXPECT_EQ(grouped.run.parallel, parallel);
  }
}

// Every form --from and --to take, and texts near them that are refused with the list of
// the forms. Today is 2025-03-06.
TEST(Options, RelativeDays) {
  struct Case {
    const char* text;
    std::optional<CalendarDate> day;  // none: refused
    const char* shown = "";           // as the report and --help name it
  };
  // The match is exact in case, spacing and digits: no sign, no leading zero, no space at either
  // end. Only 1 may go with "day" as well as "days"; "0 day ago" and "3 day ago" are refused. The
  // count stops at 365, which from 2025-03-06 gives 2024-03-06.
  const Case cases[] = {
      {"2025-03-01", CalendarDate{2025, 3, 1}, "2025-03-01"},
      {"today", CalendarDate{2025, 3, 6}, "today"},
      {"yesterday", CalendarDate{2025, 3, 5}, "yesterday"},
      {"0 days ago", CalendarDate{2025, 3, 6}, "today"},
      {"1 day ago", CalendarDate{2025, 3, 5}, "yesterday"},
      {"1 days ago", CalendarDate{2025, 3, 5}, "yesterday"},
      {"3 days ago", CalendarDate{2025, 3, 3}, "3 days ago"},
      {"7 days ago", CalendarDate{2025, 2, 27}, "7 days ago"},
      {"365 days ago", CalendarDate{2024, 3, 6}, "365 days ago"},
      {"366 days ago", std::nullopt},
      {"1000 days ago", std::nullopt},
      {"-1 days ago", std::nullopt},
      {"+3 days ago", std::nullopt},
      {"03 days ago", std::nullopt},
      {"3 day ago", std::nullopt},
      {"0 day ago", std::nullopt},
      {"3 days", std::nullopt},
      {"3 days ago ", std::nullopt},
      {" 3 days ago", std::nullopt},
      {"3  days ago", std::nullopt},
      {"3 Days Ago", std::nullopt},
      {"three days ago", std::nullopt},
      {"1.5 days ago", std::nullopt},
      {"3 days from now", std::nullopt},
      {"tomorrow", std::nullopt},
      {"Today", std::nullopt},
      {"now", std::nullopt},
      {"-3", std::nullopt},
      {"", std::nullopt},
      {"2025-3-1", std::nullopt},
      {"20250301", std::nullopt},
  };
  for (const Case& c : cases) {
    // Both options go through every row, so a form that one takes and the other refuses would show
    // up here.
    for (const char* option : {"--from", "--to"}) {
      SCOPED_TRACE(std::string(option) + " \"" + c.text + "\"");
      // The other end of the window is the day itself, so that every accepted day makes a
      // window of one day.
      CommandLine line;
      // The option is compared as a std::string because two char pointers would compare addresses,
      // not text. For "yesterday" under --to the arguments become --to yesterday --from
      // 2025-03-05. A refused text gets a valid other end, so the error can only come from the
      // text itself.
      const Status s = Parse({option, c.text, option == std::string("--from") ? "--to" : "--from",
                              c.day ? DateText(*c.day) : "2025-03-01"},
                             line);
      if (!c.day) {
        ASSERT_FALSE(s.ok());
        // The whole message is compared, not a part of it, so a change to its wording or to the
        // 365 limit must be made here too. The refused text is quoted just as given, with its
        // spaces, and an empty one shows as a pair of quotes.
        EXPECT_EQ(s.message(), fmt::format("{}: \"{}\" is not a day; give YYYY-MM-DD (1970 to 9999), today, "
                                           "yesterday, or \"N days ago\" (N a whole number from 0 to 365, \"1 day "
                                           "ago\" too)",
                                           option, c.text));
        // A refused row has no day, and the checks below read *c.day, so it must not reach them.
        continue;
      }
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(line.run.window, (Window{*c.day, *c.day}));
      // The text kept for display is put in one form, whatever was typed: "0 days ago" reads today
      // and "1 day ago" reads yesterday, while an absolute date stays a date.
      EXPECT_EQ((option == std::string("--from") ? line.from : line.to).Text(), c.shown);
    }
  }
  // The nightly recipe: yesterday and the two days before it, counted from --today too.
  CommandLine night;
  ASSERT_TRUE(Parse({"--from", "3 days ago", "--to", "yesterday", "--today", "2025-01-02"}, night).ok());
  EXPECT_EQ(night.run.window, (Window{{2024, 12, 30}, {2025, 1, 1}}));
  // A window of relative days that would start before 1970 is refused as a window.
  CommandLine early;
  // 365 days before 1970-06-01 is 1969-06-01. The text is a valid form, so the refusal has to come
  // after it is turned into a date.
  EXPECT_FALSE(Parse({"--from", "365 days ago", "--to", "today", "--today", "1970-06-01"}, early).ok());
}

TEST(Options, Errors) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // Window errors name the ends as they were typed and then the dates they stand for: --from today
  // --to yesterday ends 2025-03-05 before it starts 2025-03-06. A single end is checked against
  // the other's default, so --from 2025-04-04 fails against 2025-04-03. Arguments are numbered
  // from 1 in the UTF-8 errors, where the option's name counts as one.
  const Case cases[] = {
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"extra"}, "unknown option extra"},
      {{"--from"}, "--from needs a DATE"},
      {{"--dry-run=yes"}, "--dry-run takes no value"},
      {{"--from", "2025-02-30"}, "--from: \"2025-02-30\" is not a day; give YYYY-MM-DD (1970 to 9999), today"},
      {{"--from", "1969-12-31"}, "--from: \"1969-12-31\" is not a day; give YYYY-MM-DD (1970 to 9999)"},
      {{"--today", "yesterday"}, "--today: \"yesterday\" is not a date"},
      {{"--from", "2025-04-03", "--to", "2025-02-17"},
       "--from 2025-04-03 --to 2025-02-17: the window ends (2025-02-17) before it starts (2025-04-03)"},
      {{"--from", "today", "--to", "yesterday"},
       "--from today --to yesterday: the window ends (2025-03-05) before it starts (2025-03-06)"},
      {{"--from", "2024-01-01", "--to", "2024-12-31"}, "holds 366 days, more than the 365 a run may count"},
      {{"--from", "2025-04-04"}, "the window ends (2025-04-03) before it starts (2025-04-04)"},
      {{"--stats-collection", "a$b"}, "--stats-collection: the collection name holds '$'"},
      {{"--report="}, "--report: the file name is empty"},
      {{"--group-on-store", "--parallel", "0"}, "--parallel: \"0\" is not a number from 1 to 16"},
      {{"--group-on-store", "--parallel", "17"}, "--parallel: \"17\" is not a number from 1 to 16"},
      {{"--group-on-store", "--parallel=4x"}, "--parallel: \"4x\" is not a number from 1 to 16"},
      {{"--group-on-store", "--parallel", "-2"}, "is not a number from 1 to 16"},
      {{"--group-on-store", "--parallel"}, "--parallel needs a N"},
      // Bytes that are not UTF-8 are refused, and not repeated.
      {{"--stats-collection", "stats\xff"}, "argument 2 is not UTF-8 text"},
      {{"--from=2025-03-0\xc3"}, "argument 1 is not UTF-8 text"},
      {{"--\xe4\xb8"}, "argument 1 is not UTF-8 text"},
      // Two outputs are one file however the paths spell it.
      {{"--report", "r.json", "--report-page", "./r.json"}, "--report-page names the report's own file"},
      {{"--report", "r.json", "--metrics", "x/../r.json"}, "--metrics names the report's or the page's file"},
  };
  for (const Case& c : cases) {
    // The first argument names the row in a failure, so no row may have an empty list.
    SCOPED_TRACE(c.args.front());
    CommandLine line;
    const Status s = Parse(c.args, line);
    EXPECT_FALSE(s.ok());
    // Only a part of the message is looked for, so a row can give just the words that matter to
    // it.
    EXPECT_NE(s.message().find(c.error), std::string::npos) << s.message();
  }
  // --help and --version go through with a window that a run would refuse.
  CommandLine line;
  ASSERT_TRUE(Parse({"--from", "yesterday", "--help"}, line).ok());
  EXPECT_EQ(line.action, Action::kHelp);
  ASSERT_TRUE(Parse({"-h"}, line).ok());
  EXPECT_EQ(line.action, Action::kHelp);
}

// --report replaces nothing but a report of the job (or an empty file): a slip that names
// the job's binary or a document is a usage error.
TEST(Options, ReportReplacesOnlyAReport) {
  const std::string folder = testing::TempDir() + "/report-targets";
  std::filesystem::create_directories(folder);
  struct Case {
    const char* name;
    const char* content;  // null: nothing there
    bool accepted;
  };
  // The program's bytes are written as two literals because E is a hex digit and would otherwise
  // be read as part of the \x7f escape. The half-written report starts like a real one but is not
  // complete JSON, and that is enough to refuse it.
  const Case cases[] = {
      {"nothing there", nullptr, true},
      {"an empty file", "", true},
      {"an earlier report", "{\"report_format\": 1, \"version\": \"2.0.0\"}\n", true},
      {"a program", "\x7f" "ELF\x02\x01\x01", false},
      {"JSON of someone else's", "{\"name\": \"x\"}", false},
      {"a half-written report", "{\"report_format\": 1,", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each file is named by its row's index, and the page check after the loop opens "/2" as the
    // earlier report. A row put in before that one would shift the number.
    const std::string path = folder + "/" + std::to_string(&c - cases);
    // The temporary folder may still hold files of an earlier run, and one left here would spoil
    // the row that needs nothing there.
    std::filesystem::remove(path);
    // A null content writes no file, while "" creates an empty one; the two are separate rows.
    if (c.content) std::ofstream(path, std::ios::binary) << c.content;
    CommandLine line;
    const Status s = Parse({"--report", path}, line);
    EXPECT_EQ(s.ok(), c.accepted) << s.message();
    if (!c.accepted) {
      EXPECT_NE(s.message().find("is not a report of stats_job; it is not replaced"), std::string::npos) << s.message();
      // A refused path is not kept in the settings either, so a caller cannot go on to write to
      // it.
      EXPECT_TRUE(line.run.reportPath.empty());
    }
  }
  // A page is replaced only by a page, a report only by a report.
  const std::string report = folder + "/2";  // "an earlier report"
  CommandLine page;
  // The file is a valid report that the loop has just shown --report accepts, so this refusal
  // comes from its kind and not from broken content.
  EXPECT_NE(Parse({"--report-page", report}, page).message().find("is not a report page of stats_job"),
            std::string::npos);
  CommandLine line;
  const Status s = Parse({"--report", folder}, line);
  EXPECT_NE(s.message().find("is a folder and is not a report of stats_job"), std::string::npos) << s.message();
  // /dev/null exists but is neither a file nor a folder, and it gets a message of its own.
  EXPECT_NE(Parse({"--report", "/dev/null"}, line).message().find("is not a regular file"), std::string::npos);
}

TEST(Options, CollectionNamesMongoDbRefuses) {
  struct Case {
    // A std::string and not a char pointer, since one name has a zero byte inside: it is built
    // with its length, 3, or it would end after the "a".
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"temp_tongji_wxtpl_20250410", true},
      {"stats.by_day", true},
      {"统计", true},
      {std::string(250, 'c'), true},  // "push." and 250 bytes: the 255 of a namespace
      {std::string(251, 'c'), false},
      {"", false},
      {"a$b", false},
      {"$cmd", false},
      {std::string("a\0b", 3), false},
      {".hidden", false},
      {"system.users", false},
  };
  for (const Case& c : cases) {
    // A long name is shown by its size, such as "251 bytes", to keep the failure text readable.
    SCOPED_TRACE(c.name.size() > 40 ? std::to_string(c.name.size()) + " bytes" : c.name);
    const Status s = CheckCollectionName(c.name);
    EXPECT_EQ(s.ok(), c.ok) << s.message();
  }
}

// --help and the usage line come from the table: every option, its argument and default,
// and the value in use where it differs.
TEST(Options, HelpIsDerivedFromTheTable) {
  CommandLine line;
  // The window and the collection differ from their defaults so that the help has values in use to
  // show.
  ASSERT_TRUE(Parse({"--from", "yesterday", "--to", "yesterday", "--stats-collection", "other"}, line).ok());
  const std::string usage = UsageLine(), help = OptionsHelp(line);
  // The loop walks the table itself, so a new option is checked here without a change to the test.
  for (const OptionSpec& option : OptionTable()) {
    SCOPED_TRACE(option.name);
    // A flag is shown by its name alone, an option with a value as its name, a space and its
    // argument, as in "--from DATE". The usage line puts each in brackets.
    const std::string shown = option.argument.empty()
                                  ? std::string(option.name)
                                  : std::string(option.name) + " " + std::string(option.argument);
    EXPECT_NE(usage.find("[" + shown + "]"), std::string::npos) << usage;
    EXPECT_NE(help.find(shown), std::string::npos) << help;
  }
  // The value in use is the word that was typed, not the date 2025-03-05 it stands for.
  EXPECT_NE(help.find("default 2025-02-17; in use: yesterday"), std::string::npos) << help;
  EXPECT_NE(help.find("default temp_tongji_wxtpl_20250410; in use: other"), std::string::npos) << help;
  EXPECT_NE(help.find("-h, --help"), std::string::npos) << help;
}

}  // namespace
}  // namespace stats
