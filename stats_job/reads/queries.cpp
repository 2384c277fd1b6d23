#include "stats_job/reads/queries.h"

#include <string>

#include <fmt/format.h>

#include "stats_job/core/daily_figures.h"
#include "stats_job/reads/records.h"
#include "stats_job/core/stop_flag.h"

namespace stats {

namespace mongodb = pushstats::mongodb;
using pushstats::common::List;
using pushstats::common::NewDoc;
using pushstats::common::Value;

std::optional<std::int64_t> EstimatedCount(mongodb::MgoIter& read) {
  if (!read.HasCursor()) return std::nullopt;
  const pushstats::common::StatusOr<std::int64_t> count = read.EstimatedCount();
  return count.ok() ? std::optional(*count) : std::nullopt;
}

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

namespace {

Value Range(CreateTimeBounds bounds) {
  return Value(NewDoc({{"$gte", Value::Int(bounds.from)}, {"$lt", Value::Int(bounds.to)}}));
}

Value OfTheApplication() { return Value::Int(kAppId); }

}  // namespace

mongodb::MgoSess& PushLogQuery(mongodb::MgoSess& sess, CreateTimeBounds bounds) {
  return PushLogFind(sess, Value(NewDoc({{std::string(PushRecord::kFields[PushRecord::kTime].name), Range(bounds)}})));
}

mongodb::MgoSess& PushLogFind(mongodb::MgoSess& sess, Value filter) {
  return sess.DB(std::string(kPushDb)).C(std::string(kPushLog)).Find(std::move(filter)).Select(Projection<PushRecord>());
}

BindTimeSelection SelectBindTimes(const Window& window) {
  // Two days: more than the offset of any zone from UTC+8 and a second's fraction, so that a
  // time just outside a range falls on a day outside the window.
  constexpr std::int64_t kMargin = 2 * kSecondsPerDay;
  const CreateTimeBounds bounds = WindowBounds(window);
  BindTimeSelection selection;
  selection.seconds = {bounds.from - kMargin, bounds.to + kMargin};
  selection.millis = {selection.seconds.from * 1000, selection.seconds.to * 1000};
  selection.everyone = selection.seconds.from <= 0 && 0 < selection.seconds.to;
  return selection;
}

mongodb::MgoSess& UserQuery(mongodb::MgoSess& sess) { return UserQuery(sess, BindTimeSelection{}); }

mongodb::MgoSess& UserQuery(mongodb::MgoSess& sess, const BindTimeSelection& selection) {
  Value filter(NewDoc({{"i_appid", OfTheApplication()}}));
  if (!selection.everyone) {
    // Each branch names the application, so that an index on i_appid and l_bindphonetime
    // serves each of them as one bounded range.
    const std::string bound(UserRecord::kFields[UserRecord::kBound].name);
    List branches;
    for (Value times : {Range(selection.seconds), Range(selection.millis), Value(NewDoc({{"$type", Value("string")}}))}) {
      branches.emplace_back(NewDoc({{"i_appid", OfTheApplication()}, {bound, std::move(times)}}));
    }
    filter = Value(NewDoc({{"$or", Value(std::move(branches))}}));
  }
  return sess.DB(std::string(kMainDb)).C(std::string(kUsers)).Find(std::move(filter)).Select(Projection<UserRecord>());
}

Value UsersWithAPhone() {
  // Text and not empty; a list of texts is matched by its elements, but is no text by the rules.
  List either;
  for (const std::size_t field : {UserRecord::kPhone, UserRecord::kSecondPhone}) {
    either.emplace_back(NewDoc({{std::string(UserRecord::kFields[field].name),
                                 Value(NewDoc({{"$type", Value("string")}, {"$ne", Value("")},
                                               {"$not", Value(NewDoc({{"$type", Value("array")}}))}}))}}));
  }
  return Value(NewDoc({{"i_appid", OfTheApplication()}, {"$or", Value(std::move(either))}}));
}

mongodb::MgoSess& StatisticsQuery(mongodb::MgoSess& sess, const DayTable& table, std::string_view collection) {
  List keys;
  keys.reserve(table.size());
  for (const auto& entry : table) keys.emplace_back(entry.day.key);
  const Value filter(NewDoc({{"ymd", Value(NewDoc({{"$in", Value(std::move(keys))}}))}}));
  // The day and the fields the write-back sets, so that what each day's update changes is
  // known before it is sent.
  auto fields = NewDoc({{"_id", Value::Int(0)}, {"ymd", Value::Int(1)}});
  for (const PushKind kind : kPushKinds) {
    for (const FigureRow& figure : kFigures) {
      if (figure.written) fields->emplace(FigureName(kind, figure), Value::Int(1));
    }
  }
  return sess.DB(std::string(kPushDb)).C(std::string(collection)).Find(filter).Select(Value(std::move(fields)));
}

std::optional<std::string> NewestStatisticsDayBefore(mongodb::MgoSess& sess, std::string_view collection,
                                                     std::string_view before) {
  // Days are text that sorts as it reads; "1970-01-01" leaves out text that is no day.
  const Value filter(NewDoc({{"ymd", Value(NewDoc({{"$type", Value("string")},
                                                   {"$gte", Value("1970-01-01")},
                                                   {"$lt", Value(std::string(before))}}))}}));
  mongodb::MgoIter it = sess.DB(std::string(kPushDb))
                            .C(std::string(collection))
                            .Find(filter)
                            .Select(Value(NewDoc({{"_id", Value::Int(0)}, {"ymd", Value::Int(1)}})))
                            .Sort({"-ymd"})
                            .Limit(1)
                            .Iter();
  pushstats::common::DocMap doc;
  if (!it.Next(doc)) return std::nullopt;
  const std::string* day = doc["ymd"].get<std::string>();
  return day ? std::optional(*day) : std::nullopt;
}

}  // namespace stats
