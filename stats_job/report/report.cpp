#include "stats_job/report/report.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pushstats/common/log.h"
#include "stats_job/core/atomic_file.h"
#include "stats_job/report/report_page.h"
#include "stats_job/core/stop_flag.h"
#include "stats_job/version.h"

namespace stats {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, static_cast<std::size_t>(Pass::kCount)> kPassNames{"push_log", "users"};

// "2025-04-10T02:00:01+08:00": local time with its offset.
std::string IsoTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text + OffsetText(local.tm_gmtoff);
}

// An option that was not given, a store not set up: null.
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

Json OptionsJson(const OptionValues& values) {
  Json options = Json::object();
  for (const auto& [name, value] : values) {
    if (const bool* on = std::get_if<bool>(&value)) options[name] = *on;
    if (const std::string* text = std::get_if<std::string>(&value)) options[name] = TextOrNull(*text);
  }
  return options;
}

}  // namespace

RunReport::RunReport(std::string path, std::string pagePath, std::time_t started)
    : path_(std::move(path)), pagePath_(std::move(pagePath)), started_(started) {}

void RunReport::SetRun(const RunOptions& run, OptionValues options) {
  const std::lock_guard lock(mutex_);
  run_ = run;
  options_ = std::move(options);
}

void RunReport::SetStores(std::string push, std::string main) {
  const std::lock_guard lock(mutex_);
  pushStore_ = std::move(push);
  mainStore_ = std::move(main);
}

void RunReport::Enter(Step step) {
  {
    const std::lock_guard lock(mutex_);
    step_ = step;
    if (step == Step::kPushLogRead) passes_[static_cast<std::size_t>(Pass::kPushLogRead)].state = PassRecord::State::kRunning;
    if (step == Step::kUserRead) passes_[static_cast<std::size_t>(Pass::kUserRead)].state = PassRecord::State::kRunning;
  }
  if (Status s = Write(); !s.ok()) pushstats::common::Log(fmt::format("report not written: {}", s.message()));
}

void RunReport::PassEnded(Pass pass, const PassStats& stats, bool complete, std::int64_t withPhone) {
  const std::lock_guard lock(mutex_);
  PassRecord& record = passes_[static_cast<std::size_t>(pass)];
  record.state = complete ? PassRecord::State::kComplete : PassRecord::State::kEndedEarly;
  record.stats = stats;
  record.withPhone = withPhone;
}

void RunReport::SetGroupedRead(std::int64_t groups, std::int64_t oneByOne) {
  const std::lock_guard lock(mutex_);
  PassRecord& record = passes_[static_cast<std::size_t>(Pass::kPushLogRead)];
  record.groups = groups;
  record.oneByOne = oneByOne;
}

void RunReport::SetIndexWarnings(std::vector<IndexWarning> warnings) {
  const std::lock_guard lock(mutex_);
  indexWarnings_ = std::move(warnings);
}

void RunReport::SetCounts(const DayTable& table) {
  std::vector<DayCounts> counts;
  counts.reserve(table.size());
  for (const auto& [day, record] : table) {
    DayCounts& c = counts.emplace_back();
    c.ymd = day.key;
    c.figures = FiguresOf(*record);
  }
  const std::lock_guard lock(mutex_);
  counts_ = std::move(counts);
}

void RunReport::SetWriteBack(const WriteBackReport& writeBack) {
  {
    const std::lock_guard lock(mutex_);
    writeBack_ = writeBack;
  }
  if (Status s = Write(); !s.ok()) pushstats::common::Log(fmt::format("report not written: {}", s.message()));
}

void RunReport::SetDaysWithoutEvidence(std::vector<std::string> over, std::vector<std::string> notOver) {
  const std::lock_guard lock(mutex_);
  withoutEvidence_ = std::move(over);
  notOver_ = std::move(notOver);
}

