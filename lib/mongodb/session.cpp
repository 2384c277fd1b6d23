#include "pushstats/mongodb/session.h"

#include <utility>

#include <fmt/format.h>

#include "names.h"
#include "pushstats/common/log.h"
#include "pushstats/mongodb/bson.h"
#include "pushstats/mongodb/client.h"
#include "pushstats/mongodb/document.h"

namespace pushstats::mongodb {

using common::DocMap;
using common::Value;

MgoSess& MgoSess::DB(std::string name) {
  db = std::move(name);
  return *this;
}

MgoSess& MgoSess::C(std::string name) {
  coll = std::move(name);
  return *this;
}

MgoSess& MgoSess::Find(Value q) {
  // A new query: nothing of an earlier one's projection, sort, skip or limit carries over.
  query = q.absent() ? Value(common::NewDoc()) : std::move(q);
  fields = Value();
  sorts.clear();
  skip = 0;
  limit = 0;
  return *this;
}

MgoSess& MgoSess::Select(Value f) {
  fields = std::move(f);
  return *this;
}

MgoSess& MgoSess::Sort(std::vector<std::string> keys) {
  sorts = std::move(keys);
  return *this;
}

MgoSess& MgoSess::Skip(std::int64_t n) {
  skip = n;
  return *this;
}

MgoSess& MgoSess::Limit(std::int64_t n) {
  limit = n;
  return *this;
}

BsonDocument MgoSess::toSort() const {
  BsonDocument sort;
  for (const std::string& key : sorts) {
    if (key.empty()) continue;
    std::string_view name = key;
    std::int32_t direction = 1;
    if (name.front() == '+' || name.front() == '-') {
      direction = name.front() == '-' ? -1 : 1;
      name.remove_prefix(1);
    }
    bson_append_int32(sort.get(), name.data(), static_cast<int>(name.size()), direction);
  }
  return sort;
}

MongodbSim* MgoSess::handle() const {
  if (!M) return nullptr;
  std::lock_guard lock(M->mutex);
  return M->handle;
}

std::optional<MgoSess::ReadAccess> MgoSess::Reach(std::string& error) const {
  if (!M) {
    error = "session was released";
    return std::nullopt;
  }
  if (auto invalid = NamespaceError(db, coll)) {
    error = std::move(*invalid);
    return std::nullopt;
  }
  ReadAccess access;
  {
    // Under the link's lock the handle cannot go; what a read needs is copied out.
    std::lock_guard lock(M->mutex);
    if (!M->handle) {
      error = "store handle is gone";
      return std::nullopt;
    }
    access = {M->handle->reads_, M->handle->Ctx};
  }
  if (!access.reads) {
    error = "store has no client";
    return std::nullopt;
  }
  if (access.ctx.Expired()) {
    error = "context deadline exceeded";
    return std::nullopt;
  }
  return access;
}

std::optional<BsonDocument> MgoSess::FilterBson(std::string& error) const {
  const std::optional<DocHolder> filter = DocumentOf(query, "filter", true, &error);
  if (!filter) return std::nullopt;
  return ToBson(filter->map ? *filter->map : DocMap(), &error);
}

MgoIter MgoSess::Refused(std::string error) {
  MgoIter it;
  it.Fail("mgo find err", std::move(error));
  return it;
}

MgoIter MgoSess::Iter() {
  std::string error;
  const std::optional<ReadAccess> access = Reach(error);
  if (!access) return Refused(error);
  const std::optional<BsonDocument> filter = FilterBson(error);
  if (!filter) return Refused(error);

  BsonDocument options;
  if (skip > 0) BSON_APPEND_INT64(options.get(), "skip", skip);
  if (limit > 0) BSON_APPEND_INT64(options.get(), "limit", limit);
  BSON_APPEND_INT32(options.get(), "batchSize", MgoIter::kBatchSize);
  if (!sorts.empty()) {
    for (const std::string& key : sorts) {
      if (auto invalid = SettingError("sort key", key)) return Refused(std::move(*invalid));
    }
    const BsonDocument sort = toSort();
    BSON_APPEND_DOCUMENT(options.get(), "sort", sort.get());
  }
  if (!fields.absent()) {
    const std::optional<DocHolder> holder = DocumentOf(fields, "projection", false, &error);
    if (!holder) return Refused(error);
    const auto projection = ToBson(holder->map ? *holder->map : DocMap(), &error);
    if (!projection) return Refused(error);
    BSON_APPEND_DOCUMENT(options.get(), "projection", projection->get());
  }

  MgoIter it;
  it.Start(access->reads, access->ctx, db, coll, [&](mongoc_collection_t* collection) {
    return mongoc_collection_find_with_opts(collection, filter->get(), options.get(), nullptr);
  });
  return it;
}

MgoIter MgoSess::Aggregate(Value pipeline) {
  std::string error;
  const std::optional<ReadAccess> access = Reach(error);
  if (!access) return Refused(error);
  const common::List* stages = pipeline.get<common::List>();
  if (!stages) return Refused(fmt::format("pipeline is {}, not a list of stages", common::KindName(pipeline)));
  BsonDocument command;
  bson_t array;
  BSON_APPEND_ARRAY_BEGIN(command.get(), "pipeline", &array);
  for (std::size_t i = 0; i < stages->size(); ++i) {
    const std::string what = fmt::format("pipeline stage {}", i + 1);
    const Value& given = (*stages)[i];
    std::optional<DocHolder> holder;
    if (given.absent()) {
      error = what + " is absent";  // it would go out as an empty stage
    } else {
      holder = DocumentOf(given, what, true, &error);
    }
    const std::optional<BsonDocument> stage =
        holder ? ToBson(holder->map ? *holder->map : DocMap(), &error) : std::nullopt;
    if (!stage) {
      bson_append_array_end(command.get(), &array);
      return Refused(error);
    }
    const std::string key = std::to_string(i);
    bson_append_document(&array, key.c_str(), static_cast<int>(key.size()), stage->get());
  }
  bson_append_array_end(command.get(), &array);

  BsonDocument options;
  BSON_APPEND_INT32(options.get(), "batchSize", MgoIter::kBatchSize);
  BSON_APPEND_BOOL(options.get(), "allowDiskUse", true);
  MgoIter it;
  it.Start(access->reads, access->ctx, db, coll, [&](mongoc_collection_t* collection) {
    return mongoc_collection_aggregate(collection, MONGOC_QUERY_NONE, command.get(), options.get(), nullptr);
  });
  return it;
}

std::optional<std::int64_t> MgoSess::Count(std::string* error) {
  const auto fail = [error](std::string reason) -> std::optional<std::int64_t> {
    common::Log("mgo count err", reason);
    if (error) *error = std::move(reason);
    return std::nullopt;
  };
  std::string why;
  const std::optional<ReadAccess> access = Reach(why);
  if (!access) return fail(why);
  const std::optional<BsonDocument> filter = FilterBson(why);
  if (!filter) return fail(why);
  PooledClient client(access->reads);
  UniqueCollection collection(mongoc_client_get_collection(client.get(), db.c_str(), coll.c_str()));
  bson_error_t count_error{};
  const std::int64_t count = mongoc_collection_count_documents(
      collection.get(), filter->get(), nullptr, nullptr, nullptr, &count_error);
  if (count < 0) return fail(count_error.message);
  if (error) error->clear();
  return count;
}

std::optional<std::int64_t> MgoSess::EstimatedCount(std::string* error) {
  const auto fail = [error](std::string reason) -> std::optional<std::int64_t> {
    common::Log("mgo estimated count err", reason);
    if (error) *error = std::move(reason);
    return std::nullopt;
  };
  std::string why;
  const std::optional<ReadAccess> access = Reach(why);
  if (!access) return fail(why);
  PooledClient client(access->reads);
  UniqueCollection collection(mongoc_client_get_collection(client.get(), db.c_str(), coll.c_str()));
  // The count of the collection's storage statistics, one document per shard. The count
  // command would do too on MongoDB, but some servers (FerretDB among them) answer it by
  // reading every document: a second pass over the collection just for a progress line.
  BsonDocument pipeline(BCON_NEW("pipeline", "[", "{", "$collStats", "{", "count", "{", "}", "}", "}", "]"));
  UniqueCursor cursor(
      mongoc_collection_aggregate(collection.get(), MONGOC_QUERY_NONE, pipeline.get(), nullptr, nullptr));
  std::int64_t count = 0;
  bool found = false;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, "count") && BSON_ITER_HOLDS_NUMBER(&it)) {
      count += bson_iter_as_int64(&it);
      found = true;
    }
  }
  bson_error_t count_error{};
  if (mongoc_cursor_error(cursor.get(), &count_error)) return fail(count_error.message);
  if (!found) return fail("the store reported no count");
  if (error) error->clear();
  return count;
}

