// The writes of a store handle (Update, Insert, Remove) on their one path.
#include <array>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "driver_error.h"
#include "names.h"
#include "pushstats/common/log.h"
#include "pushstats/mongodb/bson.h"
#include "pushstats/mongodb/client.h"
#include "pushstats/mongodb/document.h"
#include "pushstats/mongodb/fault.h"
#include "pushstats/mongodb/mongodb.h"

namespace pushstats::mongodb {

namespace {

using common::DocMap;
using common::Value;

enum class Verb { kUpdate, kInsert, kRemove, kCount };

struct VerbRow {
  std::string_view failLine;  // logged on a failure, ahead of the reason
};

// One row per verb, in enumerator order.
constexpr std::array<VerbRow, static_cast<std::size_t>(Verb::kCount)> kVerbs{{
    {"更新错误"},
    {"插入错误"},
    {"删除错误"},
}};
static_assert([] {
  for (const VerbRow& row : kVerbs) {
    if (row.failLine.empty()) return false;
  }
  return true;
}(), "every verb needs its row in kVerbs");

// What one write asks for.
struct WriteRequest {
  Verb verb;
  std::string_view coll;
  const Value* filter = nullptr;  // Update and Remove
  const Value* doc = nullptr;     // the update of Update, the document of Insert
  bool upsert = false;
  bool multi = false;
};

// Whether a write whose call failed may have changed the store: the connection broke or
// timed out after the write was sent, a write concern failed after the write was applied,
// or a write of several documents failed after some of them.
bool MayHaveApplied(const bson_error_t& error, bool several) {
  switch (error.domain) {
    case MONGOC_ERROR_STREAM:
      return error.code != MONGOC_ERROR_STREAM_NAME_RESOLUTION && error.code != MONGOC_ERROR_STREAM_CONNECT;
    case MONGOC_ERROR_PROTOCOL:
    case MONGOC_ERROR_WRITE_CONCERN:
      return true;
    case MONGOC_ERROR_SERVER:
      return several;
    default:
      return false;
  }
}

// A count of the driver's reply; a verb's reply holds only its own counts, the rest are 0.
std::int64_t ReplyCount(const BsonReply& reply, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, reply.get(), key) || !BSON_ITER_HOLDS_NUMBER(&it)) return 0;
  return bson_iter_as_int64(&it);
}

// What an update document is: operators only ($set, $inc, ...), fields only (a
// replacement), or the reason it is refused: absent, empty, or both at once, which the
// store would take for a replacement or refuse.
enum class UpdateKind { kOperators, kReplacement };

common::Status Invalid(std::string message) {
  return common::Status::Library(common::LibraryCode::kInvalidArgument, std::move(message));
}

common::StatusOr<UpdateKind> KindOfUpdate(const DocHolder& update) {
  constexpr std::string_view kNeeds = "an update needs operators ($set, $inc, ...) or a replacement with fields";
  if (!update.map) return Invalid(fmt::format("update is absent: {}", kNeeds));
  if (update.map->empty()) return Invalid(fmt::format("update is empty: {}", kNeeds));
  const std::string* anOperator = nullptr;
  const std::string* aField = nullptr;
  for (const auto& [key, value] : *update.map) {
    const std::string*& first = key.starts_with('$') ? anOperator : aField;
    if (!first) first = &key;
  }
  if (anOperator && aField) {
    return Invalid(fmt::format("update mixes operators and fields ({} and {}): {}", *anOperator, *aField, kNeeds));
  }
  return anOperator ? UpdateKind::kOperators : UpdateKind::kReplacement;
}

// The document to insert with an _id first when it has none, so that the caller learns it.
BsonDocument WithId(BsonDocument doc, Value& id) {
  bson_iter_t it;
  // The document was encoded just now, so its _id decodes.
  if (bson_iter_init_find(&it, doc.get(), "_id") && ValueFromIter(it, id).ok()) return doc;
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  common::ObjectId::Bytes bytes;
  std::memcpy(bytes.data(), oid.bytes, bytes.size());
  id = Value(common::ObjectId(bytes));
  BsonDocument withId;
  BSON_APPEND_OID(withId.get(), "_id", &oid);
  bson_concat(withId.get(), doc.get());
  return withId;
}

// A write's documents as sent: the update (with its kind) or the document, and the filter.
struct Encoded {
  std::optional<UpdateKind> kind;
  std::optional<BsonDocument> doc, filter;
};

// Normalises and encodes the request's documents, refusing by one rule what must not be
// sent: the update is normalised and stamped before the filter, as it always was. A new
// document's _id goes into insertedId.
common::Status Encode(const std::string& db, const WriteRequest& r, Encoded& out, Value& insertedId) {
  if (r.doc) {
    common::StatusOr<DocHolder> holder = DocumentOf(*r.doc, r.verb == Verb::kUpdate ? "update" : "document", true);
    if (!holder.ok()) return holder.status();
    if (r.verb == Verb::kInsert && !holder->map) return Invalid("document is absent");
    if (r.verb == Verb::kUpdate) {
      common::StatusOr<UpdateKind> updateKind = KindOfUpdate(*holder);
      if (!updateKind.ok()) return updateKind.status();
      out.kind = *updateKind;
      if (out.kind == UpdateKind::kReplacement && r.multi) {
        return Invalid("update is a replacement, which changes one document: multi needs operators");
      }
      if (common::Status stamped = autoUpdateTime(db, r.coll, *holder); !stamped.ok()) return stamped;
    }
    common::StatusOr<BsonDocument> encoded = ToBson(*holder->map);
    if (!encoded.ok()) return encoded.status();
    out.doc = std::move(*encoded);
    if (r.verb == Verb::kInsert) out.doc = WithId(std::move(*out.doc), insertedId);
  }
  if (r.filter) {
    common::StatusOr<DocHolder> holder = DocumentOf(*r.filter, "filter", true);
    if (!holder.ok()) return holder.status();
    if (r.verb == Verb::kRemove && (!holder->map || holder->map->empty())) {
      return Invalid("filter is empty: Remove never removes every document");
    }
    common::StatusOr<BsonDocument> encoded = ToBson(holder->map ? *holder->map : DocMap());
    if (!encoded.ok()) return encoded.status();
    out.filter = std::move(*encoded);
  }
  return common::Status();
}

