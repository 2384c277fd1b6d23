#include "stats_job/passes.h"

#include <cstring>

#include <fmt/format.h>

#include "pushstats/common/log.h"
#include "pushstats/date/date.h"
#include "stats_job/stop_signal.h"

namespace stats {

namespace mongodb = pushstats::mongodb;
using pushstats::common::List;
using pushstats::common::NewDoc;
using pushstats::common::Value;

RecordOutcome TallyPushRecord(const bson_t& record, const DayIndex& days) {
  std::string_view userid;
  std::int64_t createTime = 0, newest = 0, phone = 0;
  const bool whole = mongodb::ForEachField(record, [&](std::string_view key, const bson_iter_t& it) {
    if (key == "userid") {
      userid = mongodb::TextFromIter(it).value_or(std::string_view());
    } else if (key == "create_time") {
      createTime = mongodb::IntAllFromIter(it);
    } else if (key == "isnewestbid") {
      newest = mongodb::IntAllFromIter(it);
    } else if (key == "hasphone") {
      phone = mongodb::IntAllFromIter(it);
    }
  });
  if (!whole) return RecordOutcome::kCorrupt;

  Result* r = days.Find(pushstats::date::UnixSeconds(createTime));
  if (!r) return RecordOutcome::kOutsideTable;
  KindTally& tally = (*r)[ClassifyPush(newest)];
  ++tally.PushCount;
  tally.PushPerson.Add(userid, phone == 0);
  return RecordOutcome::kCounted;
}

bool AddUserRecord(const bson_t& record, const DayIndex& days, PhoneBindings& hasPhone) {
  // The id as the push log writes it: an ObjectId's 24 lower-case hex digits (packed
  // straight from its bytes), text as it is, anything else the empty text.
  UserKey id = UserKey::Of(std::string_view());
  std::string_view phone, secondPhone;
  std::int64_t bound = 0;
  const bool whole = mongodb::ForEachField(record, [&](std::string_view key, const bson_iter_t& it) {
    if (key == "_id") {
      if (bson_iter_type(&it) == BSON_TYPE_OID) {
        PackedId packed;
        std::memcpy(packed.bytes.data(), bson_iter_oid(&it)->bytes, packed.bytes.size());
        id = UserKey::Of(packed);
      } else {
        id = UserKey::Of(mongodb::TextFromIter(it).value_or(std::string_view()));
      }
    } else if (key == "s_phone") {
      phone = mongodb::TextFromIter(it).value_or(std::string_view());
    } else if (key == "s_m_phone") {
      secondPhone = mongodb::TextFromIter(it).value_or(std::string_view());
    } else if (key == "l_bindphonetime") {
      bound = mongodb::IntAllFromIter(it);
    }
  });
  if (!whole) return false;
  if (phone.empty() && secondPhone.empty()) return true;
  hasPhone.Set(id, days.DayNumberOf(pushstats::date::UnixSeconds(bound)));
  return true;
}

namespace {

// The loop of both passes: every document through add (which tells whether the document
// was whole), stopping at a failure or a stop signal.
template <class Add>
Status ReadAll(mongodb::MgoIter& it, Progress& progress, PassStats& stats, Add add) {
  mongodb::BsonView doc;
  while (it.Next(doc)) {
    if (StopSignal() != 0) return Status::Error(fmt::format("stopped by {}", SignalName(StopSignal())));
    if (!add(*doc.get())) {
      pushstats::common::Log("mgo cur err", "corrupt BSON document");
      return Status::Error("a record is corrupt");
    }
    progress.Tick(++stats.read);
  }
  if (StopSignal() != 0) return Status::Error(fmt::format("stopped by {}", SignalName(StopSignal())));
  if (it.Failed()) return Status::Error(it.Err());
  return Status::Ok();
}

}  // namespace

Status TallyPushLog(mongodb::MgoIter& it, const DayIndex& days, Progress& progress, PassStats& stats) {
  return ReadAll(it, progress, stats, [&](const bson_t& doc) {
    const RecordOutcome outcome = TallyPushRecord(doc, days);
    stats.skipped += outcome == RecordOutcome::kOutsideTable;
    return outcome != RecordOutcome::kCorrupt;
  });
}

Status ReadPhoneBindings(mongodb::MgoIter& it, const DayIndex& days, Progress& progress,
                         PhoneBindings& hasPhone, PassStats& stats) {
  return ReadAll(it, progress, stats,
                 [&](const bson_t& doc) { return AddUserRecord(doc, days, hasPhone); });
}

void Join(DayTable& table, const PhoneBindings& hasPhone) {
  for (const auto& [day, record] : table) {
    for (KindTally& tally : record->kinds) tally.Phone = hasPhone.CountBoundOn(tally.PushPerson, day.number);
  }
}

mongodb::MgoSess& PushLogQuery(mongodb::MgoSess& sess, CreateTimeBounds bounds) {
  const Value filter(NewDoc({{"create_time", Value(NewDoc({{"$gte", Value::Int(bounds.from)},
                                                           {"$lt", Value::Int(bounds.to)}}))}}));
  // Only the fields the tally reads travel.
  const Value fields(NewDoc({{"_id", Value::Int(0)},
                             {"userid", Value::Int(1)},
                             {"create_time", Value::Int(1)},
                             {"isnewestbid", Value::Int(1)},
                             {"hasphone", Value::Int(1)}}));
  return sess.DB(std::string(kPushDb)).C(std::string(kPushLog)).Find(filter).Select(fields);
}

mongodb::MgoSess& UserQuery(mongodb::MgoSess& sess) {
  const Value filter(NewDoc({{"i_appid", Value::Int(kAppId)}}));
  const Value fields(NewDoc({{"_id", Value::Int(1)},
                             {"s_phone", Value::Int(1)},
                             {"s_m_phone", Value::Int(1)},
                             {"l_bindphonetime", Value::Int(1)}}));
  return sess.DB(std::string(kMainDb)).C(std::string(kUsers)).Find(filter).Select(fields);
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
