/*
 * Tallies the push log into a table of days, either with one cursor over the whole window or day
 * by day on several threads. The day-by-day path first reads the records its days leave out into a
 * table of their own, then lets workers take days from a shared queue, and adds the two tables
 * together once the workers have ended. A worker writes only to the slots of the day it took.
 * Every attempt starts from cleared tallies, since a retry reads its unit again from the
 * beginning.
 */
#include "stats_job/reads/push_reads.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "pushstats/common/log.h"
#include "stats_job/core/collections.h"
#include "stats_job/core/plural.h"
#include "stats_job/core/stop_flag.h"
#include "stats_job/reads/progress.h"
#include "stats_job/reads/queries.h"
#include "stats_job/reads/records.h"
#include "stats_job/reads/tally.h"

namespace stats {

namespace mongodb = pushstats::mongodb;
using pushstats::common::DocMapPtr;
using pushstats::common::List;
using pushstats::common::Log;
using pushstats::common::NewDoc;
using pushstats::common::Value;

namespace {

const std::string& TimeField() {
  static const std::string name(PushRecord::kFields[PushRecord::kTime].name);
  return name;
}

bool StopSignalled() { return StopSignal() != 0; }

Status Stopped() { return Error(Code::kStopped, fmt::format("stopped by {}", SignalName(StopSignal()))); }

// What the workers share: the next day to take, and whether the read has to end.
class DayQueue {
 public:
  explicit DayQueue(std::size_t days) : days_(days) {}

  // The next day to read, or nothing once every day is taken or the read has to end.
  std::optional<std::size_t> Take() {
    if (Ending()) return std::nullopt;
    // The atomic increment gives each index to one worker. The counter may run past the end: with
    // 3 days and 2 workers, 0, 1 and 2 are days, while 3 and 4 tell the workers that nothing is
    // left.
    const std::size_t next = next_++;
    if (next >= days_) return std::nullopt;
    return next;
  }
  // A day failed: the first failure is the one told; every worker stops at its next step.
  void Fail(std::string error) {
    {
      // Two days can fail at the same moment: the later one finds error_ filled and its message is
      // dropped.
      const std::lock_guard lock(mutex_);
      if (error_.empty()) error_ = std::move(error);
    }
    failed_ = true;
  }
  bool Ending() const { return failed_ || StopSignalled(); }
  std::int64_t DayDone() { return ++done_; }
  // After the workers have ended.
  const std::string& error() const { return error_; }

