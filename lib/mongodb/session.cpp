#include "pushstats/mongodb/session.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "driver_error.h"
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
  std::vector<std::string_view> named;
  for (const std::string& key : sorts) {
    std::string_view name = key;
    std::int32_t direction = 1;
    if (!name.empty() && (name.front() == '+' || name.front() == '-')) {
      direction = name.front() == '-' ? -1 : 1;
      name.remove_prefix(1);
    }
    // An empty name has nothing to sort by; a repeated one adds nothing to the order its
    // first place gave (and some stores refuse a sort that names a field twice).
    if (name.empty() || std::find(named.begin(), named.end(), name) != named.end()) continue;
    named.push_back(name);
    bson_append_int32(sort.get(), name.data(), static_cast<int>(name.size()), direction);
  }
  return sort;
}

MongodbSim* MgoSess::handle() const {
  if (!M) return nullptr;
  std::lock_guard lock(M->mutex);
  return M->handle;
}

namespace {

using common::LibraryCode;
using common::Status;

Status Refusal(LibraryCode code, std::string message) { return Status::Library(code, std::move(message)); }

}  // namespace

common::StatusOr<MgoSess::ReadAccess> MgoSess::Reach() const {
  if (!M) return Refusal(LibraryCode::kSessionDetached, "session was released");
  if (auto invalid = NamespaceError(db, coll)) return Refusal(LibraryCode::kInvalidArgument, std::move(*invalid));
  ReadAccess access;
  {
    // Under the link's lock the handle cannot go; what a read needs is copied out.
    std::lock_guard lock(M->mutex);
    if (!M->handle) return Refusal(LibraryCode::kSessionDetached, "store handle is gone");
    access = {M->handle->reads_, M->handle->Ctx};
  }
  if (!access.reads) return Refusal(LibraryCode::kNotConnected, "store has no client");
  if (access.ctx.Expired()) return Refusal(LibraryCode::kDeadlineExceeded, "context deadline exceeded");
  return access;
}

common::StatusOr<BsonDocument> MgoSess::FilterBson() const {
  common::StatusOr<DocHolder> filter = DocumentOf(query, "filter", true);
  if (!filter.ok()) return filter.status();
  return ToBson(filter->map ? *filter->map : DocMap());
}

MgoIter MgoSess::Refused(Status status) {
  MgoIter it;
  it.Fail("mgo find err", std::move(status));
  return it;
}

MgoIter MgoSess::Iter() {
  common::StatusOr<ReadAccess> access = Reach();
  if (!access.ok()) return Refused(access.status());
  common::StatusOr<BsonDocument> filter = FilterBson();
  if (!filter.ok()) return Refused(filter.status());

  BsonDocument options;
  if (skip > 0) BSON_APPEND_INT64(options.get(), "skip", skip);
  if (limit > 0) BSON_APPEND_INT64(options.get(), "limit", limit);
  BSON_APPEND_INT32(options.get(), "batchSize", MgoIter::kBatchSize);
  if (!sorts.empty()) {
    for (const std::string& key : sorts) {
      if (auto invalid = SettingError("sort key", key)) {
        return Refused(Refusal(LibraryCode::kInvalidArgument, std::move(*invalid)));
      }
    }
    const BsonDocument sort = toSort();
    BSON_APPEND_DOCUMENT(options.get(), "sort", sort.get());
  }
  if (!fields.absent()) {
    common::StatusOr<DocHolder> holder = DocumentOf(fields, "projection", false);
    if (!holder.ok()) return Refused(holder.status());
    common::StatusOr<BsonDocument> projection = ToBson(holder->map ? *holder->map : DocMap());
    if (!projection.ok()) return Refused(projection.status());
    BSON_APPEND_DOCUMENT(options.get(), "projection", projection->get());
  }

  MgoIter it;
  it.Start(access->reads, access->ctx, db, coll, [&](mongoc_collection_t* collection) {
    return mongoc_collection_find_with_opts(collection, filter->get(), options.get(), nullptr);
  });
  return it;
}

