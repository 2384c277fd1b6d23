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

#include "pushstats/common/status.h"
#include "pushstats/common/value.h"
#include "pushstats/mongodb/handles.h"
#include "pushstats/mongodb/mongodb.h"

namespace pushstats::mongodb {

// Steps through the documents of one find or aggregation. An iterator whose find failed has
// no cursor and delivers nothing; status() then tells why. While its cursor is open it holds a client
// of the handle's read pool, which never makes anyone wait: any number of iterators can be
// open at once beside writes. It may outlive its session and handle. A step that needs the
// next batch is one round trip, bounded by the handle's SocketTimeout; before it the
// handle's Ctx (as it was when the iteration started) is looked at.
class MgoIter {
 public:
  MgoIter() = default;
  MgoIter(MgoIter&& other) noexcept { *this = std::move(other); }
  MgoIter& operator=(MgoIter&& other) noexcept;

  // Delivers the next document into a map the caller may have replaced. A map that result
  // alone holds (use_count() 1: no other DocMapPtr or Value shares it) is refilled in place,
  // as Next(DocMap&) refills; one that is shared is left as it is, and result becomes a
  // fresh map. Either way maps handed out earlier and still held keep their contents, and
  // result holds exactly the document's fields. (A weak_ptr does not count as holding.)
  bool Next(common::DocMapPtr& result);
  // Delivers the next document into a map the caller keeps, refilled: it ends holding
  // exactly the document's fields, in order. Its storage is reused: a document with the
  // keys of the one before, in the same order (as a collection's documents mostly are),
  // costs no allocation for its keys, nor for text values that fit where the earlier ones
  // were, nor for nested documents and lists that the map alone holds.
  bool Next(common::DocMap& result);
  // Lends the next document undecoded; the view is valid until the next step. Reading it
  // in place (ForEachField) takes bson.h.
  bool Next(BsonView& result);

  // Ok while the iteration goes on and at the end of the results; once it failed (the
  // find, a later batch, a document that cannot be decoded), why: the text that was logged
  // after "mgo find err" or "mgo cur err". IsTransient (errors.h) tells whether the same
  // read, run again, may succeed.
  const common::Status& status() const { return status_; }
  bool HasCursor() const { return cursor_ != nullptr; }
  // The estimated count of the collection read (as MgoSess::EstimatedCount), asked on the
  // iteration's own client while it has a cursor; an error without one.
  common::StatusOr<std::int64_t> EstimatedCount();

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
  // Decodes the current document into result; a failure ends the iteration.
  bool Decode(const bson_t& doc, common::DocMap& result);
  void Fail(std::string_view line, common::Status status);
  void CloseCursor();

  // Members go in reverse order: the cursor first, then its collection, then the client.
  std::unique_ptr<PooledClient> client_;
  UniqueCollection collection_;
  UniqueCursor cursor_;
  const bson_t* pending_ = nullptr;  // the first document, read by Iter
  std::int64_t delivered_ = 0;
  OperationContext ctx_;  // the handle's deadline when the iteration started
  common::Status status_;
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
  // keys ("", "-", "+") and a key named again are skipped.
  MgoSess& Sort(std::vector<std::string> keys);
  MgoSess& Skip(std::int64_t n);   // 0 or less: none
  MgoSess& Limit(std::int64_t n);  // 0 or less: no limit

  // Runs the find. Never fails to return an iterator: on a failure it is logged as
  // "mgo find err" and the iterator has no cursor; its status() tells why.
  MgoIter Iter();

  // Runs an aggregation on the session's collection (DB, C) and delivers its results like
  // a find's: batches of 100, the same Next and status(), the same log lines.
  // pipeline is a list of stages, each a map, a reference to one, or JSON-like text by
  // ObjToMQ's rules for queries. The session's filter, projection, sort, skip and limit
  // play no part. Stages may spill to disk where the server can (allowDiskUse), so that a
  // $group larger than the server's memory limit for a stage does not fail. Never fails to
  // return an iterator: a pipeline that is not a list of documents, or one the store
  // refuses (a stage or an operator it lacks), is logged as "mgo find err" and the
  // iterator has no cursor.
  MgoIter Aggregate(common::Value pipeline);

  // The exact number of documents the filter matches (sort, skip, limit and projection
  // play no part), counted by the store; 0 for a collection that does not exist. A
  // failure is logged as "mgo count err" with the reason.
  common::StatusOr<std::int64_t> Count();

  // The collection's document count from its storage statistics ($collStats; no filter
  // applied, no document read), for progress lines: cheap but not exact; 0 for a
  // collection that does not exist, as Count. A failure (or a server without such
  // statistics) is logged as "mgo estimated count err" with the reason.
  common::StatusOr<std::int64_t> EstimatedCount();

  // The ordered sort document of the sort keys.
  BsonDocument toSort() const;

  // The handle the session came from; null once released or once the handle is gone.
  MongodbSim* handle() const;

  // Whether the session's collection (DB, C) exists in the store: a view counts, a database
  // without it does not. A failure (the store could not tell) is logged as "mgo list
  // collections err" with the reason.
  common::StatusOr<bool> CollectionExists();

 private:
  friend class MongodbSim;
  // What a read takes from the handle when it starts.
  struct ReadAccess {
    ClientPool reads;
    OperationContext ctx;
  };
  // The handle's read clients and deadline, or why not: a released session, a handle that
  // is gone or has no client, a deadline that has passed, a name the store cannot take.
  common::StatusOr<ReadAccess> Reach() const;
  // An iterator that yields nothing and reports status ("mgo find err").
  static MgoIter Refused(common::Status status);
  common::StatusOr<BsonDocument> FilterBson() const;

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
