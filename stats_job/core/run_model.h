// The one account of a run. Every day of the window is in exactly one state at every moment,
// with the documents it concerns; the run has one ending and the time of its last change.
// Each step changes the model as it happens; the log's closing lines, the report, its page,
// the metrics and the dry run's plan are renderings of a snapshot of it, and nothing else
// works out a day's state.
//
// Safe from any thread: the run's thread changes it, the stop-signal watcher may end it, and
// the report's writer takes snapshots. The observer is told after every change, outside the
// model's lock, on the thread that made the change.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "stats_job/core/daily_figures.h"
#include "stats_job/core/day_table.h"
#include "stats_job/core/ending.h"
#include "stats_job/core/ledger.h"
#include "stats_job/core/plural.h"
#include "stats_job/core/read_notes.h"
#include "stats_job/core/run_options.h"
#include "stats_job/core/status.h"
#include "stats_job/core/steps.h"
#include "stats_job/core/stored_counts.h"

namespace stats {

enum class DayState : std::uint8_t {
  kPending,          // to be written; nothing sent yet
  kPlanned,          // a dry run: would be written
  kInFlight,         // its update is under way
  kWritten,          // its statistics documents were set
  kPartial,          // today or later: its documents were set with the pushes so far, not final
  kFailed,           // its update failed (cause)
  kNotSent,          // the run ended before its update was sent (or answered); a rerun sets it
  kWithoutDocument,  // no statistics document matches it: nothing to set
  kWithoutEvidence,  // over, without a push record counted under a text userid: not written
  kNotOver,          // today or later, without a push record so far: not written
  kCount
};
inline constexpr std::size_t kDayStateCount = static_cast<std::size_t>(DayState::kCount);

struct DayStateRow {
  std::string_view name;   // in the report's day_states and the page's data-status: "written"
  std::string_view list;   // the report's list that holds such days: "days_updated"
  std::string_view letter; // its mark on the page; empty for a day written
  std::string_view title;  // for people: "without a statistics document"
  std::string_view meaning;
};

// One row per state, in enumerator order.
inline constexpr std::array<DayStateRow, kDayStateCount> kDayStates{{
    {"pending", "days_not_sent", "P", "pending", "not written yet: the run goes on"},
    {"planned", "days_not_sent", "R", "planned", "a dry run: its update would be sent; nothing was written"},
    {"in_flight", "days_not_sent", "U", "update in flight", "its update was sent and has no answer yet"},
    {"written", "days_updated", "", "written", "its statistics documents were set"},
    {"partial", "days_updated", "T", "written in part",
     "today or later: written with the pushes so far, not final; a run once it is over sets its counts"},
    {"failed", "days_failed", "F", "failed", "its update failed; a rerun sets it"},
    {"not_sent", "days_not_sent", "S", "not sent", "the run ended before its update was sent; a rerun sets it"},
    {"without_document", "days_without_document", "D", "without a statistics document",
     "no statistics document has it as ymd: nothing to set"},
    {"without_evidence", "days_without_evidence", "E", "without evidence",
     "no push record was counted under a text user id: not written unless --allow-empty"},
    {"not_over", "days_not_over", "N", "not over", "today or later, without push records so far: not written, as expected"},
}};

constexpr const DayStateRow& RowOf(DayState state) { return kDayStates[static_cast<std::size_t>(state)]; }

static_assert([] {
  for (const DayStateRow& row : kDayStates) {
    if (row.name.empty() || row.list.empty() || row.title.empty() || row.meaning.empty()) return false;
  }
  return true;
}(), "every day state needs a row in kDayStates");

// The report's lists of days, in the order it writes them; together they hold every day of
// the window once (kDayStates maps each state to one of them).
inline constexpr std::array<std::string_view, 6> kDayLists{
    "days_updated", "days_without_document", "days_failed", "days_without_evidence", "days_not_over", "days_not_sent"};

// One day of the window.
struct DayRecord {
  std::string ymd;
  CalendarDate date{};
  DayState state = DayState::kPending;
  // Written: the documents its update set; planned: those it would set; pending and the
  // rest: those the checks found (0 until they have run).
  std::int64_t documents = 0;
  // Why it failed, or why it was not sent.
  std::string cause;
  // Today or later by the clock: its pushes are not all in, its counts not final.
  bool partial = false;
  // Once the evidence is judged: whether the push log has a record of it counted under a
  // text userid. A day without is written (with its zeros) only under EvidencePolicy::kWrite.
  bool evidence = true;
  // Its figures once the reads and the join are done.
  std::optional<DayFigures> figures;
  // What its documents held in the written fields when the checks read them; none for a day
  // without a document.
  std::optional<DayStored> stored;
  // Written (or partial) and planned: what its update changes against stored.
  std::optional<DayChange> change;
};

enum class Pass : std::uint8_t { kPushLogRead, kUserRead, kCount };
inline constexpr std::array<std::string_view, static_cast<std::size_t>(Pass::kCount)> kPassNames{"push_log", "users"};

struct PassRecord {
  enum class State : std::uint8_t { kNotStarted, kRunning, kComplete, kEndedEarly } state = State::kNotStarted;
  std::int64_t readSoFar = 0;  // while it runs
  PassStats stats;             // once it has ended
  std::int64_t withPhone = 0;
  std::int64_t groups = 0, oneByOne = 0;  // a grouped push-log read
  bool Ended() const { return state == State::kComplete || state == State::kEndedEarly; }
};

// The statistics documents of the window as the checks found them: the documents each
// day's update filter ("ymd" equal to the day) matches, and the days of each document whose
// "ymd" lists several, which its every day's update sets and which counts once.
struct StatisticsDocuments {
  std::map<std::string, std::int64_t> perDay;
  std::vector<std::vector<std::string>> multiDay;
  // The written fields of each day's documents, merged over them (see Merge).
  std::map<std::string, DayStored> stored;
};

// How days without evidence are taken (--allow-empty, --skip-days-without-evidence).
enum class EvidencePolicy : std::uint8_t {
  kRefuse,  // not written, and the run fails (no_evidence)
  kWrite,   // written with their zeros
  kSkip,    // not written, named, and the run completes (completed_skipping_days)
};

// Everything the renderings read: a copy of the model at one moment.
struct RunSnapshot {
  std::optional<RunOptions> run;  // none after a refused command line
  OptionValues options;
  std::string pushStore, mainStore;  // as log lines describe them; empty until set up
  std::time_t started = 0, lastChange = 0, ended = 0;
  Step step = Step::kStart;
  Ending ending = Ending::kRunning;
  std::string reason;  // the text of the run's last line
  int signal = 0;
  std::array<PassRecord, static_cast<std::size_t>(Pass::kCount)> passes;
  std::vector<DayRecord> days;  // every day of the window, in order
  bool countsFinal = false;     // the figures of every day are in
  bool documentsKnown = false;  // the checks found the statistics documents
  StatisticsDocuments documents;
  EvidencePolicy evidence = EvidencePolicy::kRefuse;
  std::int64_t documentsUpdated = 0;  // documents set by the write-back, each once
  // The indexes the input collections lack for their reads, as the checks found them.
  std::vector<IndexWarning> indexWarnings;
  // The updates sent once more after a transient failure (unit: the day).
  std::vector<Retry> updateRetries;

