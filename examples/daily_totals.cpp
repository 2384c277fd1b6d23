// A small program on the pushstats libraries: daily totals of loosely typed event counts.
//
// It seeds a few events on the main store and one statistics document per day on the
// (authenticated) push store, then reads both side by side — two sessions, both iterators
// open at once — summing each day's events and writing the day's total while the reads are
// still open. It reads the totals back and exits 0 when every one is right.
//
// Settings (environment): PUSH_STORE_ADDR, PUSH_STORE_USER, PUSH_STORE_PASSWORD_FILE and
// MAIN_STORE_ADDR, as for the statistics job.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "pushstats/common/common.h"
#include "pushstats/common/log.h"
#include "pushstats/date/date.h"
#include "pushstats/mongodb/session.h"
#include "pushstats/version.h"

namespace {

using pushstats::common::IntAll;
using pushstats::common::Log;
using pushstats::common::NewDoc;
using pushstats::common::Value;
using pushstats::mongodb::MgoIter;
using pushstats::mongodb::MgoSess;
using pushstats::mongodb::MongodbSim;

constexpr const char* kDb = "pushstats_example";

// Ids in the order of time; times in seconds or milliseconds, counts of every loose kind.
struct Event {
  std::int64_t id;
  std::int64_t time;
  Value count;
};
const Event kEvents[] = {
    {1, 1739721600, Value(3)},                  // 2025-02-17 00:00 at UTC+8, seconds
    {2, 1739750000000, Value(2.9)},             // milliseconds; 2.9 counts 2
    {3, 1739808000, Value("4")},                // text
    {4, 1739894399000, Value(std::int64_t{1})},  // the last second of 2025-02-18 at UTC+8
    {5, 1739894400, Value("many")},             // not a number: counts 0
};

std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string DayOf(std::int64_t time) {
  return pushstats::date::FormatDateByInt64(time, pushstats::date::kDayLayout);
}

Value Set(const char* key, Value value) { return Value(NewDoc({{"$set", Value(NewDoc({{key, std::move(value)}}))}})); }

bool Seed(MongodbSim& push, MongodbSim& main) {
  for (const Event& e : kEvents) {
    const Value update(NewDoc({{"$set", Value(NewDoc({{"t", Value(e.time)}, {"count", e.count}}))}}));
    if (!main.Update("events", Value(NewDoc({{"_id", Value::Int(e.id)}})), update, true, false)) return false;
    if (!push.Update("daily", Value(NewDoc({{"ymd", Value(DayOf(e.time))}})), Set("total", Value::Int(0)), true,
                     false)) {
      return false;
    }
  }
  return true;
}

// Walks the days and the events in step (both sorted by time) and writes each day's total.
bool WriteTotals(MongodbSim& push, MongodbSim& main) {
  MgoSess daysSession = push.GetMgoConn();
  MgoSess eventsSession = main.GetMgoConn();
  MgoIter days = daysSession.DB(kDb).C("daily").Sort({"ymd"}).Iter();
  MgoIter events = eventsSession.DB(kDb).C("events").Sort({"_id"}).Iter();

  pushstats::common::DocMapPtr day, event;
  bool haveEvent = events.Next(event);
  while (days.Next(day)) {
    const std::string ymd = pushstats::common::ObjToString(day->at("ymd"));
    std::int64_t total = 0;
    while (haveEvent && DayOf(IntAll((*event)["t"])) <= ymd) {
      if (DayOf(IntAll((*event)["t"])) == ymd) total += IntAll((*event)["count"]);
      haveEvent = events.Next(event);
    }
    pushstats::mongodb::UpdateResult result;
    if (!push.Update("daily", Value(NewDoc({{"ymd", Value(ymd)}})), Set("total", Value::Int(total)), false, false,
                     &result)) {
      Log("the total of", ymd, "was not written:", result.status.ToString());
      return false;
    }
    if (result.matched != 1) return false;
    Log(ymd, "total", total);
  }
  push.DestoryMongoConn(daysSession);
  main.DestoryMongoConn(eventsSession);
  return days.status().ok() && events.status().ok();
}

// What the totals must be, from the events in memory.
std::map<std::string, std::int64_t> ExpectedTotals() {
  std::map<std::string, std::int64_t> totals;
  for (const Event& e : kEvents) totals[DayOf(e.time)] += IntAll(e.count);
  return totals;
}

}  // namespace

int main() {
  Log("pushstats", PUSHSTATS_VERSION_STRING);

  MongodbSim push;
  push.MongodbAddr = Setting("PUSH_STORE_ADDR");
  push.UserName = Setting("PUSH_STORE_USER");
  std::ifstream passwordFile(Setting("PUSH_STORE_PASSWORD_FILE"));
  std::getline(passwordFile, push.Password);
  push.Size = 2;
  push.DbName = kDb;

  MongodbSim main;
  main.MongodbAddr = Setting("MAIN_STORE_ADDR");
  main.Size = 2;
  main.DbName = kDb;

  for (MongodbSim* store : {&push, &main}) {
    pushstats::common::Status status;
    store->InitPool(&status);
    if (status.ok()) status = store->Ping();
    if (!status.ok()) {
      Log("store", store->Describe(), "does not answer:", status.ToString());
      return 1;
    }
    Log("store", store->Describe(), "answers");
  }
  if (!Seed(push, main) || !WriteTotals(push, main)) return 1;

  std::map<std::string, std::int64_t> written;
  MgoSess check = push.GetMgoConn();
  MgoIter it = check.DB(kDb).C("daily").Iter();
  pushstats::common::DocMap doc;
  while (it.Next(doc)) written[pushstats::common::ObjToString(doc["ymd"])] = IntAll(doc["total"]);
  if (!it.status().ok() || written != ExpectedTotals()) {
    Log("the totals read back are not the expected ones");
    return 1;
  }
  Log("all", written.size(), "daily totals are right");
  return 0;
}
