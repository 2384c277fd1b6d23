// Query sessions and result iterators.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pushstats/common/value.h"
#include "pushstats/mongodb/handles.h"
#include "pushstats/mongodb/mongodb.h"

namespace pushstats::mongodb {

// Steps through the documents of one find or aggregation. An iterator whose find failed has
// no cursor and delivers nothing; Err() then tells why. While its cursor is open it holds a client
// of the handle's read pool, which never makes anyone wait: any number of iterators can be
// open at once beside writes. It may outlive its session and handle. A step that needs the
// next batch is one round trip, bounded by the handle's SocketTimeout; before it the
// handle's Ctx (as it was when the iteration started) is looked at.
class MgoIter {
 public:
  MgoIter() = default;
  MgoIter(MgoIter&& other) noexcept { *this = std::move(other); }
  MgoIter& operator=(MgoIter&& other) noexcept;

  // Delivers the next document into a map the caller may have replaced: result becomes a
  // fresh map per document, so maps handed out earlier keep their contents.
  bool Next(common::DocMapPtr& result);
  // Delivers the next document into a map the caller keeps: cleared and refilled.
  bool Next(common::DocMap& result);
  // Lends the next document undecoded; the view is valid until the next step. Reading it
  // in place (ForEachField) takes bson.h.
  bool Next(BsonView& result);

  // True when the iteration ended because of a failure (find, transport, decoding)
  // rather than at the end of the results.
  bool Failed() const { return !err_.empty(); }
  const std::string& Err() const { return err_; }
  bool HasCursor() const { return cursor_ != nullptr; }

  // The documents a find or an aggregation asks the store for at a time.
  static constexpr std::int32_t kBatchSize = 100;
  // True when the document just delivered ends a batch as the iterator asked for them
  // (every kBatchSize-th): the next Next is then likely to wait for the store. A hint for
  // a caller that keeps work in flight from one document to the next, to finish it before
  // the wait. The store may cut a batch short (at 16 MiB), and then the hint is off for
  // the rest of the iteration; the documents never are.
  bool AtBatchEnd() const { return delivered_ > 0 && delivered_ % kBatchSize == 0; }

 private:
  friend class MgoSess;
  // Takes a client of reads, opens the cursor that open makes on collection db.coll, and
  // takes its first step, which sends the command: a failure of that step is a failure of
  // the find ("mgo find err"), and its document waits for the first Next.
  void Start(ClientPool reads, OperationContext ctx, const std::string& db, const std::string& coll,
             const std::function<mongoc_cursor_t*(mongoc_collection_t*)>& open);
  // One step of the cursor; on the end or a failure closes it (a failure is logged).
  const bson_t* Step();
  void Fail(std::string_view message, std::string error);
  void CloseCursor();

  // Members go in reverse order: the cursor first, then its collection, then the client.
  std::unique_ptr<PooledClient> client_;
  UniqueCollection collection_;
  UniqueCursor cursor_;
  const bson_t* pending_ = nullptr;  // the first document, read by Iter
  std::int64_t delivered_ = 0;
  OperationContext ctx_;  // the handle's deadline when the iteration started
  std::string err_;
};

// A query session of one handle: the chaining calls fill in the find, Iter runs it. It
// reaches its handle through a link that the handle cuts when it goes, so a session whose
// handle is gone fails its reads ("store handle is gone") instead of reaching into freed
// memory; DestoryMongoConn detaches it ("session was released"). One thread at a time.
class MgoSess {
 public:
  MgoSess() = default;
  explicit MgoSess(std::shared_ptr<detail::HandleLink> handle) : M(std::move(handle)) {}

  MgoSess& DB(std::string name);
  MgoSess& C(std::string name);
  // The filter: a map, a reference to one, or JSON-like text by ObjToMQ's rules for
  // queries (a hex "_id" is an ObjectId). An absent filter matches every document; any
  // other kind makes the find fail ("filter is int32, not a document"). Starts a new
  // query: the projection, sort, skip and limit set before it are dropped, so Select, Sort,
  // Skip and Limit come after it.
  MgoSess& Find(common::Value q);
  // The projection, in the same forms (text without the "_id" rule). An absent projection
  // delivers whole documents.
  MgoSess& Select(common::Value fields);
  // Keys in order of precedence; "-key" descending, "+key" or "key" ascending. Empty
  // keys are skipped.
  MgoSess& Sort(std::vector<std::string> keys);
  MgoSess& Skip(std::int64_t n);   // 0 or less: none
  MgoSess& Limit(std::int64_t n);  // 0 or less: no limit

  // Runs the find. Never fails to return an iterator: on a failure it is logged as
  // "mgo find err" and the iterator has no cursor.
  MgoIter Iter();

  // Runs an aggregation on the session's collection (DB, C) and delivers its results like
  // a find's: batches of 100, the same Next, Failed() and Err(), the same log lines.
  // pipeline is a list of stages, each a map, a reference to one, or JSON-like text by
  // ObjToMQ's rules for queries. The session's filter, projection, sort, skip and limit
  // play no part. Stages may spill to disk where the server can (allowDiskUse), so that a
  // $group larger than the server's memory limit for a stage does not fail. Never fails to
  // return an iterator: a pipeline that is not a list of documents, or one the store
  // refuses (a stage or an operator it lacks), is logged as "mgo find err" and the
  // iterator has no cursor.
  MgoIter Aggregate(common::Value pipeline);

  // The exact number of documents the filter matches (sort, skip, limit and projection
  // play no part), counted by the store. Nothing on a failure, which is logged as
  // "mgo count err" with the reason, the reason also in error (which may be null).
  std::optional<std::int64_t> Count(std::string* error = nullptr);

  // The collection's document count from its storage statistics ($collStats; no filter
  // applied, no document read), for progress lines: cheap but not exact. Nothing when it
  // fails or the server has no such statistics, logged as "mgo estimated count err" with
  // the reason, the reason also in error (which may be null).
  std::optional<std::int64_t> EstimatedCount(std::string* error = nullptr);

  // The ordered sort document of the sort keys.
  BsonDocument toSort() const;

  // The handle the session came from; null once released or once the handle is gone.
  MongodbSim* handle() const;

  // Whether the session's collection (DB, C) exists in the store: a view counts, a database
  // without it does not. Nothing when the store could not tell, logged as "mgo list
  // collections err" with the reason, the reason also in error (which may be null).
  std::optional<bool> CollectionExists(std::string* error = nullptr);

 private:
  friend class MongodbSim;
  // What a read takes from the handle when it starts.
  struct ReadAccess {
    ClientPool reads;
    OperationContext ctx;
  };
  // The handle's read clients and deadline, or nothing with the reason: a released session,
  // a handle that is gone or has no client, a deadline that has passed.
  std::optional<ReadAccess> Reach(std::string& error) const;
  // An iterator that yields nothing and reports `error` ("mgo find err").
  static MgoIter Refused(std::string error);
  std::optional<BsonDocument> FilterBson(std::string& error) const;

  std::string db;
  std::string coll;
  common::Value query;
  std::vector<std::string> sorts;
  common::Value fields;
  std::int64_t limit = 0;
  std::int64_t skip = 0;
  std::shared_ptr<detail::HandleLink> M;
};

}  // namespace pushstats::mongodb
