/*
 * Holds the state of one run behind a mutex and judges its outcome. The steps of the run report to
 * RunModel, whose changes to the state go through Apply; readers take a RunSnapshot, a copy that
 * they can query without the lock. A day starts as kPending and is moved on by the evidence and
 * document checks, then by the plan or the write-back. End closes the run and settles the days
 * still open, after which Apply turns away everything but kEnd changes. The free functions at the
 * end draw the result from a snapshot.
 */
#include "stats_job/core/run_model.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "stats_job/core/evidence.h"
#include "stats_job/core/stop_flag.h"

namespace stats {

std::size_t RunSnapshot::Count(DayState state) const {
  return static_cast<std::size_t>(
      std::count_if(days.begin(), days.end(), [state](const DayRecord& day) { return day.state == state; }));
}

std::size_t RunSnapshot::Count(DayState state, DayChange change) const {
  return static_cast<std::size_t>(std::count_if(days.begin(), days.end(), [&](const DayRecord& day) {
    return day.state == state && day.change == change;
  }));
}

std::vector<std::string> RunSnapshot::DaysIn(DayState state) const {
  std::vector<std::string> out;
  for (const DayRecord& day : days) {
    if (day.state == state) out.push_back(day.ymd);
  }
  return out;
}

// Selects by the list name in the state's row, so days of different states come out together, in
// window order, when their rows name the same list.
std::vector<std::string> RunSnapshot::DaysOfList(std::string_view list) const {
  std::vector<std::string> out;
  for (const DayRecord& day : days) {
    if (RowOf(day.state).list == list) out.push_back(day.ymd);
  }
  return out;
}

std::int64_t RunSnapshot::DocumentsIn(DayState state) const {
  std::int64_t total = 0;
  for (const DayRecord& day : days) {
    if (day.state == state) total += day.documents;
  }
  // A document whose ymd lists k of these days was counted k times.
  for (const std::vector<std::string>& documentDays : documents.multiDay) {
    const auto in = std::count_if(documentDays.begin(), documentDays.end(), [&](const std::string& ymd) {
      const DayRecord* day = Find(ymd);
      return day && day->state == state;
    });
    // A document listing three days of this state was added three times above, so two are taken
    // off. With one such day or none there is nothing to correct.
    if (in > 1) total -= in - 1;
  }
  return total;
}

// A binary search, so days must be sorted by ymd as text; Configure appends them in date order.
// Null for a day outside the window.
const DayRecord* RunSnapshot::Find(std::string_view ymd) const {
  const auto it = std::lower_bound(days.begin(), days.end(), ymd,
                                   [](const DayRecord& day, std::string_view key) { return day.ymd < key; });
  return it != days.end() && it->ymd == ymd ? &*it : nullptr;
}

RunModel::RunModel(std::time_t started) {
  state_.started = started;
  state_.lastChange = started;
}

void RunModel::SetObserver(Observer observer) {
  const std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

template <class ChangeFn>
void RunModel::Apply(RunModel::Change what, ChangeFn change) {
  // The observer is copied under the lock and called after its release, so it can call Snapshot,
  // which takes the same mutex, and a SetObserver in between does not disturb the call. It runs on
  // the thread that made the change.
  Observer observer;
  {
    const std::lock_guard lock(mutex_);
    // An ended run is final: a late step (a read thread, the run racing the stop watcher)
    // changes nothing.
    if (state_.ending != Ending::kRunning && what != Change::kEnd) return;
    // A change that returns false must have left the state alone: neither lastChange nor the
    // observer hears of it.
    if (!change()) return;
    state_.lastChange = std::time(nullptr);
    observer = observer_;
  }
  if (observer) observer(what);
}

// The caller must hold mutex_, and the pointer is for use under that lock only. Casting const away
// is allowed because state_ itself is not const here.
DayRecord* RunModel::FindLocked(std::string_view ymd) {
  return const_cast<DayRecord*>(std::as_const(state_).Find(ymd));
}

void RunModel::Configure(const RunOptions& run, OptionValues options) {
  Apply(Change::kStep, [&] {
    state_.run = run;
    state_.options = std::move(options);
    // Starts the day list afresh, so a second call replaces the days instead of appending to them.
    state_.days.clear();
    const std::int64_t days = std::clamp<std::int64_t>(run.window.Days(), 0, kMaxWindowDays);
    for (std::int64_t i = 0; i < days; ++i) {
      DayRecord& day = state_.days.emplace_back();
      day.date = AddDays(run.window.first, i);
      day.ymd = DateText(day.date);
      // The clock's own date and any later one are partial: with a clock date of 5 March, 4 March
      // is whole and 5 March is not.
      day.partial = DaysFromCivil(day.date) >= DaysFromCivil(run.clockDate);
    }
    // allowEmpty wins when both options are set.
    state_.evidence = run.allowEmpty ? EvidencePolicy::kWrite
                      : run.skipWithoutEvidence ? EvidencePolicy::kSkip
                                                : EvidencePolicy::kRefuse;
    return true;
  });
}

void RunModel::SetStores(std::string push, std::string main) {
  Apply(Change::kStep, [&] {
    state_.pushStore = std::move(push);
    state_.mainStore = std::move(main);
    return true;
  });
}

void RunModel::Enter(Step step) {
  Apply(Change::kStep, [&] {
    state_.step = step;
    if (step == Step::kPushLogRead) state_.passes[0].state = PassRecord::State::kRunning;
    if (step == Step::kUserRead) state_.passes[1].state = PassRecord::State::kRunning;
    return true;
  });
}

void RunModel::PassProgress(Pass pass, std::int64_t read) {
  Apply(Change::kStep, [&] {
    state_.passes[static_cast<std::size_t>(pass)].readSoFar = read;
    return true;
  });
}

void RunModel::PassEnded(Pass pass, const PassStats& stats, bool complete, std::int64_t withPhone) {
  Apply(Change::kStep, [&] {
    PassRecord& record = state_.passes[static_cast<std::size_t>(pass)];
    record.state = complete ? PassRecord::State::kComplete : PassRecord::State::kEndedEarly;
    record.stats = stats;
    record.readSoFar = stats.read;
    record.withPhone = withPhone;
    return true;
  });
}

void RunModel::SetGroupedRead(std::int64_t groups, std::int64_t oneByOne) {
  Apply(Change::kStep, [&] {
    PassRecord& record = state_.passes[static_cast<std::size_t>(Pass::kPushLogRead)];
    record.groups = groups;
    record.oneByOne = oneByOne;
    return true;
  });
}

void RunModel::SetIndexWarnings(std::vector<IndexWarning> warnings) {
  Apply(Change::kStep, [&] {
    state_.indexWarnings = std::move(warnings);
    return true;
  });
}

// Takes every day out of kPending, whatever the evidence, so that Plan and NotSent pass over them.
void RunModel::AheadOfToday() {
  Apply(Change::kStep, [&] {
    for (DayRecord& day : state_.days) day.state = DayState::kNotOver;
    return true;
  });
}

void RunModel::DocumentsFound(const StatisticsDocuments& documents) {
  Apply(Change::kStep, [&] {
    state_.documents = documents;
    state_.documentsKnown = true;
    for (DayRecord& day : state_.days) {
      const auto found = documents.perDay.find(day.ymd);
      day.documents = found == documents.perDay.end() ? 0 : found->second;
      if (const auto stored = documents.stored.find(day.ymd); stored != documents.stored.end()) {
        day.stored = stored->second;
      }
      // Only a pending day is moved, so a verdict of JudgeEvidence stands. That function
      // overwrites kWithoutDocument in turn, so the two give the same states in either order.
      if (day.documents == 0 && day.state == DayState::kPending) day.state = DayState::kWithoutDocument;
    }
    return true;
  });
}

void RunModel::JudgeEvidence(const DayTable& table, EvidencePolicy policy) {
  Apply(Change::kStep, [&] {
    state_.evidence = policy;
    for (DayRecord& day : state_.days) {
      const Result* record = table.Find(day.ymd);
      // A day missing from the table and a day whose pushes all lack a text userid are alike: no
      // evidence.
      day.evidence = record && record->TextUserPushes > 0;
      if (day.evidence) continue;
      // Comes before the policy: a partial day without evidence is kNotOver even under kWrite,
      // while a whole day under kWrite keeps its state.
      if (day.partial) {
        day.state = DayState::kNotOver;
      } else if (policy != EvidencePolicy::kWrite) {
        day.state = DayState::kWithoutEvidence;
      }
    }
    return true;
  });
}

void RunModel::SetCounts(const DayTable& table) {
  Apply(Change::kStep, [&] {
    for (DayRecord& day : state_.days) {
      // A day without a table row keeps its figures unset, and Plan and Written then work out no
      // change for it.
      if (const Result* record = table.Find(day.ymd)) day.figures = FiguresOf(*record);
    }
    state_.countsFinal = true;
    return true;
  });
}

void RunModel::Plan() {
  Apply(Change::kStep, [&] {
    for (DayRecord& day : state_.days) {
      if (day.state != DayState::kPending) continue;
      day.state = DayState::kPlanned;
      if (day.stored && day.figures) day.change = ChangeOf(*day.stored, *day.figures);
    }
    return true;
  });
}

void RunModel::Sending(std::string_view ymd) {
  Apply(Change::kDays, [&] {
    DayRecord* day = FindLocked(ymd);
    if (!day) return false;
    day->state = DayState::kInFlight;
    // Drops the cause that an earlier failed attempt may have left.
    day->cause.clear();
    return true;
  });
}

void RunModel::Written(std::string_view ymd, std::int64_t documents) {
  Apply(Change::kDays, [&] {
    DayRecord* day = FindLocked(ymd);
    if (!day) return false;
    day->state = day->partial ? DayState::kPartial : DayState::kWritten;
    if (day->stored && day->figures) day->change = ChangeOf(*day->stored, *day->figures);
    // A document of several days counts once, on the first of its days written.
    std::int64_t before = 0;
    // Example: one document lists the 5th and the 6th, and each update reports 1. The 5th finds no
    // other written day and adds 1; the 6th finds the 5th written, so before is 1 and it adds 0.
    for (const std::vector<std::string>& documentDays : state_.documents.multiDay) {
      if (std::find(documentDays.begin(), documentDays.end(), day->ymd) == documentDays.end()) continue;
      before += std::any_of(documentDays.begin(), documentDays.end(), [&](const std::string& other) {
        // The day itself is left out because its state was set to written just above; it would
        // otherwise cancel its own document.
        const DayRecord* d = other == day->ymd ? nullptr : FindLocked(other);
        return d && (d->state == DayState::kWritten || d->state == DayState::kPartial);
      });
    }
    day->documents = documents;
    state_.documentsUpdated += std::max<std::int64_t>(documents - before, 0);
    return true;
  });
}

void RunModel::WithoutDocument(std::string_view ymd) {
  Apply(Change::kDays, [&] {
    DayRecord* day = FindLocked(ymd);
    if (!day) return false;
    day->state = DayState::kWithoutDocument;
    day->documents = 0;
    return true;
  });
}

void RunModel::UpdateRetried(std::string_view ymd, std::string cause) {
  Apply(Change::kDays, [&] {
    // The attempt is always recorded as 2, the first retry, and the day's own state does not
    // change.
    state_.updateRetries.push_back({std::string(ymd), 2, std::move(cause)});
    return true;
  });
}

void RunModel::Failed(std::string_view ymd, std::string cause) {
  Apply(Change::kDays, [&] {
    DayRecord* day = FindLocked(ymd);
    if (!day) return false;
    day->state = DayState::kFailed;
    day->cause = std::move(cause);
    return true;
  });
}

void RunModel::NotSent(const std::string& cause) {
  Apply(Change::kDays, [&] {
    bool any = false;
    for (DayRecord& day : state_.days) {
      // Days already in flight, written or failed keep their state and cause. When no day was
      // pending, the observer is not called.
      if (day.state != DayState::kPending) continue;
      day.state = DayState::kNotSent;
      day.cause = cause;
      any = true;
    }
    return any;
  });
}

// The first ending wins, and the return value is the one that holds: after a stop by signal, a
// later call with another ending gets the signal's ending back. Passing kRunning changes nothing
// and just reports the current ending.
Ending RunModel::End(Ending ending, std::string reason, int signal) {
  Ending holds = Ending::kRunning;
  Apply(Change::kEnd, [&] {
    holds = state_.ending;
    // Needed here because Apply lets kEnd changes through on an ended run.
    if (state_.ending != Ending::kRunning || ending == Ending::kRunning) return false;
    state_.ending = holds = ending;
    state_.reason = std::move(reason);
    state_.signal = signal;
    state_.ended = std::time(nullptr);
    for (DayRecord& day : state_.days) {
      if (day.state == DayState::kInFlight) {
        day.state = DayState::kNotSent;
        day.cause = "the run ended before its update was answered: it may or may not have been applied";
      } else if (day.state == DayState::kPending) {
        day.state = DayState::kNotSent;
        if (day.cause.empty()) day.cause = "the run ended before its update was sent";
      }
    }
    return true;
  });
  return holds;
}

// Replaces the ending only of a run that ended with status kExitOk; a run still going or one that
// ended otherwise is left as it is. The end time, the signal and the days stay.
void RunModel::Amend(Ending ending, std::string reason) {
  Apply(Change::kEnd, [&] {
    if (state_.ending == Ending::kRunning || ExitStatus(state_.ending, state_.signal) != kExitOk) return false;
    state_.ending = ending;
    state_.reason = std::move(reason);
    return true;
  });
}

RunSnapshot RunModel::Snapshot() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

Step RunModel::step() const {
  const std::lock_guard lock(mutex_);
  return state_.step;
}

bool RunModel::Ended() const {
  const std::lock_guard lock(mutex_);
  return state_.ending != Ending::kRunning;
}

// Unwritten days are reported ahead of missing evidence, so a run with both gives kWriteFailed.
// Days without evidence are an error only under kRefuse; under kSkip the outcome is Ok.
Status WrittenOutcome(const RunSnapshot& run) {
  const std::size_t notWritten =
      run.Count(DayState::kFailed) + run.Count(DayState::kNotSent) + run.Count(DayState::kInFlight);
  if (notWritten > 0) {
    return Error(Code::kWriteFailed, fmt::format("{} not written; a rerun sets them",
                                                 Plural(static_cast<std::int64_t>(notWritten), "day was", "days were")));
  }
  const std::vector<std::string> noEvidence = run.DaysIn(DayState::kWithoutEvidence);
  if (!noEvidence.empty() && run.evidence == EvidencePolicy::kRefuse) {
    return Error(Code::kNoEvidence,
                 fmt::format("{} without usable push records {} not written: {}; --allow-empty writes their zeros, "
                             "--skip-days-without-evidence writes the others",
                             Plural(static_cast<std::int64_t>(noEvidence.size()), "day", "days"),
                             noEvidence.size() == 1 ? "was" : "were", DayRuns(noEvidence)));
  }
  return Status::Ok();
}

// Each whole day must be kWritten, so a single day without a document or without evidence makes
// this false. Partial days are passed over, and a window of nothing else is no success either.
bool Succeeded(const RunSnapshot& run) {
  if (run.DryRun() || run.ending == Ending::kRunning || ExitStatus(run.ending, run.signal) != kExitOk) return false;
  bool any = false;
  for (const DayRecord& day : run.days) {
    if (day.partial) continue;
    if (day.state != DayState::kWritten) return false;
    any = true;
  }
  return any;
}

std::string StoppedDuringWriteBack(const RunSnapshot& run, int signal) {
  // Days without a statistics document are neither: they had nothing to set.
  const std::size_t written = run.Count(DayState::kWritten) + run.Count(DayState::kPartial);
  // Pending and in-flight days are counted beside kNotSent, which End turns them into, so the
  // numbers are the same whether the snapshot was taken before or after End.
  const std::size_t notWritten = run.Count(DayState::kFailed) + run.Count(DayState::kNotSent) +
                                 run.Count(DayState::kPending) + run.Count(DayState::kInFlight);
  return fmt::format("stopped by {} during the write-back: {} written, {} not; a rerun sets them", SignalName(signal),
                     Plural(static_cast<std::int64_t>(written), "day", "days"), notWritten);
}

}  // namespace stats
