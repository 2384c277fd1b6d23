// RAII owners of the driver's handles and BSON documents, with the driver's types only
// declared: including this costs none of the driver's headers. client.h adds the driver's
// API, bson.h reading documents in place.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

// The driver's types, as libbson and libmongoc declare them.
typedef struct _bson_t bson_t;
typedef struct _mongoc_uri_t mongoc_uri_t;
typedef struct _mongoc_client_t mongoc_client_t;
typedef struct _mongoc_client_pool_t mongoc_client_pool_t;
typedef struct _mongoc_collection_t mongoc_collection_t;
typedef struct _mongoc_cursor_t mongoc_cursor_t;

namespace pushstats::mongodb {

struct UriDeleter {
  void operator()(mongoc_uri_t* p) const;
};
using UniqueUri = std::unique_ptr<mongoc_uri_t, UriDeleter>;

// Destroys a pool without ending its server sessions: the driver would first wait for a
// server to send "endSessions" to, which after an outage is its whole server selection
// time, and with a store that has stopped answering its socket timeout. The store forgets
// idle sessions by itself (after 30 minutes). What remains is stopping the pool's monitors,
// which wait at most the connect timeout for a reply in flight.
struct ClientPoolDeleter {
  void operator()(mongoc_client_pool_t* p) const;
};
// The connection pool of one deployment; shared by the handle and its open cursors.
using ClientPool = std::shared_ptr<mongoc_client_pool_t>;

// A client taken from the pool, given back when this goes away.
class PooledClient {
 public:
  explicit PooledClient(ClientPool pool);
  ~PooledClient();
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;

  mongoc_client_t* get() const { return client_; }

 private:
  ClientPool pool_;
  mongoc_client_t* client_;
};

struct CollectionDeleter {
  void operator()(mongoc_collection_t* p) const;
};
using UniqueCollection = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;

struct CursorDeleter {
  void operator()(mongoc_cursor_t* p) const;
};
using UniqueCursor = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

// Owns a bson_t.
class BsonDocument {
 public:
  BsonDocument();  // empty
  explicit BsonDocument(bson_t* adopted) : doc_(adopted) {}
  BsonDocument(BsonDocument&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}
  BsonDocument& operator=(BsonDocument&& other) noexcept {
    std::swap(doc_, other.doc_);
    return *this;
  }
  ~BsonDocument();

  const bson_t* get() const { return doc_; }
  bson_t* get() { return doc_; }
  std::string_view bytes() const;

 private:
  bson_t* doc_;
};

// Borrows a document that someone else owns (a cursor's current document, say).
class BsonView {
 public:
  BsonView() = default;
  explicit BsonView(const bson_t* doc) : doc_(doc) {}
  const bson_t* get() const { return doc_; }
  explicit operator bool() const { return doc_ != nullptr; }

 private:
  const bson_t* doc_ = nullptr;
};

}  // namespace pushstats::mongodb
