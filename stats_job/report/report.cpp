#include "stats_job/report/report.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pushstats/common/log.h"
#include "stats_job/core/atomic_file.h"
#include "stats_job/core/stop_flag.h"
#include "stats_job/report/metrics.h"
#include "stats_job/report/report_page.h"
#include "stats_job/version.h"

namespace stats {

namespace {

using Json = nlohmann::ordered_json;

// A store not set up, an option not given: null.
Json TextOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// A pass's ledger: what it read, counted, and held under each reason, with an example.
Json LedgerJson(std::int64_t read, const Ledger& ledger) {
  Json reasons = Json::array();
  for (const Ledger::Line& line : ledger.Lines()) {
    const Example* example = line.example;
    reasons.push_back({{"reason", RowOf(line.reason).name},
                       {"kind", KindName(line.bsonType)},
                       {"count", line.records},
                       {"counted_by_rules", RowOf(line.reason).counted},
                       {"text", ReasonText(line.reason, line.bsonType)},
                       {"example_id", example && !example->id.empty() ? Json(example->id) : Json(nullptr)}});
  }
  return {{"read", read},
          {"counted", ledger.counted()},
          {"counted_by_rules", ledger.Held(true)},
          {"not_counted", ledger.Held(false)},
          {"reasons", std::move(reasons)}};
}

// Units read again, or updates sent again, each with the failure that made it needed.
Json RetriesJson(const std::vector<Retry>& retries) {
  Json list = Json::array();
  for (const Retry& r : retries) list.push_back({{"unit", r.unit}, {"attempt", r.attempt}, {"cause", r.cause}});
  return list;
}

// Options given with their values; those not given as null, flags as true or false.
Json OptionsJson(const OptionValues& values) {
  Json options = Json::object();
  for (const auto& [name, value] : values) {
    if (const bool* on = std::get_if<bool>(&value)) options[name] = *on;
    if (const std::string* text = std::get_if<std::string>(&value)) options[name] = *text;
    if (std::holds_alternative<std::monostate>(value)) options[name] = nullptr;
  }
  return options;
}

Json PassesJson(const RunSnapshot& run) {
  static constexpr std::array<std::string_view, 4> kStates{"not_started", "running", "complete", "ended_early"};
  Json passes = Json::object();
  for (std::size_t p = 0; p < run.passes.size(); ++p) {
    const PassRecord& record = run.passes[p];
    const bool ended = record.Ended();
    Json pass = {{"status", kStates[static_cast<std::size_t>(record.state)]},
                 {"read", ended ? Json(record.stats.read) : Json(nullptr)},
                 {"skipped", ended ? Json(record.stats.skipped) : Json(nullptr)},
                 {"read_so_far", record.readSoFar}};
    if (static_cast<Pass>(p) == Pass::kUserRead) {
      pass["with_phone"] = ended ? Json(record.withPhone) : Json(nullptr);
      pass["in_store"] = ended && record.stats.inStore ? Json(*record.stats.inStore) : Json(nullptr);
    }
    if (static_cast<Pass>(p) == Pass::kPushLogRead) {
      // How the push log was read; the groups of a grouped read only, the records read one by
      // one of a read by day.
      const bool grouped = run.run && run.run->groupOnStore;
      const bool byDay = grouped || (run.run && run.run->parallelGiven);
      pass["path"] = grouped ? "grouped" : byDay ? "records_by_day" : "records";
      pass["groups"] = grouped && ended ? Json(record.groups) : Json(nullptr);
      pass["read_one_by_one"] = byDay && ended ? Json(record.oneByOne) : Json(nullptr);
    }
    pass["retries"] = RetriesJson(record.stats.retries);
    passes[std::string(kPassNames[p])] = std::move(pass);
  }
  return passes;
}

Json DayStatesJson(const RunSnapshot& run) {
  Json states = Json::array();
  for (const DayRecord& day : run.days) {
    Json entry = {{"ymd", day.ymd}, {"state", RowOf(day.state).name}, {"documents", day.documents}};
    entry["cause"] = TextOrNull(day.cause);
    entry["partial"] = day.partial;
    // What its documents held in the written fields before the run: an integer, null for a
    // field absent, a text that names another kind ("double 100.5"); null for a day without
    // a document or not checked yet.
    Json stored = nullptr;
    if (day.stored) {
      stored = Json::object();
      for (const PushKind kind : kPushKinds) {
        for (std::size_t f = 0; f < kFigureCount; ++f) {
          if (!kFigures[f].written) continue;
          const StoredValue& value = (*day.stored)[IndexOf(kind)][f];
          stored[FigureName(kind, kFigures[f])] = value.kind == StoredValue::Kind::kInteger ? Json(value.value)
                                                  : value.kind == StoredValue::Kind::kAbsent ? Json(nullptr)
                                                                                              : Json(value.text);
        }
      }
    }
    entry["stored_before"] = std::move(stored);
    // Written, partial or planned: what the write changed (or would change).
    entry["change"] = day.change ? Json(RowOf(*day.change).name) : Json(nullptr);
    entry["change_text"] = day.change == DayChange::kChanged && day.stored && day.figures
                               ? Json(ChangeText(*day.stored, *day.figures))
                               : Json(nullptr);
    states.push_back(std::move(entry));
  }
  return states;
}

}  // namespace

std::string IsoTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text + OffsetText(local.tm_gmtoff);
}

