// The run's outputs for schedulers, monitoring and people: the report (one JSON document),
// its page (HTML) and the metrics (Prometheus text), all renderings of one snapshot of the
// run's model (core/run_model.h), written together so that none is older than another.
//
// RunReport observes the model and writes every output again after each change, and while
// the run goes on at least every kHeartbeat, so that a report whose "updated" time is old
// belongs to a run that was stopped or killed. A step (progress included) and the end are
// written on the thread that makes them, before it goes on. The days' changes (one per
// update of the write-back) are written by a thread of the report's own, those made while a
// write goes on coalesced into the next one, so the write-back never waits for the disk.
// Each write renders one snapshot and replaces each file whole, so the outputs are true up
// to their last write, however the process ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <thread>

#include "stats_job/core/run_model.h"
#include "stats_job/core/status.h"
#include "stats_job/report/metrics.h"
#include "stats_job/report/report_page.h"

namespace stats {

// Where the outputs go; an empty path for none.
struct OutputPaths {
  std::string report, page, metrics;
  bool any() const { return !report.empty() || !page.empty() || !metrics.empty(); }
};

// The report of a snapshot as JSON text (UTF-8, two-space indented); updated: the time it is
// written at.
std::string ReportJson(const RunSnapshot& run, std::time_t updated);

// "2025-04-10T02:00:01+08:00": local time with its offset.
std::string IsoTime(std::time_t t);

class RunReport {
 public:
  // The outputs of model, written to paths. carried: what the metrics file a run of these
  // outputs left before carries on (CarriedIn).
  RunReport(RunModel& model, OutputPaths paths, CarriedMetrics carried = {});
  // Stops the writer; writes nothing more.
  ~RunReport();
  RunReport(const RunReport&) = delete;
  RunReport& operator=(const RunReport&) = delete;

  const OutputPaths& paths() const { return paths_; }

  // Observes the model from now on: every change is written out (a day's by the writer's
  // thread), and the writer rewrites the outputs at least every kHeartbeat while the run
  // goes on.
  void Attach();

  // Writes every output from one snapshot, atomically each (a temporary file renamed over
  // it). An error names the first output that could not be written; every failure is
  // logged ("report not written: <file>: <cause>"), a failure repeated with the same cause
  // only once (log false: none is). Safe from any thread; one write at a time, so the last
  // state is the one left.
  Status Write(bool log = true);

  // The report of the model as it stands.
  std::string ToJson() const;

 private:
  void Writer(std::stop_token stop);

  RunModel& model_;
  const OutputPaths paths_;
  const CarriedMetrics carried_;
  std::mutex writeMutex_;  // one Write at a time
  std::string lastFailure_;  // the failure logged last, not logged again while it repeats
  std::mutex wakeMutex_;
  std::condition_variable_any wake_;
  bool changed_ = false;   // a change not written yet (under wakeMutex_)
  std::jthread writer_;    // last: stopped and joined first
};

}  // namespace stats
