// RAII owners of the driver's client-side handles.
#pragma once

#include <mongoc/mongoc.h>

#include <memory>

namespace pushstats::mongodb {

struct UriDeleter {
  void operator()(mongoc_uri_t* p) const { mongoc_uri_destroy(p); }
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
  explicit PooledClient(ClientPool pool)
      : pool_(std::move(pool)), client_(mongoc_client_pool_pop(pool_.get())) {}
  ~PooledClient() {
    if (client_) mongoc_client_pool_push(pool_.get(), client_);
  }
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;

  mongoc_client_t* get() const { return client_; }

 private:
  ClientPool pool_;
  mongoc_client_t* client_;
};

struct CollectionDeleter {
  void operator()(mongoc_collection_t* p) const { mongoc_collection_destroy(p); }
};
using UniqueCollection = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;

struct CursorDeleter {
  void operator()(mongoc_cursor_t* p) const { mongoc_cursor_destroy(p); }
};
using UniqueCursor = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;

// The driver wants mongoc_init once per process before anything else. Called on first
// use by everything here that needs the driver; it also installs the driver log (below).
void EnsureDriverInitialised();

// Removes this process's driver counters (the shared-memory segment "/mongoc-<pid>"; the
// driver, 1.23, makes one when its library is loaded unless MONGOC_DISABLE_SHM is set). The
// driver removes it itself only at a normal exit, so a process that ends with _exit calls
// this first: a segment left behind makes a later process that gets the same pid log
// "Falling back to malloc for counters." at start. Only a system call: safe from any
// thread, also while others use the driver. Nothing happens when there is no segment.
void DropDriverCounters();

// Routes the driver's own log messages (errors, criticals and warnings) into the process
// logger as "<domain>: <message>"; its informational and debugging lines are dropped. The
// library does so itself on its first use of the driver, so that the driver never writes
// to standard output; a program calls this again after it has set a handler of its own
// (mongoc_log_set_handler) that it no longer wants. A line identical to the driver's line
// before it is counted instead of logged again; "<line> (repeated N more times)" follows
// with the next different line, or when the process exits.
void InstallDriverLog();

}  // namespace pushstats::mongodb
