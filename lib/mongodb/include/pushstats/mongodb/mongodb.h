// The store handle: one MongoDB deployment, its client pool and its operation slots.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pushstats/common/status.h"
#include "pushstats/common/value.h"
#include "pushstats/mongodb/errors.h"
#include "pushstats/mongodb/handles.h"
#include "pushstats/mongodb/slots.h"

namespace pushstats::mongodb {

class MgoSess;
class MongodbSim;

// The deadline that the handle's operations run under. It is looked at when an operation
// starts (a find, an aggregation, a count, a write) and before each further batch an
// iterator fetches: one that would start after it has passed fails with "context deadline
// exceeded" (kDeadlineExceeded). A round trip already under way ends within the handle's
// SocketTimeout. The deadline may be moved from any thread while others use the handle
// (to stop what has not started yet, say).
class OperationContext {
 public:
  using Clock = std::chrono::steady_clock;

  OperationContext() = default;
  OperationContext(const OperationContext& other) : deadline_(other.deadline_.load(std::memory_order_relaxed)) {}
  OperationContext& operator=(const OperationContext& other) {
    deadline_.store(other.deadline_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }

  Clock::time_point Deadline() const { return Clock::time_point(Clock::duration(deadline_.load(std::memory_order_relaxed))); }
  void SetDeadline(Clock::time_point deadline) {
    deadline_.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
  }
  bool Expired() const { return Clock::now() >= Deadline(); }

 private:
  std::atomic<Clock::rep> deadline_{Clock::time_point::max().time_since_epoch().count()};
};

// What a write did, as the store reported it, and why it failed.
struct WriteResult {
  std::int64_t matched = 0;   // documents the filter matched (Update)
  std::int64_t modified = 0;  // documents actually changed (Update)
  std::int64_t inserted = 0;  // documents created (Insert, or Update's upsert)
  std::int64_t deleted = 0;   // documents removed (Remove)
  // The _id of the document created: the one an inserted document had, or the ObjectId
  // Insert gave a document without one; the new document's of an Update that upserted.
  common::Value insertedId;
  // Ok, or why the write failed: refused by the library before anything was sent
  // (kLibrary), by the driver (kDriver: the connection, the server selection, the
  // authentication) or by the server (kServer, with its code: 11000 a duplicate key).
  // writeMayHaveApplied tells a write that was sent and then lost its answer (a broken
  // connection, a timeout) or that changed several documents before it failed.
  // IsTransient (errors.h) tells whether the same write made again may succeed.
  common::Status status;
};
using UpdateResult = WriteResult;

namespace detail {

// How a session reaches the handle it came from. The handle points it at itself when it
// hands a session out and clears it when it goes, under the lock, so that a session never
// reaches into a handle that is gone: its reads fail instead.
struct HandleLink {
  std::mutex mutex;
  MongodbSim* handle = nullptr;
};

// The handle's end of the link. A handle that is moved to starts a link of its own: the
// sessions stay with the object that handed them out, and those of a handle that is
// assigned over lose it.
class SessionAnchor {
 public:
  SessionAnchor() = default;
  SessionAnchor(SessionAnchor&&) {}
  SessionAnchor& operator=(SessionAnchor&&);
  SessionAnchor(const SessionAnchor&) = delete;
  SessionAnchor& operator=(const SessionAnchor&) = delete;
  ~SessionAnchor() { Cut(); }

  // The link of a new session of handle, the object that holds this anchor.
  std::shared_ptr<HandleLink> For(MongodbSim* handle);

 private:
  void Cut();
  std::shared_ptr<HandleLink> link_ = std::make_shared<HandleLink>();
};

}  // namespace detail

class MongodbSim {
 public:
  MongodbSim() = default;
  // Movable, not copyable: a copy would share the clients and the slots half-way. The
  // sessions of a handle that is moved from stay with it (and fail once it has no client).
  MongodbSim(MongodbSim&&) = default;
  MongodbSim& operator=(MongodbSim&&) = default;

  // Settings, filled by the caller before InitPool.
  std::string MongodbAddr;  // host:port pairs joined by commas
  std::int64_t Size = 0;    // clients (connections per server) for writes, and operation slots
  std::string DbName;       // the database that Update, Insert and Remove work in
  // Filled by InitPool.
  ClientPool C;              // the clients of writes; absent until InitPool succeeds
  OperationContext Ctx;      // looked at when each read and write starts; see OperationContext
  std::shared_ptr<OperationSlots> pool = std::make_shared<OperationSlots>(0);
  // More settings.
  std::string UserName;
  std::string Password;
  std::string ReplSet;
  // A standard connection string (mongodb:// or mongodb+srv://) used instead of
  // MongodbAddr when not empty, so that options such as tls, tlsCAFile, replicaSet,
  // authSource, readPreference or the driver's timeouts reach the driver. It must not hold
  // a user name or password: credentials come from UserName and Password only.
  std::string Uri;
  // How long Open and each write wait for an operation slot before they give up (zero or
  // less: only a slot free at once; milliseconds::max(): as long as it takes). May be set at
  // any time before the handle is shared.
  std::chrono::milliseconds SlotTimeout = std::chrono::seconds(30);
  // What bounds a call on a store that stops answering, where the connection string names
  // no socketTimeoutMS / serverSelectionTimeoutMS of its own (set before InitPool):
  // SocketTimeout bounds each round trip (a write, a count, the first batch of a find or an
  // aggregation, each further batch), so a store that does not answer for that long has
  // its call fail; ServerSelectionTimeout bounds finding a server that answers, so a store
  // that is down fails each call after that long. Work that the store may legitimately do
  // for longer before it answers (a $group over a large day without an index, say) needs a
  // longer SocketTimeout.
  std::chrono::milliseconds SocketTimeout = std::chrono::seconds(60);
  std::chrono::milliseconds ServerSelectionTimeout = std::chrono::seconds(15);