 private:
  const std::size_t days_;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::int64_t> done_{0};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::string error_;
};

// The window's records that reader's days leave out, one by one, into `apart` (a table of
// the window of its own) and its stats; read again whole after a transient failure.
Status ReadApart(mongodb::MongodbSim& store, const Window& window, const DayReader& reader, const RetryPolicy& policy,
                 RetryLog& retries, DayTable& apart, PassStats& stats) {
  mongodb::MgoSess sess = store.GetMgoConn();
  return WithRetries(policy, retries, "the read of the records read one by one", "the records read one by one",
                     StopSignalled, [&](std::int64_t& read) {
                       // What a broken attempt has tallied would be counted twice, so the table is
                       // built anew, and the index below is made over the new one.
                       apart = DayTable();
                       if (Status s = apart.Build(window); !s.ok()) return s;
                       stats = PassStats();
                       Progress progress("subrecommend_log, records read one by one", std::nullopt);
                       mongodb::MgoIter it = PushLogFind(sess, reader.apart).Iter();
                       Status s = TallyPushLog(it, DayIndex(apart), progress, stats);
                       read = stats.read;
                       return s;
                     });
}

// Adds what one day's record holds to another's: the pushes, the users with their no-phone
// marks, the evidence.
void AddResult(Result& into, const Result& from) {
  for (const PushKind kind : kPushKinds) {
    KindTally& to = into[kind];
    to.PushCount += from[kind].PushCount;
    // Users are merged id by id: one user may be in both records, and adding up two head counts
    // would count that user twice.
    from[kind].PushPerson.ForEach(
        [&](const PackedId& id, bool noPhone) { to.PushPerson.Add(id, MarkedIds::Hash(id), noPhone); },
        [&](std::string_view id, bool noPhone) { to.PushPerson.Add(id, noPhone); });
  }
  into.TextUserPushes += from.TextUserPushes;
}

}  // namespace

// Serves both sides of the split: with a day's bounds it selects that day's plain records, and
// without bounds, under $nor, it selects the rest of the window. A record thus falls on one side
// only, and a change here moves both. A create_time of [5, 7] is a list, so no day matches it and
// it is read one by one.
DocMapPtr PlainCreateTime(std::optional<CreateTimeBounds> bounds) {
  DocMapPtr time = NewDoc();
  if (bounds) {
    (*time)["$gte"] = Value::Int(bounds->from);
    (*time)["$lt"] = Value::Int(bounds->to);
  }
  (*time)["$type"] = Value(List{Value("int"), Value("long"), Value("double")});
  // A type condition matches a list by its elements: lists are excluded on their own.
  (*time)["$not"] = Value(NewDoc({{"$type", Value("array")}}));
  return time;
}

Status ReadByDay(mongodb::MongodbSim& store, const DayTable& table, int parallel, const DayReader& reader,
                 PushReadStats& stats, const ReadProgress& told, const RetryPolicy& policy) {
  if (table.empty()) return Status::Ok();
  RetryLog retries(policy.perRead);
  // Every exit after this point goes through here, so that the stats hold the retries and skipped
  // records on failure too. The skipped count comes from the ledger, so on success it has to run
  // after the days' ledgers are merged.
  const auto done = [&](const Status& s) {
    stats.records.retries = retries.retries();
    stats.records.skipped = stats.records.ledger.Held(Reason::kCreateTimeOutsideWindow);
    return s;
  };

  // Kept out of the caller's table until the end, because each attempt at a day resets that day's
  // record and would wipe what was added before.
  DayTable apart;
  if (Status s = ReadApart(store, {table.front().day.date, table.back().day.date}, reader, policy, retries, apart,
                           stats.records);
      !s.ok()) {
    // A stop keeps its own code so that the caller can tell it from a failed read.
    return done(Is(s, Code::kStopped) ? s
                                      : Error(Code::kReadFailed, fmt::format("the records read one by one: {}", s.message())));
  }
  // Has to be taken now, while the stats hold this first read alone; the days' counts are added to
  // the same field later.
  stats.oneByOne = stats.records.read;
  if (stats.oneByOne > 0) {
    Log(fmt::format("subrecommend_log: {} read one by one: {}", Plural(stats.oneByOne, "record", "records"),
                    reader.apartWhy));
  }

  std::vector<const DayTable::Entry*> entries;
  for (const DayTable::Entry& entry : table) entries.push_back(&entry);
  std::vector<DayTotals> totals(entries.size());
  std::vector<std::uint8_t> complete(entries.size());  // not vector<bool>: written by several threads
  DayQueue queue(entries.size());
  std::atomic<std::int64_t> readSoFar{stats.oneByOne};  // by the days read to their end
  const std::function<bool()> ending = [&] { return queue.Ending(); };
  const auto work = [&] {
    mongodb::MgoSess sess = store.GetMgoConn();
    while (const std::optional<std::size_t> i = queue.Take()) {
      const Day& day = entries[*i]->day;
      Result& record = *entries[*i]->result;
      DayTotals& t = totals[*i];
      const std::string unit = fmt::format(fmt::runtime(reader.unit), day.key);
      const Status s = WithRetries(policy, retries, unit, day.key, ending, [&](std::int64_t& read) {
        record = Result();
        t = DayTotals();
        Status r = reader.day(sess, day, record, ending, t);
        read = t.stats.read;
        return r;
      });
      if (!s.ok()) {
        // A day that ends because another failed or a signal came is not a failure of its own.
        if (!queue.Ending()) queue.Fail(fmt::format("{} failed: {}", unit, s.message()));
        // This worker ends; the others take no further day, since Ending() is true by now.
        return;
      }
      complete[*i] = true;
      // The running total goes up by whole days: after 100 records read one by one, a day of 40
      // makes it 140. The callback runs on the worker's thread without a lock, so it may be called
      // by several at once and see totals out of order.
      const std::int64_t sofar = readSoFar += t.stats.read;
      if (told) told(sofar);
      Log(fmt::format("subrecommend_log: {} {} ({} of {})", day.key, reader.done(t), queue.DayDone(),
                      Plural(static_cast<std::int64_t>(entries.size()), "day", "days")));
    }
  };
  // At least one worker and no more than there are days: 0 or -3 gives 1, and 8 for a window of 3
  // days gives 3. The lower limit is applied before the cast, which would turn a negative number
  // into a huge one.
  stats.atOnce = RunOnThreads(std::min<std::size_t>(static_cast<std::size_t>(std::max(parallel, 1)), entries.size()),
                              work);

  // Days that were cut short add what their last attempt had read, but only completed ones count
  // in stats.days.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    stats.records.read += totals[i].stats.read;
    stats.records.ledger.Merge(totals[i].stats.ledger);
    stats.groups += totals[i].groups;
    stats.days += complete[i];
  }
  // A recorded failure is told even when a stop signal followed it.
  if (!queue.error().empty()) return done(Error(Code::kReadFailed, queue.error()));
  if (StopSignalled()) return done(Stopped());
  // The two tables are walked in step, by position: apart was built from this table's first and
  // last date, so both must list the same days in the same order.
  auto into = table.begin();
  for (const DayTable::Entry& entry : apart) AddResult(*(into++)->result, *entry.result);
  return done(Status::Ok());
}