  std::size_t Count(DayState state) const;
  // The days in state whose update changed (or, planned, would change) change.
  std::size_t Count(DayState state, DayChange change) const;
  std::vector<std::string> DaysIn(DayState state) const;
  // The days of a report list (kDayLists), in order.
  std::vector<std::string> DaysOfList(std::string_view list) const;
  // Distinct documents over the days in a state: a document whose ymd lists several of
  // them counts once.
  std::int64_t DocumentsIn(DayState state) const;
  const DayRecord* Find(std::string_view ymd) const;
  bool DryRun() const { return run && run->dryRun; }
};

class RunModel {
 public:
  // Told after each change, with what changed: kDays for a day's state (the write-back's
  // updates), kEnd for the run's ending (the only change after it has one), kStep for
  // everything else.
  enum class Change : std::uint8_t { kStep, kDays, kEnd };
  using Observer = std::function<void(Change)>;

  explicit RunModel(std::time_t started = std::time(nullptr));
  RunModel(const RunModel&) = delete;
  RunModel& operator=(const RunModel&) = delete;

  // At most one; set before anything else changes the model.
  void SetObserver(Observer observer);

  // What the command line settled: the window's days, all pending; those from the clock's
  // today on marked partial.
  void Configure(const RunOptions& run, OptionValues options);
  void SetStores(std::string push, std::string main);
  void Enter(Step step);

  void PassProgress(Pass pass, std::int64_t read);
  void PassEnded(Pass pass, const PassStats& stats, bool complete, std::int64_t withPhone = 0);
  void SetGroupedRead(std::int64_t groups, std::int64_t oneByOne);
  void SetIndexWarnings(std::vector<IndexWarning> warnings);

  // The window lies wholly after today: every day is not over, and nothing is to be done.
  void AheadOfToday();
  // The checks found the statistics documents: a day that has none is without a document.
  void DocumentsFound(const StatisticsDocuments& documents);
  // The days of the table without a push record counted under a text userid: over ones are
  // without evidence unless policy writes them, the clock's today and later are not over.
  void JudgeEvidence(const DayTable& table, EvidencePolicy policy);
  // Every day's figures, once final.
  void SetCounts(const DayTable& table);

  // A dry run: every pending day would be written.
  void Plan();
  // The write-back: a day's update sent, and its answer.
  void Sending(std::string_view ymd);
  void Written(std::string_view ymd, std::int64_t documents);
  void WithoutDocument(std::string_view ymd);
  // An update that failed for a cause that may pass, about to be sent once more.
  void UpdateRetried(std::string_view ymd, std::string cause);
  void Failed(std::string_view ymd, std::string cause);
  // The days still pending are not sent, for this cause.
  void NotSent(const std::string& cause);

  // Ends the run: the first call decides, later ones change nothing. Days still pending or
  // in flight are then not sent (a dry run's stay planned). Returns the ending that holds.
  Ending End(Ending ending, std::string reason, int signal = 0);
  // Turns an ending of exit status 0 into ending, for a failure found after it (the final
  // outputs could not be written).
  void Amend(Ending ending, std::string reason);

  RunSnapshot Snapshot() const;
  Step step() const;
  bool Ended() const;

 private:
  template <class Change>
  void Apply(RunModel::Change what, Change change);
  DayRecord* FindLocked(std::string_view ymd);

  mutable std::mutex mutex_;
  RunSnapshot state_;
  Observer observer_;
};

// How a write-back (or a dry run's plan) that went through ends the run, from the days'
// states: ok, kWriteFailed for days failed or not sent, kNoEvidence for days without
// evidence that the policy refuses.
Status WrittenOutcome(const RunSnapshot& run);

// Whether the run counts as a success for the last-success time: not a dry run, ended with
// exit status 0, every day of its window that is over written (a partial day is not over),
// and at least one such day.
bool Succeeded(const RunSnapshot& run);

// Why a run stopped by signal during the write-back: "stopped by SIGTERM during the
// write-back: 11 days written, 35 not; a rerun sets them".
std::string StoppedDuringWriteBack(const RunSnapshot& run, int signal);


}  // namespace stats