int RunReport::End(Ending ending, std::string reason, int signal) {
  int status = 0;
  {
    const std::lock_guard lock(mutex_);
    if (ending_ == Ending::kRunning && ending != Ending::kRunning) {
      ending_ = ending;
      reason_ = std::move(reason);
      signal_ = signal;
      ended_ = std::time(nullptr);
    }
    status = ExitStatus(ending_, signal_);
  }
  if (path_.empty() && pagePath_.empty()) return status;
  // One text for both, so that the page embeds the report as it was written.
  const std::lock_guard lock(writeMutex_);
  const std::string text = ToJson() + "\n";
  const std::pair<const char*, Status> written[] = {
      {"report", path_.empty() ? Status::Ok() : ReplaceFile(path_, text)},
      {"report page", pagePath_.empty() ? Status::Ok() : WriteReportPage(pagePath_, {{ReportText{text, "the run's report"}}})}};
  for (const auto& [what, s] : written) {
    if (s.ok()) continue;
    pushstats::common::Log(fmt::format("{} not written: {}", what, s.message()));
    if (status == kExitOk) status = kExitFailed;
  }
  return status;
}

int RunReport::ForceEnd(int signal) {
  std::string reason;
  {
    const std::lock_guard lock(mutex_);
    reason = fmt::format("stopped by {} during {}; the process ended without waiting for it", SignalName(signal),
                         RowOf(step_).text);
  }
  return End(Ending::kStopped, std::move(reason), signal);
}

Status RunReport::Write() const {
  if (path_.empty()) return Status::Ok();
  // The state is taken under the write lock, so that a later state is never overwritten by
  // an earlier one.
  const std::lock_guard lock(writeMutex_);
  return ReplaceFile(path_, ToJson() + "\n");
}

Status RunReport::WritePage() const {
  if (pagePath_.empty()) return Status::Ok();
  const std::lock_guard lock(writeMutex_);
  const std::string text = ToJson() + "\n";
  return WriteReportPage(pagePath_, {{ReportText{text, "the run's report"}}});
}

