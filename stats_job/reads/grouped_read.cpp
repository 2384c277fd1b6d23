#include "stats_job/reads/grouped_read.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pushstats/common/log.h"
#include "pushstats/mongodb/bson.h"
#include "stats_job/reads/progress.h"
#include "stats_job/reads/queries.h"
#include "stats_job/core/stop_flag.h"

namespace stats {

namespace mongodb = pushstats::mongodb;
using pushstats::common::DocMapPtr;
using pushstats::common::List;
using pushstats::common::Log;
using pushstats::common::NewDoc;
using pushstats::common::Value;

namespace {

// The kinds of number the rules read by value; decimal128 reads as 0.
Value RuleNumbers() { return Value(List{Value("int"), Value("long"), Value("double")}); }

// A field holding a number of another kind: on a server that groups numbers by value such a
// number shares a group with an int of the same value, yet the rules read it otherwise.
// Named by what it is not, since FerretDB knows no "decimal" type.
Value OtherNumber() {
  return Value(NewDoc({{"$type", Value("number")}, {"$not", Value(NewDoc({{"$type", RuleNumbers()}}))}}));
}

// A field holding a value that matches a range of text like the text it spells but is no
// text itself: a symbol. FerretDB knows no "symbol" type either.
Value OtherText() {
  return Value(NewDoc({{"$gte", Value("")}, {"$not", Value(NewDoc({{"$type", Value("string")}}))}}));
}

// The conditions of a plain record besides its create_time: no field the records are
// grouped by holds a value that the store would group with one the rules read otherwise.
Value NoValueGroupedAgainstTheRules() {
  List conditions;
  for (const FieldSpec& field : PushRecord::kFields) {
    if (field.groupKey.empty()) continue;
    conditions.emplace_back(NewDoc({{std::string(field.name),
                                     field.read == FieldRead::kText ? OtherText() : OtherNumber()}}));
  }
  return Value(std::move(conditions));
}

const std::string& TimeField() {
  static const std::string name(PushRecord::kFields[PushRecord::kTime].name);
  return name;
}

// The create_time condition of a plain record within bounds: a number of a kind the rules
// read, and no list (a type condition matches a list by its elements, so lists are
// excluded on their own).
DocMapPtr PlainCreateTime(std::optional<CreateTimeBounds> bounds) {
  DocMapPtr time = NewDoc();
  if (bounds) {
    (*time)["$gte"] = Value::Int(bounds->from);
    (*time)["$lt"] = Value::Int(bounds->to);
  }
  (*time)["$type"] = RuleNumbers();
  (*time)["$not"] = Value(NewDoc({{"$type", Value("array")}}));
  return time;
}

// A plain record, within bounds when given.
Value PlainRecordFilter(std::optional<CreateTimeBounds> bounds) {
  return Value(NewDoc({{TimeField(), Value(PlainCreateTime(bounds))}, {"$nor", NoValueGroupedAgainstTheRules()}}));
}

// The read of one day, on a worker's session, into the day's record; stops at the next
// group once stop() says so.
template <class Stop>
Status ReadDay(mongodb::MgoSess& sess, const Day& day, Result& record, Stop stop, std::int64_t& records,
               std::int64_t& groups, Ledger& ledger) {
  const CreateTimeBounds bounds = DayBounds(day.date);
  mongodb::MgoIter it = sess.DB(std::string(kPushDb)).C(std::string(kPushLog)).Aggregate(DayPipeline(bounds));
  mongodb::BsonView group;
  while (it.Next(group)) {
    if (stop()) return Error(Code::kStopped, "stopped");
    const std::optional<std::int64_t> counted = AddGroup(*group.get(), record, bounds, &ledger);
    if (!counted) {
      Log("mgo cur err", "a group of the store's reply is corrupt or holds no record count");
      return Error(Code::kReadFailed, "a group is corrupt");
    }
    records += *counted;
    ++groups;
  }
  // A read that failed failed, whether or not a stop came meanwhile; the library's own
  // failure goes up as it is, so that its kind can be told.
  if (!it.status().ok()) return it.status();
  if (stop()) return Error(Code::kStopped, "stopped");
  return Status::Ok();
}

// What the workers share: the next day to take, and whether the read has to end.
class DayQueue {
 public:
  explicit DayQueue(std::size_t days) : days_(days) {}

