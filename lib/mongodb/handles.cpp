/*
 * Ties the driver's C objects to C++ lifetimes: a pooled client goes back to its pool, the other
 * objects to the driver's destroy function for their type.
 */
#include "pushstats/mongodb/handles.h"

#include <mongoc/mongoc.h>

namespace pushstats::mongodb {

void UriDeleter::operator()(mongoc_uri_t* p) const { mongoc_uri_destroy(p); }

void ClientPoolDeleter::operator()(mongoc_client_pool_t* p) const {
  // A client's reset drops the pool's server sessions without a word to the store.
  if (mongoc_client_t* client = mongoc_client_pool_try_pop(p)) {
    mongoc_client_reset(client);
    mongoc_client_pool_push(p, client);
  }
  mongoc_client_pool_destroy(p);
}

// The pop waits while the pool's maximum of clients is out, so construction can block.
PooledClient::PooledClient(ClientPool pool) : pool_(std::move(pool)), client_(mongoc_client_pool_pop(pool_.get())) {}

PooledClient::~PooledClient() {
  if (client_) mongoc_client_pool_push(pool_.get(), client_);
}

void CollectionDeleter::operator()(mongoc_collection_t* p) const { mongoc_collection_destroy(p); }

void CursorDeleter::operator()(mongoc_cursor_t* p) const { mongoc_cursor_destroy(p); }

BsonDocument::BsonDocument() : doc_(bson_new()) {}

BsonDocument::~BsonDocument() {
  if (doc_) bson_destroy(doc_);
}

// Borrows the document's buffer: the view dangles once the document is changed or destroyed.
std::string_view BsonDocument::bytes() const {
  return {reinterpret_cast<const char*>(bson_get_data(doc_)), doc_->len};
}

}  // namespace pushstats::mongodb
