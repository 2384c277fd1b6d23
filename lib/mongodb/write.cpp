// The writes of a store handle (Update, Insert, Remove) on their one path.
#include <optional>
#include <string>

#include "pushstats/common/log.h"
#include "pushstats/mongodb/bson.h"
#include "pushstats/mongodb/document.h"
#include "pushstats/mongodb/fault.h"
#include "pushstats/mongodb/mongodb.h"

namespace pushstats::mongodb {

namespace {

enum class Verb { kUpdate, kInsert, kRemove };

// The line each verb logs on a failure, ahead of the reason.
constexpr std::string_view kFailLines[] = {"更新错误", "插入错误", "删除错误"};

// What one write asks for.
struct WriteRequest {
  Verb verb;
  std::string_view coll;
  const common::Value* filter = nullptr;  // Update and Remove
  const common::Value* doc = nullptr;     // the update of Update, the document of Insert
  bool upsert = false;
  bool multi = false;
};

// The driver's failures that mean the store is out of reach rather than that it refused
// the operation.
bool StoreUnreachable(const bson_error_t& error) {
  return error.domain == MONGOC_ERROR_STREAM || error.domain == MONGOC_ERROR_SERVER_SELECTION ||
         error.domain == MONGOC_ERROR_PROTOCOL;
}

// A count of the driver's reply; a verb's reply holds only its own counts, the rest are 0.
std::int64_t ReplyCount(const BsonReply& reply, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, reply.get(), key) || !BSON_ITER_HOLDS_NUMBER(&it)) return 0;
  return bson_iter_as_int64(&it);
}

bool Send(const WriteRequest& r, mongoc_collection_t* collection, const bson_t& filter,
          const bson_t& doc, BsonReply& reply, bson_error_t& error) {
  switch (r.verb) {
    case Verb::kUpdate: {
      BsonDocument options;
      if (r.upsert) BSON_APPEND_BOOL(options.get(), "upsert", true);
      const auto run = r.multi ? mongoc_collection_update_many : mongoc_collection_update_one;
      return run(collection, &filter, &doc, options.get(), reply.get(), &error);
    }
    case Verb::kInsert:
      return mongoc_collection_insert_one(collection, &doc, nullptr, reply.get(), &error);
    case Verb::kRemove: {
      const auto run = r.multi ? mongoc_collection_delete_many : mongoc_collection_delete_one;
      return run(collection, &filter, nullptr, reply.get(), &error);
    }
  }
  return false;
}

// Every write: the fault trap, a slot (bounded wait) given back on every way out, the
// deadline, the documents normalised and refused by one rule, one call of the driver, and
// its reply or failure into the result.
bool Write(MongodbSim& h, const WriteRequest& r, WriteResult* result) {
  WriteResult unused;
  WriteResult& out = result ? *result : unused;
  out = WriteResult{};
  const auto fail = [&](std::string error) {
    common::Log(kFailLines[static_cast<int>(r.verb)], error);
    out.error = std::move(error);
    return false;
  };
  try {
    // Checked before the slot: a handle whose InitPool failed has no slots at all.
    if (!h.C) throw Fault("store has no client");
    SlotGuard slot(*h.pool, h.SlotTimeout);
    if (!slot.taken()) return fail(NoSlotWithin(h.SlotTimeout));
    if (h.Ctx.Expired()) return fail("context deadline exceeded");

    // The update is normalised and stamped before the filter, as it always was.
    std::string error;
    const common::DocMap empty;
    std::optional<BsonDocument> doc, filter;
    if (r.doc) {
      std::optional<DocHolder> holder =
          DocumentOf(*r.doc, r.verb == Verb::kUpdate ? "update" : "document", true, &error);
      if (!holder) return fail(error);
      if (r.verb == Verb::kInsert && !holder->map) return fail("document is absent");
      if (r.verb == Verb::kUpdate) autoUpdateTime(h.DbName, r.coll, *holder);
      if (!(doc = ToBson(holder->map ? *holder->map : empty, &error))) return fail(error);
    }
    if (r.filter) {
      const std::optional<DocHolder> holder = DocumentOf(*r.filter, "filter", true, &error);
      if (!holder) return fail(error);
      if (r.verb == Verb::kRemove && (!holder->map || holder->map->empty())) {
        return fail("filter is empty: Remove never removes every document");
      }
      if (!(filter = ToBson(holder->map ? *holder->map : empty, &error))) return fail(error);
    }

    PooledClient client(h.C);
    UniqueCollection collection(mongoc_client_get_collection(
        client.get(), h.DbName.c_str(), std::string(r.coll).c_str()));
    BsonReply reply;
    bson_error_t bson_error{};
    const BsonDocument none;
    if (!Send(r, collection.get(), filter ? *filter->get() : *none.get(),
              doc ? *doc->get() : *none.get(), reply, bson_error)) {
      out.storeUnreachable = StoreUnreachable(bson_error);
      return fail(bson_error.message);
    }
    out.matched = ReplyCount(reply, "matchedCount");
    out.modified = ReplyCount(reply, "modifiedCount");
    out.inserted = ReplyCount(reply, "insertedCount") + ReplyCount(reply, "upsertedCount");
    out.deleted = ReplyCount(reply, "deletedCount");
    return true;
  } catch (...) {
    out.error = Catch(std::current_exception());
    return false;
  }
}

}  // namespace

bool MongodbSim::Update(std::string_view c, const common::Value& q, const common::Value& u,
                        bool upsert, bool multi) {
  return Update(c, q, u, upsert, multi, nullptr);
}

bool MongodbSim::Update(std::string_view c, const common::Value& q, const common::Value& u,
                        bool upsert, bool multi, WriteResult* result) {
  const WriteRequest request{
      .verb = Verb::kUpdate, .coll = c, .filter = &q, .doc = &u, .upsert = upsert, .multi = multi};
  return Write(*this, request, result);
}

bool MongodbSim::Insert(std::string_view c, const common::Value& doc, WriteResult* result) {
  return Write(*this, {.verb = Verb::kInsert, .coll = c, .doc = &doc}, result);
}

bool MongodbSim::Remove(std::string_view c, const common::Value& q, bool multi,
                        WriteResult* result) {
  return Write(*this, {.verb = Verb::kRemove, .coll = c, .filter = &q, .multi = multi}, result);
}

}  // namespace pushstats::mongodb