MgoIter MgoSess::Aggregate(Value pipeline) {
  common::StatusOr<ReadAccess> access = Reach();
  if (!access.ok()) return Refused(access.status());
  const common::List* stages = pipeline.get<common::List>();
  if (!stages) {
    return Refused(Refusal(LibraryCode::kInvalidArgument,
                           fmt::format("pipeline is {}, not a list of stages", common::KindName(pipeline))));
  }
  BsonDocument command;
  bson_t array;
  BSON_APPEND_ARRAY_BEGIN(command.get(), "pipeline", &array);
  for (std::size_t i = 0; i < stages->size(); ++i) {
    const std::string what = fmt::format("pipeline stage {}", i + 1);
    const Value& given = (*stages)[i];
    // An absent stage would go out as an empty one.
    common::StatusOr<BsonDocument> stage = Refusal(LibraryCode::kInvalidArgument, what + " is absent");
    if (!given.absent()) {
      common::StatusOr<DocHolder> holder = DocumentOf(given, what, true);
      stage = holder.ok() ? ToBson(holder->map ? *holder->map : DocMap()) : common::StatusOr<BsonDocument>(holder.status());
    }
    if (!stage.ok()) {
      bson_append_array_end(command.get(), &array);
      return Refused(stage.status());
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

namespace {

// Logs a failure of a read that returns a value, and gives it back.
Status Logged(std::string_view line, Status status) {
  common::Log(line, status.message());
  return status;
}

}  // namespace

common::StatusOr<std::int64_t> MgoSess::Count() {
  constexpr std::string_view kLine = "mgo count err";
  common::StatusOr<ReadAccess> access = Reach();
  if (!access.ok()) return Logged(kLine, access.status());
  common::StatusOr<BsonDocument> filter = FilterBson();
  if (!filter.ok()) return Logged(kLine, filter.status());
  PooledClient client(access->reads);
  UniqueCollection collection(mongoc_client_get_collection(client.get(), db.c_str(), coll.c_str()));
  bson_error_t count_error{};
  const std::int64_t count = mongoc_collection_count_documents(
      collection.get(), filter->get(), nullptr, nullptr, nullptr, &count_error);
  if (count < 0) return Logged(kLine, StatusOf(count_error));
  return count;
}

namespace {

// The estimated count of a collection, through the client it belongs to.
common::StatusOr<std::int64_t> EstimatedCountOf(mongoc_collection_t* collection) {
  constexpr std::string_view kLine = "mgo estimated count err";
  // The count of the collection's storage statistics, one document per shard. The count
  // command would do too on MongoDB, but some servers (FerretDB among them) answer it by
  // reading every document: a second pass over the collection just for a progress line.
  BsonDocument pipeline(BCON_NEW("pipeline", "[", "{", "$collStats", "{", "count", "{", "}", "}", "}", "]"));
  UniqueCursor cursor(mongoc_collection_aggregate(collection, MONGOC_QUERY_NONE, pipeline.get(), nullptr, nullptr));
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
  if (mongoc_cursor_error(cursor.get(), &count_error)) {
    // A collection that does not exist has no statistics; it holds no document, as Count
    // says of it.
    Status failure = StatusOf(count_error);
    if (failure.Is(common::ErrorDomain::kServer, server_code::kNamespaceNotFound)) return std::int64_t{0};
    return Logged(kLine, std::move(failure));
  }
  if (!found) {
    return Logged(kLine, Status(common::ErrorDomain::kDriver, MONGOC_ERROR_PROTOCOL_INVALID_REPLY,
                                "the store reported no count"));
  }
  return count;
}

}  // namespace

common::StatusOr<std::int64_t> MgoSess::EstimatedCount() {
  common::StatusOr<ReadAccess> access = Reach();
  if (!access.ok()) return Logged("mgo estimated count err", access.status());
  PooledClient client(access->reads);
  UniqueCollection collection(mongoc_client_get_collection(client.get(), db.c_str(), coll.c_str()));
  return EstimatedCountOf(collection.get());
}

common::StatusOr<std::int64_t> MgoIter::EstimatedCount() {
  if (!collection_) {
    return Logged("mgo estimated count err", Refusal(LibraryCode::kInvalidArgument, "the iteration has no cursor"));
  }
  // On the iteration's own client, between two batches: no second connection (and, on a
  // store with credentials, no second login) for a progress line.
  return EstimatedCountOf(collection_.get());
}

MgoIter& MgoIter::operator=(MgoIter&& other) noexcept {
  CloseCursor();
  client_ = std::move(other.client_);
  collection_ = std::move(other.collection_);
  cursor_ = std::move(other.cursor_);
  pending_ = std::exchange(other.pending_, nullptr);
  delivered_ = std::exchange(other.delivered_, 0);
  ctx_ = other.ctx_;
  status_ = std::move(other.status_);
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
    Fail("mgo find err", StatusOf(error));
  } else {
    CloseCursor();  // no document matched
  }
}

void MgoIter::Fail(std::string_view line, Status status) {
  common::Log(line, status.message());
  status_ = std::move(status);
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
    Fail("mgo cur err", Refusal(LibraryCode::kDeadlineExceeded, "context deadline exceeded"));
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
    Fail("mgo cur err", StatusOf(error));
  } else {
    CloseCursor();
  }
  return nullptr;
}

bool MgoIter::Decode(const bson_t& doc, DocMap& result) {
  Status decoded = FromBson(doc, result);
  if (!decoded.ok()) Fail("mgo cur err", std::move(decoded));
  return status_.ok();
}

bool MgoIter::Next(common::DocMapPtr& result) {
  const bson_t* doc = Step();
  if (!doc) return false;
  // Refilled in place when nobody else holds it; a fresh map otherwise.
  if (!result || result.use_count() != 1) result = common::NewDoc();
  return Decode(*doc, *result);
}

bool MgoIter::Next(DocMap& result) {
  const bson_t* doc = Step();
  return doc && Decode(*doc, result);
}

bool MgoIter::Next(BsonView& result) {
  const bson_t* doc = Step();
  result = BsonView(doc);
  return doc != nullptr;
}

common::StatusOr<bool> MgoSess::CollectionExists() {
  constexpr std::string_view kLine = "mgo list collections err";
  common::StatusOr<ReadAccess> access = Reach();
  if (!access.ok()) return Logged(kLine, access.status());
  PooledClient client(access->reads);
  // One name at most matches, so the first batch holds the answer. A user who may read
  // the collection but not list the database's collections still sees it listed.
  BsonDocument command(BCON_NEW("listCollections", BCON_INT32(1), "filter", "{", "name", BCON_UTF8(coll.c_str()),
                                "}", "nameOnly", BCON_BOOL(true), "authorizedCollections", BCON_BOOL(true)));
  BsonReply reply;
  bson_error_t list_error{};
  if (!mongoc_client_command_simple(client.get(), db.c_str(), command.get(), nullptr, reply.get(), &list_error)) {
    return Logged(kLine, StatusOf(list_error));
  }
  bson_iter_t batch, entry;
  if (!bson_iter_init(&batch, reply.get()) || !bson_iter_find_descendant(&batch, "cursor.firstBatch", &entry) ||
      !BSON_ITER_HOLDS_ARRAY(&entry) || !bson_iter_recurse(&entry, &batch)) {
    return Logged(kLine, Status(common::ErrorDomain::kDriver, MONGOC_ERROR_PROTOCOL_INVALID_REPLY,
                                "the store's listCollections reply has no cursor.firstBatch"));
  }
  return bson_iter_next(&batch);
}

}  // namespace pushstats::mongodb