bool Send(const WriteRequest& r, std::optional<UpdateKind> kind, mongoc_collection_t* collection,
          const bson_t& filter, const bson_t& doc, BsonReply& reply, bson_error_t& error) {
  switch (r.verb) {
    case Verb::kUpdate: {
      BsonDocument options;
      if (r.upsert) BSON_APPEND_BOOL(options.get(), "upsert", true);
      if (kind == UpdateKind::kReplacement) {
        return mongoc_collection_replace_one(collection, &filter, &doc, options.get(), reply.get(), &error);
      }
      const auto run = r.multi ? mongoc_collection_update_many : mongoc_collection_update_one;
      return run(collection, &filter, &doc, options.get(), reply.get(), &error);
    }
    case Verb::kInsert:
      return mongoc_collection_insert_one(collection, &doc, nullptr, reply.get(), &error);
    case Verb::kRemove: {
      const auto run = r.multi ? mongoc_collection_delete_many : mongoc_collection_delete_one;
      return run(collection, &filter, nullptr, reply.get(), &error);
    }
    case Verb::kCount:
      break;
  }
  return false;
}

// Every write: the fault trap, the names, a slot (bounded wait) given back on every way
// out, the deadline, the documents normalised and refused by one rule, one call of the
// driver, and its reply or failure into the result.
common::Status Write(MongodbSim& h, const WriteRequest& r, WriteResult* result) {
  WriteResult unused;
  WriteResult& out = result ? *result : unused;
  out = WriteResult{};
  const auto fail = [&](common::Status status) {
    common::Log(kVerbs[static_cast<std::size_t>(r.verb)].failLine, status.message());
    out.insertedId = Value();
    out.status = std::move(status);
    return out.status;
  };
  const auto refuse = [&](common::LibraryCode code, std::string message) {
    return fail(common::Status::Library(code, std::move(message)));
  };
  bool sent = false;  // the store has taken the write: a fault after it may not say "not applied"
  try {
    // Checked before the slot: a handle whose InitPool failed has no slots at all.
    if (!h.C) return refuse(common::LibraryCode::kNotConnected, "store has no client");
    if (auto error = NamespaceError(h.DbName, r.coll)) {
      return refuse(common::LibraryCode::kInvalidArgument, std::move(*error));
    }
    SlotGuard slot(h.pool, h.SlotTimeout);
    if (!slot.taken()) return refuse(common::LibraryCode::kSlotTimeout, NoSlotWithin(h.SlotTimeout));
    if (h.Ctx.Expired()) return refuse(common::LibraryCode::kDeadlineExceeded, "context deadline exceeded");

    Encoded encoded;
    if (common::Status refused = Encode(h.DbName, r, encoded, out.insertedId); !refused.ok()) return fail(refused);

    PooledClient client(h.C);
    UniqueCollection collection(mongoc_client_get_collection(
        client.get(), h.DbName.c_str(), std::string(r.coll).c_str()));
    BsonReply reply;
    bson_error_t bson_error{};
    const BsonDocument none;
    if (!Send(r, encoded.kind, collection.get(), encoded.filter ? *encoded.filter->get() : *none.get(),
              encoded.doc ? *encoded.doc->get() : *none.get(), reply, bson_error)) {
      return fail(StatusOf(bson_error, MayHaveApplied(bson_error, r.multi)));
    }
    sent = true;
    out.matched = ReplyCount(reply, "matchedCount");
    out.modified = ReplyCount(reply, "modifiedCount");
    out.inserted = ReplyCount(reply, "insertedCount") + ReplyCount(reply, "upsertedCount");
    out.deleted = ReplyCount(reply, "deletedCount");
    bson_iter_t upserted;
    if (bson_iter_init_find(&upserted, reply.get(), "upsertedId")) {
      // An id the store sent that cannot be decoded leaves insertedId absent; the write
      // itself succeeded.
      (void)ValueFromIter(upserted, out.insertedId);
    }
    return common::Status();
  } catch (...) {
    out.insertedId = Value();
    out.status = Catch(std::current_exception());
    if (sent) {
      out.status = common::Status(out.status.domain(), out.status.code(), out.status.message(),
                                  /*writeMayHaveApplied=*/true);
    }
    return out.status;
  }
}

}  // namespace

bool MongodbSim::Update(std::string_view c, const Value& q, const Value& u, bool upsert, bool multi) {
  return Update(c, q, u, upsert, multi, nullptr);
}

bool MongodbSim::Update(std::string_view c, const Value& q, const Value& u, bool upsert, bool multi,
                        WriteResult* result) {
  const WriteRequest request{
      .verb = Verb::kUpdate, .coll = c, .filter = &q, .doc = &u, .upsert = upsert, .multi = multi};
  return Write(*this, request, result).ok();
}

common::Status MongodbSim::Insert(std::string_view c, const Value& doc, WriteResult* result) {
  return Write(*this, {.verb = Verb::kInsert, .coll = c, .doc = &doc}, result);
}

common::Status MongodbSim::Remove(std::string_view c, const Value& q, bool multi, WriteResult* result) {
  return Write(*this, {.verb = Verb::kRemove, .coll = c, .filter = &q, .multi = multi}, result);
}

}  // namespace pushstats::mongodb
