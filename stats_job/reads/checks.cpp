/*
 * Checks, before the heavy reads, that a run over the days of a table can work, and loads what the
 * statistics documents already hold for them. Preflight drives the rest in order: both stores
 * answer, the input collections exist, their indexes suit the reads, then the statistics documents
 * are read and assigned to days. A failed step returns at once with an error status, while a
 * lacking index or a day without a document among others that have one is only logged or reported
 * as a warning. Results go into the caller's documents and indexes, which are added to and not
 * cleared, so each call needs empty ones.
 */
#include "stats_job/reads/checks.h"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pushstats/common/log.h"
#include "pushstats/mongodb/bson.h"
#include "pushstats/mongodb/client.h"
#include "pushstats/mongodb/errors.h"
#include "stats_job/core/collections.h"
#include "stats_job/core/plural.h"
#include "stats_job/reads/queries.h"
#include "stats_job/reads/records.h"
#include "stats_job/core/stop_flag.h"

namespace stats {

namespace mongodb = pushstats::mongodb;
using pushstats::common::Log;

// Position counts, because a compound index is sorted by its first field, then by its second
// within that. For the wanted fields (a, b), an index on (a, b, c) serves, while one on (b, a) or
// on (a) alone does not. Any index that is not partial satisfies an empty list of fields.
bool HasIndexLeadingWith(const std::vector<IndexKey>& indexes, const std::vector<std::string_view>& fields) {
  return std::any_of(indexes.begin(), indexes.end(), [&](const IndexKey& index) {
    // A partial index holds only the documents its filter matches, so a read that wants others too
    // cannot rely on it. The size test also keeps fields[i] below within bounds.
    if (index.partial || index.fields.size() < fields.size()) return false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (index.fields[i].first != fields[i] || !index.fields[i].second) return false;
    }
    return true;
  });
}