  // Builds the clients from the settings: Size of them for writes (C), and as many as
  // reads need, each open iterator holding one until it ends, so that open iterators never
  // hold up a write or another read. A failure is logged on one line, "mgo init error:" and
  // the reason, and leaves C absent and the slots as they were; it is also left in status
  // when given (ok otherwise): kInvalidArgument for a setting the library refuses,
  // kDriver for one the driver refuses. The deployment is not contacted: an unreachable
  // one shows up on the first read, write or Ping. Call it once, before the handle is
  // shared.
  void InitPool(common::Status* status = nullptr);

  // Take and give back one operation slot, for a caller that wants to hold writes back
  // (at most Size slots are taken at once; every write takes one for its duration). Open
  // waits at most SlotTimeout; it returns false, logging "mgo open error:", when no slot
  // came free in time (kSlotTimeout) or the handle has no slots (kNotConnected: InitPool
  // did not succeed). Close returns false at once, logging "mgo close error:", when no slot
  // is taken (kInvalidArgument); on a handle without slots it returns false without a line
  // (kNotConnected; Open said why). The reason is left in status when given (ok
  // otherwise). Call Close only after an Open that returned true: a Close gives back any
  // taken slot, not a particular one.
  bool Open(common::Status* status = nullptr);
  bool Close(common::Status* status = nullptr);

  // A new, empty query session on this handle.
  MgoSess GetMgoConn();
  // Detaches the session from this handle; the handle and its other sessions go on.
  void DestoryMongoConn(MgoSess& sess);

  // The writes. Each runs under one operation slot (waiting at most SlotTimeout) and the
  // deadline of Ctx, in collection c of DbName; a document argument may be a map, a
  // reference to one or JSON-like text (see ObjToMQ); what each did, and why it failed,
  // goes into result (which may be null). Update is true when the store reported success,
  // a filter matching nothing included; Insert and Remove return the same Status as
  // result->status. A failure is logged on one line ("更新错误 ", "插入错误 " or "删除错误 " and
  // the reason); a fault inside is logged by Catch and fails the write (kFault).
  //
  // Filters: a map, text, or absent (every document). Any other kind (a number, a list,
  // null, ...) and a reference holding no map are refused, as they would reach the store as
  // the empty filter.
  //
  // Changes one (multi false) or every (multi true) document that filter q matches by
  // update u; upsert creates a document when none matches. u holds update operators only
  // ($set, $inc, ...), or fields only: a replacement of the one document matched (multi is
  // refused). An absent or empty u, or one that mixes operators and fields, is refused and
  // nothing is sent. Updates of collection "user" gain "auto_updatetime" (see
  // autoUpdateTime) in the library's own copy of u; one whose "$set" holds no document is
  // refused there as the store refuses it elsewhere.
  bool Update(std::string_view c, const common::Value& q, const common::Value& u, bool upsert,
              bool multi);
  bool Update(std::string_view c, const common::Value& q, const common::Value& u, bool upsert,
              bool multi, WriteResult* result);
  // Inserts one document; absence and every other kind are refused. A document without
  // "_id" is sent with a new ObjectId as its first field (the caller's map is not changed),
  // which result->insertedId tells.
  common::Status Insert(std::string_view c, const common::Value& doc, WriteResult* result = nullptr);
  // Removes one (multi false) or every (multi true) document that filter q matches. An
  // absent or empty filter is refused: removing every document is never one slip away.
  common::Status Remove(std::string_view c, const common::Value& q, bool multi,
                        WriteResult* result = nullptr);

  // One round trip to the deployment ({ping: 1} on "admin"), through server selection,
  // connection and authentication: a wrong password (kDriver 11), an unreachable store
  // (kDriver 13053) or a TLS failure shows here. It takes at most ServerSelectionTimeout to
  // find the server and as long again for its answer, whatever SocketTimeout is, so a store
  // that is paused fails it too. Logs nothing itself.
  common::Status Ping();

  // The deployment for log lines: its members (or the connection string with any password
  // masked), the user name when set, and the authentication database when credentials
  // are set. Never the password.
  std::string Describe() const;
  // The database the user authenticates on: the connection string's authSource, else
  // "admin". Empty without credentials.
  std::string AuthDatabase() const;

 private:
  friend class MgoSess;
  ClientPool reads_;  // the clients of reads; present exactly when C is
  UniqueUri uri_;     // what the clients were made from, for Ping's own client
  // Last, so that it goes first: sessions stop reaching the handle before its fields go.
  detail::SessionAnchor sessions_;
};

}  // namespace pushstats::mongodb