Status ReadPushLogWindow(mongodb::MongodbSim& store, const DayTable& table, const DayIndex& days,
                         PushReadStats& stats, const ReadProgress& told, const RetryPolicy& policy) {
  if (table.empty()) return Status::Ok();
  const CreateTimeBounds bounds{DayBounds(table.front().day.date).from, DayBounds(table.back().day.date).to};
  mongodb::MgoSess sess = store.GetMgoConn();
  RetryLog retries(policy.perRead);
  const Status s = WithRetries(policy, retries, "the push-log read", "the window", StopSignalled, [&](std::int64_t& read) {
    // The one cursor spans all days, so a retry has to clear every day, not just the one where the
    // read broke off.
    for (const DayTable::Entry& entry : table) *entry.result = Result();
    stats.records = PassStats();
    mongodb::MgoSess& query = PushLogQuery(sess, bounds);
    mongodb::MgoIter it = query.Iter();
    // Asked for once the store has answered the find.
    Progress progress(kPushLog, EstimatedCount(it), told);
    Status r = TallyPushLog(it, days, progress, stats.records);
    read = stats.records.read;
    return r;
  });
  // Set after the last attempt, as each attempt replaces the whole of stats.records.
  stats.records.retries = retries.retries();
  return s;
}

Status ReadPushLogByDay(mongodb::MongodbSim& store, const DayTable& table, const DayIndex& days, int parallel,
                        PushReadStats& stats, const ReadProgress& told, const RetryPolicy& policy) {
  if (table.empty()) return Status::Ok();
  const CreateTimeBounds window{DayBounds(table.front().day.date).from, DayBounds(table.back().day.date).to};
  DayReader reader;
  // Within the window, as the read with one cursor selects, and no plain number.
  reader.apart = Value(NewDoc({{TimeField(), Value(NewDoc({{"$gte", Value::Int(window.from)}, {"$lt", Value::Int(window.to)}}))},
                               {"$nor", Value(List{Value(NewDoc({{TimeField(), Value(PlainCreateTime(std::nullopt))}}))})}}));
  reader.apartWhy = "a create_time that is no plain number (a list, say)";
  // The day's record is not used here: the tally finds it through days, which therefore must index
  // the same table that ReadByDay resets and fills.
  reader.day = [&](mongodb::MgoSess& sess, const Day& day, Result&, const std::function<bool()>&, DayTotals& t) {
    Progress progress(fmt::format("subrecommend_log {}", day.key), std::nullopt);
    mongodb::MgoIter it = PushLogFind(sess, Value(NewDoc({{TimeField(), Value(PlainCreateTime(DayBounds(day.date)))}}))).Iter();
    return TallyPushLog(it, days, progress, t.stats);
  };
  reader.unit = "the read of {}";
  reader.done = [](const DayTotals& t) {
    return fmt::format("read record by record: {}", Plural(t.stats.read, "record", "records"));
  };
  const Status s = ReadByDay(store, table, parallel, reader, stats, told, policy);
  if (s.ok()) {
    // The total includes the records read one by one, so they are taken off: 1000 read with 3 of
    // them apart shows 997 day by day.
    Log(fmt::format("subrecommend_log: read day by day: {} over {}, {} at once; {} read one by one",
                    Plural(stats.records.read - stats.oneByOne, "record", "records"),
                    Plural(stats.days, "day", "days"), stats.atOnce, stats.oneByOne));
  }
  return s;
}

}  // namespace stats
