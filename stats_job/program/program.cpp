// The program around the run: the command line, the report, the day table, the zone and
// the settings, before the run contacts a store.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <iostream>

#include <fmt/format.h>

#include "pushstats/common/log.h"
#include "pushstats/mongodb/driver.h"
#include "stats_job/core/collections.h"
#include "stats_job/core/daily_figures.h"
#include "stats_job/program/options.h"
#include "stats_job/program/output_lock.h"
#include "stats_job/program/run.h"
#include "stats_job/program/std_streams.h"
#include "stats_job/program/stop_signal.h"
#include "stats_job/report/endings_help.h"
#include "stats_job/report/metrics.h"
#include "stats_job/version.h"

namespace stats {

using pushstats::common::Log;

namespace {

// The text of a file, or nothing when it cannot be read.
std::string FileText(const std::string& path) {
  if (path.empty()) return {};
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What --help prints: what the job does, then the usage, the options, the settings and the
// exit status.
std::string Help(const CommandLine& line) {
  const RunOptions& options = line.run;
  const CreateTimeBounds bounds = WindowBounds(options.window);
  std::string kinds, fields;
  for (const PushKind kind : kPushKinds) {
    const PushKindNames& names = NamesOf(kind);
    kinds += fmt::format("  {}  {}\n", names.prefix, names.meaning);
    for (const FigureRow& figure : kFigures) {
      if (figure.written) fields += fmt::format("{}\"{}\"", fields.empty() ? "" : ", ", FigureName(kind, figure));
    }
  }
  return fmt::format(
      R"(stats_job {version}
Counts, for every local day from {first} to {last} and for each push kind
{kinds}the users pushed without a phone who bound a phone that same day, and writes the
counts ({fields}) into that day's document of {pushDb}.{stats}
(found by "ymd"). It reads the push log {pushDb}.{log} (create_time from {from}
to before {to}: the window's UTC+8 midnights) and the users of application {app} in
{mainDb}.{users}. Days are local days, so the process's zone must be UTC+8 throughout the
window (TZ=Asia/Shanghai); in any other zone the job stops before reading anything.

Usage: {usage}
{options}
{settings}
{exitStatus}  A stop signal: nothing is written during the checks and reads; during the write-back
  the update in flight is waited for up to {grace} s and the log names the days not
  written. A store that does not answer ends the run {grace} s after the signal; a second
  signal ends it at once.
)",
      fmt::arg("version", kVersion), fmt::arg("first", DateText(options.window.first)),
      fmt::arg("last", DateText(options.window.last)), fmt::arg("kinds", kinds), fmt::arg("fields", fields),
      fmt::arg("pushDb", kPushDb), fmt::arg("stats", options.statsCollection), fmt::arg("log", kPushLog),
      fmt::arg("from", bounds.from), fmt::arg("to", bounds.to), fmt::arg("app", kAppId),
      fmt::arg("mainDb", kMainDb), fmt::arg("users", kUsers), fmt::arg("usage", UsageLine()),
      fmt::arg("options", OptionsHelp(line)), fmt::arg("settings", SettingsHelp()),
      fmt::arg("exitStatus", ExitStatusHelp()), fmt::arg("grace", std::chrono::duration<double>(kStopGrace).count()));
}

// The window in use, after the table line; and a window that is not over yet.
void LogWindow(const RunOptions& options) {
  const Window& window = options.window;
  const CreateTimeBounds bounds = WindowBounds(window);
  Log(fmt::format("window {}: push-log create_time from {} to before {}; statistics in {}.{}", WindowText(window),
                  bounds.from, bounds.to, kPushDb, options.statsCollection));
  // By the clock: a replay of another night (--today) has all its pushes in.
  const CalendarDate today = options.clockDate;
  const std::int64_t ahead = DaysFromCivil(window.last) - DaysFromCivil(today);
  if (ahead > 0) {
    const bool holdsToday = DaysFromCivil(window.first) <= DaysFromCivil(today);
    const std::int64_t days = std::min(ahead, window.Days());
    Log(fmt::format("the window reaches past today ({} at UTC+8): {} of its days {} no pushes yet{}; a run once "
                    "they are over sets their counts",
                    DateText(today), days, days == 1 ? "has" : "have", holdsToday ? " and today's are not all in" : ""));
  } else if (ahead == 0) {
    Log(fmt::format("the window ends today ({} at UTC+8): today's pushes are not all in yet; a run once it is over "
                    "sets its counts", DateText(today)));
  }
}

}  // namespace

int Main(int argc, char** argv, DayTable& table) {
  SecureStandardStreams();
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  CommandLine line;
  const Status parsed = ParseCommandLine(args, std::time(nullptr), line);
  const RunOptions& options = line.run;
  const OutputPaths paths{options.reportPath, options.reportPagePath, options.metricsPath};
  const std::vector<OutputLock::Output> locked{
      {"--report", paths.report}, {"--report-page", paths.page}, {"--metrics", paths.metrics}};
  OutputLock lock;
  // A run refused before it starts says why on the outputs whose lock it holds, so that a
  // scheduler never reads an older run's report instead.
  const auto refuse = [&](const std::string& why) {
    RunModel model;
    RunReport outputs(model, paths, CarriedIn(FileText(paths.metrics)));
    model.End(Ending::kUsageError, why);
    (void)outputs.Write(/*log=*/false);
  };
  if (!parsed.ok()) {
    std::cerr << "stats_job: " << parsed.message() << "; try --help\n";
    // Unless another run holds them.
    if (paths.any() && !Is(lock.Acquire(locked), Code::kLocked)) refuse(parsed.message());
    return kExitUsage;
  }
  if (line.action == Action::kHelp) {
    std::cout << Help(line);
    return kExitOk;
  }
  if (line.action == Action::kVersion) {
    std::cout << "stats_job " << kVersion << "\n";
    return kExitOk;
  }
  if (!options.ignoreLock) {
    // Another run's outputs are its own: a run refused for them writes none of them.
    if (Status s = lock.Acquire(locked); !s.ok()) {
      std::cerr << "stats_job: " << s.message() << "\n";
      if (!Is(s, Code::kLocked)) refuse(s.message());
      return ExitStatus(RowOf(s).ending);
    }
  }
  RunModel model;
  model.Configure(options, OptionValuesOf(line));
  RunReport outputs(model, paths, CarriedIn(FileText(paths.metrics)));
  // The outputs exist from the start: one that cannot be written stops the run before
  // anything else, and a run that dies leaves outputs that say "running", not an older
  // run's.
  if (Status s = outputs.Write(/*log=*/false); !s.ok()) {
    std::cerr << "stats_job: " << s.message() << "\n";
    model.End(Ending::kUsageError, s.message());
    (void)outputs.Write(/*log=*/false);
    return kExitUsage;
  }
  // Before any other thread starts (the outputs' heartbeat, the store driver's), which must
  // not receive the stop signals.
  const StopWatcher stopWatcher;
  outputs.Attach();

  if (Status s = table.Build(options.window); !s.ok()) return Finish(model, outputs, Error(Code::kUsage, s.message()));
  Log(TableLine(table));

  if (const auto mismatch = FirstDayOffOffset(table, kFilterUtcOffset)) {
    const ZoneOrigin zone = ZoneOriginOf(std::getenv("TZ"), std::getenv("TZDIR"));
    const std::string why =
        zone.notLoaded.empty()
            ? fmt::format("the local time zone ({}) is UTC{} on {}, not UTC+08:00; the push-log bounds are UTC+8 "
                          "midnights and the days local days, so the counts would be wrong. Run with "
                          "TZ=Asia/Shanghai (or another zone at UTC+8); nothing was read or written",
                          zone.setting, OffsetText(mismatch->offset), mismatch->day)
            : fmt::format("the local time zone ({}) could not be loaded ({}), so the C library used UTC{}; the "
                          "days are local days at UTC+8. Install the zone files (Debian: tzdata) or set TZDIR to "
                          "their folder; nothing was read or written",
                          zone.setting, zone.notLoaded, OffsetText(mismatch->offset));
    return Finish(model, outputs, Error(Code::kWrongZone, why));
  }
  LogWindow(options);

  Settings settings;
  if (Status s = LoadSettings([](const char* name) { return std::getenv(name); }, settings); !s.ok()) {
    return Finish(model, outputs, Error(Code::kSettings, s.message()));
  }
  // By the clock: a window none of whose days has begun has nothing to count yet.
  if (DaysFromCivil(options.window.first) > DaysFromCivil(options.clockDate)) return NothingToDo(model, outputs);
  pushstats::mongodb::InstallDriverLog();
  return Run(table, settings, model, outputs);
}

}  // namespace stats