namespace {

// The input collections: the push log in the push store, the users in the main store.
Status CheckInputsExist(mongodb::MongodbSim& push, mongodb::MongodbSim& main) {
  const struct {
    const char* name;
    mongodb::MongodbSim* store;
    std::string_view db, coll;
  } inputs[] = {{"push", &push, kPushDb, kPushLog}, {"main", &main, kMainDb, kUsers}};
  for (const auto& input : inputs) {
    mongodb::MgoSess sess = input.store->GetMgoConn();
    const pushstats::common::StatusOr<bool> exists =
        sess.DB(std::string(input.db)).C(std::string(input.coll)).CollectionExists();
    // A failed listing is kept apart from an absent collection: it says nothing about whether the
    // collection is there.
    if (!exists.ok()) {
      return Error(Code::kCheckFailed, fmt::format("the collections of {} in the {} store at {} could not be listed: {}",
                                                   input.db, input.name, input.store->Describe(),
                                                   exists.status().message()));
    }
    // MongoDB answers a query on a collection that does not exist with no documents and no error,
    // so without this check a wrong database would pass for an empty input.
    if (!*exists) {
      return Error(Code::kCheckFailed, fmt::format("the {} store at {} has no collection {}.{} (wrong store or database?)",
                                       input.name, input.store->Describe(), input.db, input.coll));
    }
  }
  return Status::Ok();
}

// The days a statistics document counts for: those its update filter ("ymd" equal to the
// day) matches. That is its "ymd" when it is a day of the table, and, when "ymd" is a list,
// every day of the table in it: the store matches a list by its elements.
std::vector<std::string> DaysOf(const pushstats::common::Value& ymd, const DayTable& table) {
  // For a table of D1 and D2, the list [D1, 5, D1, X, D2] gives D1 and D2. A value that is neither
  // text nor a list gives no day, and its document then counts for none.
  std::vector<std::string> days;
  if (const std::string* day = ymd.get<std::string>()) {
    if (table.contains(*day)) days.push_back(*day);
  } else if (const pushstats::common::List* list = ymd.get<pushstats::common::List>()) {
    for (const pushstats::common::Value& element : *list) {
      const std::string* text = element.get<std::string>();
      // A day repeated in the list is taken once; otherwise the caller would count the document
      // twice for that day and merge its values with themselves.
      if (text && table.contains(*text) && std::find(days.begin(), days.end(), *text) == days.end()) {
        days.push_back(*text);
      }
    }
  }
  return days;
}

// The keys of a collection's indexes, through the driver (listIndexes); nothing with the
// reason in error when the store could not list them.
std::optional<std::vector<IndexKey>> ListIndexes(mongodb::MongodbSim& store, std::string_view db,
                                                 std::string_view coll, std::string& error) {
  // The order of these declarations matters: the collection and the cursor are made from the
  // client, and being destroyed in reverse order they are gone before the client is given up.
  const mongodb::PooledClient client(store.C);
  const mongodb::UniqueCollection collection(
      mongoc_client_get_collection(client.get(), std::string(db).c_str(), std::string(coll).c_str()));
  const mongodb::UniqueCursor cursor(mongoc_collection_find_indexes_with_opts(collection.get(), nullptr));
  std::vector<IndexKey> indexes;
  const bson_t* index = nullptr;
  while (mongoc_cursor_next(cursor.get(), &index)) {
    // The entry is added before its fields are read, so an index whose key cannot be read stays in
    // the list with no fields and matches no wanted field.
    IndexKey& key = indexes.emplace_back();
    mongodb::ForEachField(*index, [&](std::string_view name, const bson_iter_t& value) {
      if (name == "partialFilterExpression") key.partial = true;
      if (name != "key" || !BSON_ITER_HOLDS_DOCUMENT(&value)) return;
      bson_iter_t field;
      if (!bson_iter_recurse(&value, &field)) return;
      while (bson_iter_next(&field)) {
        // 1 or -1 (any number) orders; "hashed", "text", "2d" do not serve a range.
        key.fields.emplace_back(bson_iter_key(&field), BSON_ITER_HOLDS_NUMBER(&field));
      }
    });
  }
  // mongoc_cursor_next returns false at the end and on failure alike. Without this test a failed
  // listing would look like a collection lacking indexes and raise a false warning.
  if (bson_error_t e; mongoc_cursor_error(cursor.get(), &e)) {
    error = e.message;
    return std::nullopt;
  }
  return indexes;
}

// The index a read needs on one input collection, and what lacking it costs.
struct NeededIndex {
  const char* store;
  mongodb::MongodbSim* handle;
  std::string_view db, coll;
  // In index order, as HasIndexLeadingWith compares them by position.
  std::vector<std::string_view> fields;
  // Worded as a clause, since the log line puts it after "so".
  std::string effect;
};

// Nothing here stops the run. Indexes that could not be listed are logged but add no warning, as
// nothing is known to be lacking.
void CheckIndexes(const std::vector<NeededIndex>& needed, std::vector<IndexWarning>& warnings) {
  for (const NeededIndex& need : needed) {
    std::string error;
    const std::optional<std::vector<IndexKey>> indexes = ListIndexes(*need.handle, need.db, need.coll, error);
    if (!indexes) {
      Log(fmt::format("the indexes of {}.{} in the {} store could not be listed ({}); whether its read scans the "
                      "whole collection is not known", need.db, need.coll, need.store, error));
      continue;
    }
    if (HasIndexLeadingWith(*indexes, need.fields)) continue;
    // For the fields a and b, keys becomes "a: 1, b: 1" and lacks becomes "a, then b".
    std::string keys, lacks;
    for (const std::string_view field : need.fields) {
      keys += fmt::format("{}{}: 1", keys.empty() ? "" : ", ", field);
      lacks += fmt::format("{}{}", lacks.empty() ? "" : ", then ", field);
    }
    IndexWarning& warning = warnings.emplace_back();
    warning.collection = fmt::format("{}.{}", need.db, need.coll);
    warning.lacks = fmt::format("no index leads with {}", lacks);
    warning.effect = need.effect;
    // In the format, doubled braces print as one, so the triple ones put literal braces around the
    // keys: createIndex({a: 1, b: 1}).
    warning.command = fmt::format("db.getSiblingDB(\"{}\").{}.createIndex({{{}}})", need.db, need.coll, keys);
    Log(fmt::format("index warning: {}: {}, so {}; create it with {}", warning.collection, warning.lacks,
                    warning.effect, warning.command));
  }
}

}  // namespace