MgoIter& MgoIter::operator=(MgoIter&& other) noexcept {
  CloseCursor();
  client_ = std::move(other.client_);
  collection_ = std::move(other.collection_);
  cursor_ = std::move(other.cursor_);
  pending_ = std::exchange(other.pending_, nullptr);
  delivered_ = std::exchange(other.delivered_, 0);
  ctx_ = other.ctx_;
  err_ = std::move(other.err_);
  return *this;
}

void MgoIter::Start(ClientPool reads, OperationContext ctx, const std::string& db, const std::string& coll,
                    const std::function<mongoc_cursor_t*(mongoc_collection_t*)>& open) {
  ctx_ = ctx;
  client_ = std::make_unique<PooledClient>(std::move(reads));
  collection_.reset(mongoc_client_get_collection(client_->get(), db.c_str(), coll.c_str()));
  cursor_.reset(open(collection_.get()));
  const bson_t* first = nullptr;
  if (mongoc_cursor_next(cursor_.get(), &first)) {
    pending_ = first;
    return;
  }
  bson_error_t error{};
  if (mongoc_cursor_error(cursor_.get(), &error)) {
    Fail("mgo find err", error.message);
  } else {
    CloseCursor();  // no document matched
  }
}

void MgoIter::Fail(std::string_view message, std::string error) {
  common::Log(message, error);
  err_ = std::move(error);
  CloseCursor();
}

