#include "stats_job/reads/grouped_read.h"

#include <functional>

#include <fmt/format.h>

#include "pushstats/common/log.h"
#include "pushstats/mongodb/bson.h"
#include "stats_job/core/plural.h"

namespace stats {

namespace mongodb = pushstats::mongodb;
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

// A plain record, within bounds when given.
Value PlainRecordFilter(std::optional<CreateTimeBounds> bounds) {
  return Value(NewDoc({{TimeField(), Value(PlainCreateTime(bounds))}, {"$nor", NoValueGroupedAgainstTheRules()}}));
}

// The aggregation of one day into the day's record; stops at the next group once stop()
// says so.
Status ReadDay(mongodb::MgoSess& sess, const Day& day, Result& record, const std::function<bool()>& stop,
               DayTotals& totals) {
  const CreateTimeBounds bounds = DayBounds(day.date);
  mongodb::MgoIter it = sess.DB(std::string(kPushDb)).C(std::string(kPushLog)).Aggregate(DayPipeline(bounds));
  mongodb::BsonView group;
  while (it.Next(group)) {
    if (stop()) return Error(Code::kStopped, "stopped");
    const std::optional<std::int64_t> counted = AddGroup(*group.get(), record, bounds, &totals.stats.ledger);
    if (!counted) {
      Log("mgo cur err", "a group of the store's reply is corrupt or holds no record count");
      return Error(Code::kReadFailed, "a group is corrupt");
    }
    totals.stats.read += *counted;
    ++totals.groups;
  }
  // A read that failed failed, whether or not a stop came meanwhile; the library's own
  // failure goes up as it is, so that its kind can be told.
  if (!it.status().ok()) return it.status();
  if (stop()) return Error(Code::kStopped, "stopped");
  return Status::Ok();
}

// The records of the window (bounds) that are not plain: within the window's bounds, as the
// record path's find, and not plain; the exact rest of what the days' aggregations match.
Value OneByOneFilter(CreateTimeBounds window) {
  return Value(NewDoc({{TimeField(), Value(NewDoc({{"$gte", Value::Int(window.from)}, {"$lt", Value::Int(window.to)}}))},
                       {"$nor", Value(List{PlainRecordFilter(std::nullopt)})}}));
}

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

Status ReadPushLogGrouped(mongodb::MongodbSim& store, const DayTable& table, const DayIndex&, int parallel,
                          PushReadStats& stats, const ReadProgress& told, const RetryPolicy& policy) {
  if (table.empty()) return Status::Ok();
  DayReader reader;
  reader.apart = OneByOneFilter({DayBounds(table.front().day.date).from, DayBounds(table.back().day.date).to});
  reader.apartWhy = "a create_time that is no plain number (a list, say), or a value the store would group unlike "
                    "the job's rules";
  reader.day = ReadDay;
  reader.unit = "the aggregation of {}";
  reader.done = [](const DayTotals& t) {
    return fmt::format("grouped by the store: {} in {}", Plural(t.stats.read, "record", "records"),
                       Plural(t.groups, "group", "groups"));
  };
  const Status s = ReadByDay(store, table, parallel, reader, stats, told, policy);
  if (s.ok()) {
    Log(fmt::format("subrecommend_log: grouped by the store: {} in {} over {}, {} at once; {} read one by one",
                    Plural(stats.records.read - stats.oneByOne, "record", "records"),
                    Plural(stats.groups, "group", "groups"), Plural(stats.days, "day", "days"), stats.atOnce,
                    stats.oneByOne));
  }
  return s;
}

}  // namespace stats
