// The run's report for schedulers and monitoring: one JSON document with the window, the
// collection, the settings without secrets, the times, how the run ended and why, the
// passes' counts, every day's numbers and what the write-back did with each day.
//
// The run fills a RunReport as it goes; the report can be written from it at any moment
// and from any thread, so that a forced exit writes what the run has gathered so far.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "stats_job/core/daily_figures.h"
#include "stats_job/core/day_table.h"
#include "stats_job/core/ending.h"
#include "stats_job/core/run_options.h"
#include "stats_job/core/ledger.h"
#include "stats_job/core/read_notes.h"
#include "stats_job/core/status.h"
#include "stats_job/core/steps.h"
#include "stats_job/core/write_back_record.h"

namespace stats {

enum class Pass : std::uint8_t { kPushLogRead, kUserRead, kCount };

class RunReport {
 public:
  // path: where Write puts the report; pagePath: where WritePage puts its page
  // (report_page.h); either empty for nowhere. started: when the run began.
  explicit RunReport(std::string path, std::string pagePath = {}, std::time_t started = std::time(nullptr));
  RunReport(const RunReport&) = delete;
  RunReport& operator=(const RunReport&) = delete;

  const std::string& path() const { return path_; }

  // What the command line settled: the window, the collection, every option's value.
  void SetRun(const RunOptions& run, OptionValues options);
  // The stores as log lines describe them, which never shows a password.
  void SetStores(std::string push, std::string main);
  // The run enters a step; the report on disk is brought up to date (a failure is logged).
  void Enter(Step step);
  // A pass that ended, completely or early; withPhone: the users pass's users with a phone.
  void PassEnded(Pass pass, const PassStats& stats, bool complete, std::int64_t withPhone = 0);
  // What a grouped push-log read did, before its PassEnded: the groups the store sent and
  // the records read one by one.
  void SetGroupedRead(std::int64_t groups, std::int64_t oneByOne);
  // The indexes the input collections lack for their reads, as the checks found them.
  void SetIndexWarnings(std::vector<IndexWarning> warnings);
  // Every day's numbers, once they are final (after the join): they are copied, so that the
  // report never reads the table.
  void SetCounts(const DayTable& table);
  // What the write-back has done so far; the report on disk is brought up to date, so that
  // a report left by any death is true up to the last update.
  void SetWriteBack(const WriteBackReport& writeBack);
  // The days of the window that are not written for want of evidence: over, without a
  // push record counted under a text userid; not over yet (today and after), without one
  // so far.
  void SetDaysWithoutEvidence(std::vector<std::string> over, std::vector<std::string> notOver);

  // Ends the run: the first call decides, later ones change nothing. Writes the report and
  // its page, from one JSON text, where paths were given; one that cannot be written is
  // logged and turns a success into a failure. Returns the exit status of the ending that
  // holds.
  int End(Ending ending, std::string reason, int signal = 0);

  // For a process that must end now (a second stop signal, a store that hangs): ends the
  // run as stopped by signal in the step it is in, unless it has ended already, and writes
  // the report. Safe from any thread while the run goes on. Returns the exit status.
  int ForceEnd(int signal);

  // The report as it stands, written atomically: a temporary file in the same folder,
  // then renamed over path. Safe from any thread.
  Status Write() const;
  // The report's page as it stands, written atomically to pagePath. Safe from any thread.
  Status WritePage() const;

  // The report as it stands, as JSON text.
  std::string ToJson() const;

 private:
  struct PassRecord {
    enum class State : std::uint8_t { kNotStarted, kRunning, kComplete, kEndedEarly } state = State::kNotStarted;
    PassStats stats;
    std::int64_t withPhone = 0;
    std::int64_t groups = 0, oneByOne = 0;  // a grouped push-log read
  };
  struct DayCounts {
    std::string ymd;
    DayFigures figures;
  };

  const std::string path_, pagePath_;
  const std::time_t started_;

  mutable std::mutex mutex_;  // guards everything below; never held across a store call
  std::optional<RunOptions> run_;
  OptionValues options_;
  std::string pushStore_, mainStore_;
  Step step_ = Step::kStart;
  std::array<PassRecord, static_cast<std::size_t>(Pass::kCount)> passes_;
  std::vector<DayCounts> counts_;
  WriteBackReport writeBack_;
  std::vector<std::string> withoutEvidence_, notOver_;
  std::vector<IndexWarning> indexWarnings_;
  Ending ending_ = Ending::kRunning;
  std::string reason_;
  int signal_ = 0;
  std::time_t ended_ = 0;

  mutable std::mutex writeMutex_;  // one Write at a time, so that the last state is the one left
};

}  // namespace stats