std::string RunReport::ToJson() const {
  const std::lock_guard lock(mutex_);
  Json report;
  report["report_format"] = 1;
  report["version"] = kVersion;

  // The window's days, in order: every one of them is in exactly one of the four lists.
  std::vector<std::string> days;
  if (run_) {
    const RunOptions& run = *run_;
    const Window& window = run.window;
    const CreateTimeBounds bounds = WindowBounds(window);
    for (std::int64_t i = 0; i < std::min<std::int64_t>(window.Days(), kMaxWindowDays); ++i) {
      days.push_back(DateText(AddDays(window.first, i)));
    }
    report["window"] = {{"from", DateText(window.first)},
                        {"to", DateText(window.last)},
                        {"days", window.Days()},
                        {"today", DateText(run.today)},
                        {"reaches_past_today", DaysFromCivil(window.last) > DaysFromCivil(run.today)},
                        {"create_time_from", bounds.from},
                        {"create_time_to", bounds.to}};
    report["statistics"] = {{"database", kPushDb}, {"collection", run.statsCollection}};
    report["settings"] = {{"options", OptionsJson(options_)},
                          {"push_store", TextOrNull(pushStore_)},
                          {"main_store", TextOrNull(mainStore_)}};
  } else {
    report["window"] = nullptr;
    report["statistics"] = nullptr;
    report["settings"] = nullptr;
  }

  report["started"] = IsoTime(started_);
  report["ended"] = ending_ == Ending::kRunning ? Json(nullptr) : Json(IsoTime(ended_));
  const int status = ExitStatus(ending_, signal_);
  report["exit"] = {{"status", ending_ == Ending::kRunning ? Json(nullptr) : Json(status)},
                    {"ending", RowOf(ending_).name},
                    {"reason", reason_},
                    {"step", RowOf(step_).name},
                    {"signal", signal_ != 0 ? Json(SignalName(signal_)) : Json(nullptr)}};

  static constexpr std::array<std::string_view, 4> kStates{"not_started", "running", "complete", "ended_early"};
  Json passes = Json::object();
  for (std::size_t p = 0; p < passes_.size(); ++p) {
    const PassRecord& record = passes_[p];
    const bool ended = record.state == PassRecord::State::kComplete || record.state == PassRecord::State::kEndedEarly;
    Json pass = {{"status", kStates[static_cast<std::size_t>(record.state)]},
                 {"read", ended ? Json(record.stats.read) : Json(nullptr)},
                 {"skipped", ended ? Json(record.stats.skipped) : Json(nullptr)}};
    if (static_cast<Pass>(p) == Pass::kUserRead) {
      pass["with_phone"] = ended ? Json(record.withPhone) : Json(nullptr);
      pass["in_store"] = ended && record.stats.inStore ? Json(*record.stats.inStore) : Json(nullptr);
    }
    if (static_cast<Pass>(p) == Pass::kPushLogRead) {
      // How the push log was read; the groups of a grouped read only, the records read one by
      // one of a read by day.
      const bool grouped = run_ && run_->groupOnStore;
      const bool byDay = grouped || (run_ && run_->parallelGiven);
      pass["path"] = grouped ? "grouped" : byDay ? "records_by_day" : "records";
      pass["groups"] = grouped && ended ? Json(record.groups) : Json(nullptr);
      pass["read_one_by_one"] = byDay && ended ? Json(record.oneByOne) : Json(nullptr);
    }
    pass["retries"] = RetriesJson(record.stats.retries);
    passes[std::string(kPassNames[p])] = std::move(pass);
  }
  report["passes"] = std::move(passes);
  // Every record each pass read, counted or held under a reason: read = counted +
  // counted_by_rules + not_counted.
  Json ledgers = Json::object();
  for (std::size_t p = 0; p < passes_.size(); ++p) {
    const PassRecord& record = passes_[p];
    const bool ended = record.state == PassRecord::State::kComplete || record.state == PassRecord::State::kEndedEarly;
    ledgers[std::string(kPassNames[p])] = ended ? LedgerJson(record.stats.read, record.stats.ledger) : Json(nullptr);
  }
  report["ledgers"] = std::move(ledgers);

  Json dayCounts = Json::array();
  for (const DayCounts& day : counts_) {
    Json entry = {{"ymd", day.ymd}};
    for (const PushKind kind : kPushKinds) {
      Json& figures = entry[std::string(NamesOf(kind).prefix)] = Json::object();
      for (std::size_t f = 0; f < kFigureCount; ++f) {
        figures[std::string(kFigures[f].reportKey)] = day.figures[IndexOf(kind)][f];
      }
    }
    dayCounts.push_back(std::move(entry));
  }
  report["days"] = std::move(dayCounts);

  report["documents_updated"] = writeBack_.documents;
  report["days_updated"] = writeBack_.updated;
  report["days_without_document"] = writeBack_.withoutDocument;
  report["days_failed"] = writeBack_.failed;
  report["days_without_evidence"] = withoutEvidence_;
  report["days_not_over"] = notOver_;
  std::unordered_set<std::string> sent(writeBack_.updated.begin(), writeBack_.updated.end());
  sent.insert(writeBack_.withoutDocument.begin(), writeBack_.withoutDocument.end());
  sent.insert(writeBack_.failed.begin(), writeBack_.failed.end());
  sent.insert(withoutEvidence_.begin(), withoutEvidence_.end());
  sent.insert(notOver_.begin(), notOver_.end());
  Json notSent = Json::array();
  for (const std::string& day : days) {
    if (!sent.contains(day)) notSent.push_back(day);
  }
  report["days_not_sent"] = std::move(notSent);
  report["update_retries"] = RetriesJson(writeBack_.retries);
  Json indexes = Json::array();
  for (const IndexWarning& w : indexWarnings_) {
    indexes.push_back({{"collection", w.collection}, {"lacks", w.lacks}, {"effect", w.effect}, {"command", w.command}});
  }
  report["index_warnings"] = std::move(indexes);
  // Text from outside (an argument, a setting, a store's error) is UTF-8 when it gets here;
  // should a byte that is not slip through, it is replaced, never the end of the process.
  return report.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace stats