void MgoIter::CloseCursor() {
  pending_ = nullptr;
  cursor_.reset();
  collection_.reset();
  client_.reset();
}

const bson_t* MgoIter::Step() {
  if (!cursor_) return nullptr;
  // The deadline is looked at where the next step is likely to fetch a batch, not per
  // document: reading the clock costs more than a step within a batch.
  if (AtBatchEnd() && ctx_.Expired()) {
    Fail("mgo cur err", "context deadline exceeded");
    return nullptr;
  }
  const bson_t* doc = std::exchange(pending_, nullptr);
  if (doc || mongoc_cursor_next(cursor_.get(), &doc)) {
    ++delivered_;
    return doc;
  }
  bson_error_t error{};
  if (mongoc_cursor_error(cursor_.get(), &error)) {
    // A failure of the find itself or of a later batch: never mistaken for the end.
    Fail("mgo cur err", error.message);
  } else {
    CloseCursor();
  }
  return nullptr;
}

bool MgoIter::Next(common::DocMapPtr& result) {
  const bson_t* doc = Step();
  if (!doc) return false;
  auto fresh = common::NewDoc();
  std::string error;
  const bool ok = FromBson(*doc, *fresh, &error);
  result = std::move(fresh);
  if (!ok) Fail("mgo cur err", std::move(error));
  return ok;
}

bool MgoIter::Next(DocMap& result) {
  const bson_t* doc = Step();
  if (!doc) return false;
  DocMap fresh;
  std::string error;
  const bool ok = FromBson(*doc, fresh, &error);
  result = std::move(fresh);
  if (!ok) Fail("mgo cur err", std::move(error));
  return ok;
}

bool MgoIter::Next(BsonView& result) {
  const bson_t* doc = Step();
  result = BsonView(doc);
  return doc != nullptr;
}

std::optional<bool> MgoSess::CollectionExists(std::string* error) {
  const auto fail = [error](std::string reason) -> std::optional<bool> {
    common::Log("mgo list collections err", reason);
    if (error) *error = std::move(reason);
    return std::nullopt;
  };
  std::string why;
  const std::optional<ReadAccess> access = Reach(why);
  if (!access) return fail(why);
  PooledClient client(access->reads);
  // One name at most matches, so the first batch holds the answer. A user who may read
  // the collection but not list the database's collections still sees it listed.
  BsonDocument command(BCON_NEW("listCollections", BCON_INT32(1), "filter", "{", "name", BCON_UTF8(coll.c_str()),
                                "}", "nameOnly", BCON_BOOL(true), "authorizedCollections", BCON_BOOL(true)));
  BsonReply reply;
  bson_error_t list_error{};
  if (!mongoc_client_command_simple(client.get(), db.c_str(), command.get(), nullptr, reply.get(), &list_error)) {
    return fail(list_error.message);
  }
  bson_iter_t batch, entry;
  if (!bson_iter_init(&batch, reply.get()) || !bson_iter_find_descendant(&batch, "cursor.firstBatch", &entry) ||
      !BSON_ITER_HOLDS_ARRAY(&entry) || !bson_iter_recurse(&entry, &batch)) {
    return fail("the store's listCollections reply has no cursor.firstBatch");
  }
  if (error) error->clear();
  return bson_iter_next(&batch);
}

}  // namespace pushstats::mongodb
