// The store handle: one MongoDB deployment, its client pool and its operation slots.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pushstats/common/value.h"
#include "pushstats/mongodb/client.h"
#include "pushstats/mongodb/slots.h"

namespace pushstats::mongodb {

class MgoSess;

// The deadline that the handle's operations run under.
struct OperationContext {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  bool Expired() const { return std::chrono::steady_clock::now() >= deadline; }
};

// What an update did, as the store reported it.
struct UpdateResult {
  std::int64_t matched = 0;   // documents the filter matched
  std::int64_t modified = 0;  // documents actually changed
  // The store could not be reached (transport or server selection failed): further
  // operations would each wait out the driver's server selection.
  bool storeUnreachable = false;
  std::string error;  // empty on success; the text that was logged otherwise
};

class MongodbSim {
 public:
  // Settings, filled by the caller before InitPool.
  std::string MongodbAddr;  // host:port pairs joined by commas
  std::int64_t Size = 0;    // clients (connections per server) for updates, and operation slots
  std::string DbName;       // the database Update works in
  // Filled by InitPool.
  ClientPool C;              // the clients of updates; absent until InitPool succeeds
  OperationContext Ctx;      // deadline of every read, cursor step and update
  std::shared_ptr<OperationSlots> pool = std::make_shared<OperationSlots>(0);
  // More settings.
  std::string UserName;
  std::string Password;
  std::string ReplSet;
  // A standard connection string (mongodb:// or mongodb+srv://) used instead of
  // MongodbAddr when not empty, so that options such as tls, tlsCAFile, replicaSet,
  // authSource or readPreference reach the driver. It must not hold a user name or
  // password: credentials come from UserName and Password only.
  std::string Uri;

  // Builds the clients from the settings: Size of them for updates (C), and as many as
  // reads need, each open iterator holding one until it ends, so that open iterators never
  // hold up an update or another read. A failure is logged as "mgo init error:" and leaves
  // C absent and the slots as they were; nothing is reported to the caller. The deployment
  // is not contacted: an unreachable one shows up on the first read, update or Ping. Call
  // it once, before the handle is used.
  void InitPool();

  // Take and give back one operation slot; see OperationSlots. On a handle whose InitPool
  // has not succeeded there are no slots: Open logs "mgo open error:" and returns at once,
  // and Close returns at once, so that a pair of them stays balanced.
  void Open();
  void Close();

  // A new, empty query session on this handle.
  MgoSess GetMgoConn();
  // Detaches the session from this handle; the handle and its other sessions go on.
  void DestoryMongoConn(MgoSess& sess);

  // Changes one (multi false) or every (multi true) document of collection c in DbName
  // that filter q matches. q and u may be document maps or JSON-like text (see ObjToMQ).
  // True when the store reported success, a filter matching nothing included. Faults are
  // logged and give false; the slot taken on entry is always given back.
  bool Update(std::string_view c, const common::Value& q, const common::Value& u, bool upsert,
              bool multi);
  // The same, and what the update did into result (which may be null).
  bool Update(std::string_view c, const common::Value& q, const common::Value& u, bool upsert,
              bool multi, UpdateResult* result);

  // One round trip to the deployment ({ping: 1} on "admin"), through server selection,
  // connection and authentication: a wrong password, an unreachable store or a TLS failure
  // shows here within the driver's server selection time. False with the reason in error
  // (which may be null); logs nothing itself.
  bool Ping(std::string* error);

  // The deployment for log lines: its members (or the connection string with any password
  // masked), the user name when set, and the authentication database when credentials
  // are set. Never the password.
  std::string Describe() const;

 private:
  friend class MgoSess;
  ClientPool reads_;  // the clients of reads and pings; present exactly when C is
};

}  // namespace pushstats::mongodb