std::string ReportJson(const RunSnapshot& run, std::time_t updated) {
  Json report;
  report["report_format"] = 1;
  report["version"] = kVersion;
  if (run.run) {
    const RunOptions& options = *run.run;
    const Window& window = options.window;
    const CreateTimeBounds bounds = WindowBounds(window);
    report["window"] = {{"from", DateText(window.first)},
                        {"to", DateText(window.last)},
                        {"days", window.Days()},
                        {"today", DateText(options.today)},
                        {"reaches_past_today", DaysFromCivil(window.last) > DaysFromCivil(options.today)},
                        {"create_time_from", bounds.from},
                        {"create_time_to", bounds.to}};
    report["statistics"] = {{"database", kPushDb}, {"collection", options.statsCollection}};
    report["settings"] = {{"options", OptionsJson(run.options)},
                          {"push_store", TextOrNull(run.pushStore)},
                          {"main_store", TextOrNull(run.mainStore)}};
  } else {
    report["window"] = nullptr;
    report["statistics"] = nullptr;
    report["settings"] = nullptr;
  }
  const bool running = run.ending == Ending::kRunning;
  report["started"] = IsoTime(run.started);
  report["ended"] = running ? Json(nullptr) : Json(IsoTime(run.ended));
  report["last_change"] = IsoTime(run.lastChange);
  report["updated"] = IsoTime(updated);
  report["exit"] = {{"status", running ? Json(nullptr) : Json(ExitStatus(run.ending, run.signal))},
                    {"ending", RowOf(run.ending).name},
                    {"reason", run.reason},
                    {"step", RowOf(run.step).name},
                    {"signal", run.signal != 0 ? Json(SignalName(run.signal)) : Json(nullptr)}};
  report["passes"] = PassesJson(run);
  // Every record each pass read, counted or held under a reason: read = counted +
  // counted_by_rules + not_counted.
  Json ledgers = Json::object();
  for (std::size_t p = 0; p < run.passes.size(); ++p) {
    const PassRecord& record = run.passes[p];
    ledgers[std::string(kPassNames[p])] = record.Ended() ? LedgerJson(record.stats.read, record.stats.ledger)
                                                         : Json(nullptr);
  }
  report["ledgers"] = std::move(ledgers);

  Json dayCounts = Json::array();
  if (run.countsFinal) {
    for (const DayRecord& day : run.days) {
      if (!day.figures) continue;
      Json entry = {{"ymd", day.ymd}};
      for (const PushKind kind : kPushKinds) {
        Json& figures = entry[std::string(NamesOf(kind).prefix)] = Json::object();
        for (std::size_t f = 0; f < kFigureCount; ++f) {
          figures[std::string(kFigures[f].reportKey)] = (*day.figures)[IndexOf(kind)][f];
        }
      }
      dayCounts.push_back(std::move(entry));
    }
  }
  report["days"] = std::move(dayCounts);
  report["day_states"] = DayStatesJson(run);
  report["documents_updated"] = run.documentsUpdated;
  for (const std::string_view list : kDayLists) report[std::string(list)] = run.DaysOfList(list);
  report["update_retries"] = RetriesJson(run.updateRetries);
  Json indexes = Json::array();
  for (const IndexWarning& w : run.indexWarnings) {
    indexes.push_back({{"collection", w.collection}, {"lacks", w.lacks}, {"effect", w.effect}, {"command", w.command}});
  }
  report["index_warnings"] = std::move(indexes);
  // Text from outside (an argument, a setting, a store's error) is UTF-8 when it gets here;
  // should a byte that is not slip through, it is replaced, never the end of the process.
  return report.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

RunReport::RunReport(RunModel& model, OutputPaths paths, CarriedMetrics carried)
    : model_(model), paths_(std::move(paths)), carried_(carried) {}

RunReport::~RunReport() {
  // The model may outlive this writer: it tells nobody from here on.
  model_.SetObserver(nullptr);
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
}

void RunReport::Attach() {
  model_.SetObserver([this](RunModel::Change change) {
    // A step and the end on the thread that makes them: once it goes on, the outputs say
    // so. A day's change (one per update of the write-back) goes to the writer.
    if (change != RunModel::Change::kDays) {
      (void)Write();
      return;
    }
    {
      const std::lock_guard lock(wakeMutex_);
      changed_ = true;
    }
    wake_.notify_one();
  });
  if (paths_.any()) writer_ = std::jthread([this](std::stop_token stop) { Writer(stop); });
}

void RunReport::Writer(std::stop_token stop) {
  std::unique_lock lock(wakeMutex_);
  while (true) {
    wake_.wait_for(lock, stop, kHeartbeat, [this] { return changed_; });
    if (stop.stop_requested() || model_.Ended()) return;
    // Every change made while the last write went on is in the next one.
    changed_ = false;
    lock.unlock();
    (void)Write();
    lock.lock();
  }
}

Status RunReport::Write(bool log) {
  if (!paths_.any()) return Status::Ok();
  // The snapshot is taken under the write lock, so that a later state is never overwritten
  // by an earlier one.
  const std::lock_guard lock(writeMutex_);
  const RunSnapshot run = model_.Snapshot();
  const std::string text = ReportJson(run, std::time(nullptr));
  struct Output {
    const char* what;    // in the log line
    const char* option;  // in the error
    const std::string& path;
    std::function<Status()> write;
  };
  // The report last: a reader who sees a state in it finds the page and the metrics at
  // least as far.
  const Output outputs[] = {
      {"report page", "--report-page", paths_.page,
       [&] { return WriteReportPage(paths_.page, {{ReportText{text, "the run's report"}}}); }},
      {"metrics", "--metrics", paths_.metrics,
       [&] { return ReplaceFile(paths_.metrics, MetricsText(run, carried_)); }},
      {"report", "--report", paths_.report, [&] { return ReplaceFile(paths_.report, text); }},
  };
  Status first;
  std::string failures;
  for (const Output& output : outputs) {
    if (output.path.empty()) continue;
    const Status s = output.write();
    if (s.ok()) continue;
    failures += fmt::format("{} not written: {}\n", output.what, s.message());
    if (first.ok()) first = Error(CodeOf(s), fmt::format("{} {}", output.option, s.message()));
  }
  // A failure repeated with the same cause is logged once.
  if (log && failures != lastFailure_ && !failures.empty()) {
    std::istringstream lines(failures);
    for (std::string line; std::getline(lines, line);) pushstats::common::Log(line);
  }
  lastFailure_ = failures;
  return first;
}

std::string RunReport::ToJson() const { return ReportJson(model_.Snapshot(), std::time(nullptr)); }

}  // namespace stats