  // The next day to read, or nothing once every day is taken or the read has to end.
  std::optional<std::size_t> Take() {
    if (Ending()) return std::nullopt;
    const std::size_t next = next_++;
    if (next >= days_) return std::nullopt;
    return next;
  }
  // A day failed: the first failure is the one told; every worker stops at its next group.
  void Fail(std::string error) {
    {
      const std::lock_guard lock(mutex_);
      if (error_.empty()) error_ = std::move(error);
    }
    failed_ = true;
  }
  bool Ending() const { return failed_ || StopSignal() != 0; }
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

// The counts of one day, written by the worker that read it and read after the workers
// have ended.
struct DayCounts {
  std::int64_t records = 0, groups = 0;
  Ledger ledger;
  bool complete = false;
};

}  // namespace

void AddPushes(Result& day, PushKind kind, std::string_view userid, bool noPhone, std::int64_t n) {
  KindTally& tally = day[kind];
  tally.PushCount += n;
  tally.PushPerson.Add(userid, noPhone);
}

std::optional<std::int64_t> AddGroup(const bson_t& group, Result& day, CreateTimeBounds bounds, Ledger* ledger) {
  using F = PushRecord;
  // The key's fields read as the record path reads a record's; the records of a group
  // are plain, so their create_time is a number of the day.
  PushFields fields;
  fields.type[F::kTime] = BSON_TYPE_INT64;
  std::int64_t records = 0;
  bson_t key;
  bool keyWhole = false;
  const bool whole = mongodb::ForEachField(group, [&](std::string_view name, const bson_iter_t& it) {
    if (name == "c") {
      records = mongodb::IntAllFromIter(it);
    } else if (name == "_id" && BSON_ITER_HOLDS_DOCUMENT(&it)) {
      // An absent field of the key is absent from the group's key, and reads as the rules
      // read an absent field: the empty id, 0.
      std::uint32_t length = 0;
      const std::uint8_t* data = nullptr;
      bson_iter_document(&it, &length, &data);
      keyWhole = bson_init_static(&key, data, length) &&
                 mongodb::ForEachField(key, [&](std::string_view groupKey, const bson_iter_t& value) {
                   for (std::size_t i = 0; i < F::kCount; ++i) {
                     if (!F::kFields[i].groupKey.empty() && groupKey == F::kFields[i].groupKey) {
                       ReadFieldFromIter(i, value, fields);
                     }
                   }
                 });
    }
  });
  if (!whole || !keyWhole || records < 1) return std::nullopt;
  const std::uint64_t reasons = PushReasons(fields, true);
  if (ledger && reasons == 0) {
    ledger->Counted(records);
  } else if (ledger) {
    const Held held = FirstReason(reasons, fields);
    ledger->Hold(held.reason, held.bsonType, records, [&] { return GroupExample(key, bounds); });
  }
  if (UnderTextUserid(reasons)) day.TextUserPushes += records;
  AddPushes(day, ClassifyPush(fields.number[F::kIsnewestbid]), fields.text[F::kUserid], fields.number[F::kHasphone] == 0,
            records);
  return records;
}

Example GroupExample(const bson_t& key, CreateTimeBounds day) {
  auto filter = NewDoc({{TimeField(), Value(PlainCreateTime(day))}});
  for (const FieldSpec& field : PushRecord::kFields) {
    if (field.groupKey.empty()) continue;
    bson_iter_t it;
    (*filter)[std::string(field.name)] =
        SameValueCondition(bson_iter_init_find(&it, &key, std::string(field.groupKey).c_str()) ? &it : nullptr);
  }
  return {{}, Value(std::move(filter))};
}

Value DayPipeline(CreateTimeBounds day) {
  // The key: the fields the records are grouped by, under short names, which every group
  // carries over the wire.
  auto key = NewDoc();
  for (const FieldSpec& field : PushRecord::kFields) {
    if (!field.groupKey.empty()) (*key)[std::string(field.groupKey)] = Value("$" + std::string(field.name));
  }
  return Value(List{
      Value(NewDoc({{"$match", PlainRecordFilter(day)}})),
      Value(NewDoc({{"$group", Value(NewDoc({{"_id", Value(std::move(key))}, {"c", Value(NewDoc({{"$sum", Value::Int(1)}}))}}))}})),
  });
}

mongodb::MgoSess& OneByOneQuery(mongodb::MgoSess& sess, CreateTimeBounds window) {
  // Within the window's bounds, as the record path's find, and not plain: the exact rest of
  // what the days' aggregations match.
  const Value filter(NewDoc({{TimeField(), Value(NewDoc({{"$gte", Value::Int(window.from)},
                                                         {"$lt", Value::Int(window.to)}}))},
                             {"$nor", Value(List{PlainRecordFilter(std::nullopt)})}}));
  // The record path's own find, with this filter.
  return PushLogQuery(sess, window).Find(filter);
}

Status ReadPushLogGrouped(mongodb::MongodbSim& store, const DayTable& table, const DayIndex& days, int parallel,
                          GroupedReadStats& stats) {
  if (table.empty()) return Status::Ok();
  const CreateTimeBounds window{DayBounds(table.front().day.date).from, DayBounds(table.back().day.date).to};
  {
    mongodb::MgoSess sess = store.GetMgoConn();
    Progress progress("subrecommend_log, records read one by one", std::nullopt);
    mongodb::MgoIter it = OneByOneQuery(sess, window).Iter();
    const Status s = TallyPushLog(it, days, progress, stats.records);
    stats.oneByOne = stats.records.read;
    if (!s.ok()) {
      return Is(s, Code::kStopped) ? s : Error(Code::kReadFailed, fmt::format("the records read one by one: {}", s.message()));
    }
    if (stats.oneByOne > 0) {
      Log(fmt::format("subrecommend_log: {} records read one by one: a create_time that is no plain number (a list, "
                      "say), or a value the store would group unlike the job's rules",
                      stats.oneByOne));
    }
  }

  std::vector<const DayTable::Entry*> entries;
  for (const DayTable::Entry& entry : table) entries.push_back(&entry);
  std::vector<DayCounts> counts(entries.size());
  DayQueue queue(entries.size());
  const auto work = [&] {
    mongodb::MgoSess sess = store.GetMgoConn();
    while (const std::optional<std::size_t> i = queue.Take()) {
      const Day& day = entries[*i]->day;
      DayCounts& c = counts[*i];
      const Status s =
          ReadDay(sess, day, *entries[*i]->result, [&] { return queue.Ending(); }, c.records, c.groups, c.ledger);
      if (!s.ok()) {
        // A day that ends because another failed or a signal came is not a failure of its own.
        if (!queue.Ending()) queue.Fail(fmt::format("the aggregation of {} failed: {}", day.key, s.message()));
        return;
      }
      c.complete = true;
      Log(fmt::format("subrecommend_log: {} grouped by the store: {} records in {} groups ({} of {} days)", day.key,
                      c.records, c.groups, queue.DayDone(), entries.size()));
    }
  };
  std::vector<std::thread> workers;
  const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(std::max(parallel, 1)), entries.size());
  for (std::size_t t = 0; t < threads; ++t) workers.emplace_back(work);
  for (std::thread& worker : workers) worker.join();

  for (const DayCounts& c : counts) {
    stats.records.read += c.records;
    stats.records.ledger.Merge(c.ledger);
    stats.groups += c.groups;
    stats.days += c.complete;
  }
  if (!queue.error().empty()) return Error(Code::kReadFailed, queue.error());
  if (StopSignal() != 0) return Error(Code::kStopped, fmt::format("stopped by {}", SignalName(StopSignal())));
  Log(fmt::format("subrecommend_log: grouped by the store: {} records in {} groups over {} days, {} at once; {} "
                  "read one by one", stats.records.read - stats.oneByOne, stats.groups, stats.days, threads,
                  stats.oneByOne));
  return Status::Ok();
}

}  // namespace stats
