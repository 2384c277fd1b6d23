#include "stats_job/reads/queries.h"

#include <string>

#include <fmt/format.h>

#include "stats_job/reads/records.h"
#include "stats_job/core/stop_flag.h"

namespace stats {

namespace mongodb = pushstats::mongodb;
using pushstats::common::List;
using pushstats::common::NewDoc;
using pushstats::common::Value;

void LookUpExamples(mongodb::MongodbSim& store, Ledger& ledger) {
  mongodb::MgoSess sess = store.GetMgoConn();
  for (Example* example : ledger.Unresolved()) {
    if (StopSignal() != 0) return;
    mongodb::MgoIter it = sess.DB(std::string(kPushDb))
                              .C(std::string(kPushLog))
                              .Find(example->find)
                              .Select(Value(NewDoc({{"_id", Value::Int(1)}})))
                              .Limit(1)
                              .Iter();
    mongodb::BsonView found;
    bson_iter_t id;
    if (it.Next(found) && bson_iter_init_find(&id, found.get(), "_id")) {
      example->id = IdText(id);
    } else {
      example->id = !it.status().ok() ? fmt::format("unknown: the look-up failed: {}", it.status().message())
                                      : "unknown: no such record any more";
    }
    example->find = Value();
  }
}

mongodb::MgoSess& PushLogQuery(mongodb::MgoSess& sess, CreateTimeBounds bounds) {
  const std::string time(PushRecord::kFields[PushRecord::kTime].name);
  const Value filter(NewDoc({{time, Value(NewDoc({{"$gte", Value::Int(bounds.from)}, {"$lt", Value::Int(bounds.to)}}))}}));
  return sess.DB(std::string(kPushDb)).C(std::string(kPushLog)).Find(filter).Select(Projection<PushRecord>());
}

mongodb::MgoSess& UserQuery(mongodb::MgoSess& sess) {
  const Value filter(NewDoc({{"i_appid", Value::Int(kAppId)}}));
  return sess.DB(std::string(kMainDb)).C(std::string(kUsers)).Find(filter).Select(Projection<UserRecord>());
}

mongodb::MgoSess& StatisticsQuery(mongodb::MgoSess& sess, const DayTable& table, std::string_view collection) {
  List keys;
  keys.reserve(table.size());
  for (const auto& entry : table) keys.emplace_back(entry.day.key);
  const Value filter(NewDoc({{"ymd", Value(NewDoc({{"$in", Value(std::move(keys))}}))}}));
  const Value fields(NewDoc({{"_id", Value::Int(0)}, {"ymd", Value::Int(1)}}));
  return sess.DB(std::string(kPushDb)).C(std::string(collection)).Find(filter).Select(fields);
}

}  // namespace stats