Status Preflight(mongodb::MongodbSim& push, mongodb::MongodbSim& main, mongodb::MgoSess& sess,
                 const DayTable& table, std::string_view collection, bool byDay, StatisticsDocuments& documents,
                 std::vector<IndexWarning>& indexes, bool anyDayOver) {
  for (const auto& [name, store] : {std::pair<const char*, mongodb::MongodbSim*>{"push", &push}, {"main", &main}}) {
    Log(fmt::format("contacting the {} store at {}", name, store->Describe()));
    if (const pushstats::common::Status answer = store->Ping(); !answer.ok()) {
      // A refused login is a fault of the settings, not of a store that is down: it says so.
      if (answer.Is(pushstats::common::ErrorDomain::kDriver, mongodb::driver_code::kAuthenticate)) {
        return Error(Code::kLoginRefused,
                     fmt::format("the {} store at {} refused the login of user {} on database {}: {}", name,
                                 store->Describe(), store->UserName, store->AuthDatabase(), answer.message()));
      }
      return Error(Code::kCheckFailed,
                   fmt::format("the {} store at {} did not answer: {}", name, store->Describe(), answer.message()));
    }
    // Stop signals interrupt no store call, so the flag is looked at after each store has
    // answered. A stop during a ping that fails is reported as the ping's failure.
    if (StopSignal() != 0) return Error(Code::kStopped, fmt::format("stopped by {}", SignalName(StopSignal())));
  }
  // Existence is settled first, so that the index warnings concern collections that are there.
  if (Status s = CheckInputsExist(push, main); !s.ok()) return s;
  // The effect names the days only when there are several reads: 7 days read by day give "each of
  // the 7 days' reads", while a single day or one read over the window gives the other wording.
  CheckIndexes({{"push", &push, kPushDb, kPushLog, {PushRecord::kFields[PushRecord::kTime].name},
                 byDay && table.size() > 1
                     ? fmt::format("each of the {} days' reads scans the whole collection", table.size())
                       : std::string("the read of the window scans the whole collection")},
                {"main", &main, kMainDb, kUsers, {"i_appid", UserRecord::kFields[UserRecord::kBound].name},
                 "the user read scans every user to select those who may have bound a phone in the window"}},
               indexes);
  mongodb::MgoIter it = StatisticsQuery(sess, table, collection).Iter();
  pushstats::common::DocMap doc;
  std::map<std::string, std::int64_t> inLists;  // day to the documents matched by a list in "ymd"
  while (it.Next(doc)) {
    const pushstats::common::Value& ymd = doc["ymd"];
    std::vector<std::string> days = DaysOf(ymd, table);
    DayStored stored;
    for (const PushKind kind : kPushKinds) {
      for (std::size_t f = 0; f < kFigureCount; ++f) {
        // Figures that are not written are not looked up and keep their default, as does a written
        // figure whose field the document lacks.
        if (!kFigures[f].written) continue;
        const auto field = doc.find(FigureName(kind, kFigures[f]));
        if (field != doc.end()) stored[IndexOf(kind)][f] = StoredValueOf(field->second);
      }
    }
    // One document may serve several days. If the first has the list [D1, D2] and a second has D1,
    // the first gives its values to both days, the second is merged into D1 only, and perDay ends
    // as 2 for D1 and 1 for D2.
    for (const std::string& day : days) {
      // The day's first document gives its values; each further one is folded in.
      const auto [held, first] = documents.stored.try_emplace(day, stored);
      if (!first) {
        for (std::size_t k = 0; k < kPushKindCount; ++k) {
          for (std::size_t f = 0; f < kFigureCount; ++f) Merge(held->second[k][f], stored[k][f]);
        }
      }
      ++documents.perDay[day];
      if (ymd.get<pushstats::common::List>()) ++inLists[day];
    }
    // A list with just one day of the table is counted in inLists but is not kept here. The move
    // is the last use of days in this round.
    if (days.size() > 1) documents.multiDay.push_back(std::move(days));
  }
  // The loop also ends when the cursor fails. What was gathered by then stays in documents, so it
  // is incomplete whenever an error is returned.
  if (!it.status().ok()) {
    return Error(Code::kCheckFailed, fmt::format("the statistics documents could not be read: {}", it.status().message()));
  }
  if (StopSignal() != 0) return Error(Code::kStopped, fmt::format("stopped by {}", SignalName(StopSignal())));
  // No document at all is an error only with anyDayOver; without it the run goes on and every day
  // is logged as missing. The texts below take the first and last entries of the table, which must
  // therefore not be empty.
  if (documents.perDay.empty() && anyDayOver) {
    const std::string days = table.size() == 1 ? fmt::format("{}", table.front().day.key)
                                               : fmt::format("any day from {} to {}", table.front().day.key,
                                                             table.back().day.key);
    // A collection that holds the days before the window is the right one: the window's
    // documents are not made yet.
    if (const std::optional<std::string> newest = NewestStatisticsDayBefore(sess, collection, table.front().day.key)) {
      return Error(Code::kCheckFailed,
                   fmt::format("no statistics document yet for {} in {}.{} at {}: the newest day that has one is {} "
                               "(the day documents must exist before the night runs)",
                               days, kPushDb, collection, push.Describe(), *newest));
    }
    return Error(Code::kCheckFailed, fmt::format("no statistics document for {} in {}.{} at {} (wrong store or "
                                                 "collection?)", days, kPushDb, collection, push.Describe()));
  }
  // Gaps are reported, not refused: with 7 days of which 2 have no document, the log gives 5 as
  // found, names the other 2, and the status is still Ok.
  std::vector<std::string> missing;
  for (const auto& entry : table) {
    if (!documents.perDay.contains(entry.day.key)) missing.push_back(entry.day.key);
  }
  std::vector<std::string> several, listed;
  for (const auto& [day, count] : documents.perDay) {
    if (count > 1) several.push_back(fmt::format("{} ({})", day, count));
  }
  for (const auto& [day, count] : inLists) listed.push_back(fmt::format("{} ({})", day, count));
  Log(fmt::format("statistics documents found for {} of {}", table.size() - missing.size(),
                  Plural(static_cast<std::int64_t>(table.size()), "day", "days")));
  if (!missing.empty()) Log(fmt::format("days without a statistics document: {}", fmt::join(missing, " ")));
  if (!several.empty()) {
    Log(fmt::format("days with several statistics documents, every one of which is set: {}", fmt::join(several, " ")));
  }
  if (!listed.empty()) {
    Log(fmt::format("statistics documents whose ymd is a list, set by each day of the list: {}",
                    fmt::join(listed, " ")));
  }
  return Status::Ok();
}

}  // namespace stats
