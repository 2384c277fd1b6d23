// The local test stores (started by scripts/stores) and a plain driver client for
// seeding and reading them back in tests.
#pragma once

#include <mongoc/mongoc.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pushstats/common/value.h"
#include "pushstats/mongodb/mongodb.h"

namespace testing_support {

struct StoreEnv {
  std::string push_addr;
  std::string push_user;
  std::string push_password;
  std::string push_password_file;
  std::string main_addr;
  std::string main_socket;  // the main store's Unix domain socket; empty when it has none

  // From TEST_PUSH_ADDR, TEST_PUSH_USER, TEST_PUSH_PASSWORD_FILE, TEST_MAIN_ADDR and
  // TEST_MAIN_SOCKET.
  static std::optional<StoreEnv> FromEnv();
};

// Skips the test when no local stores were started for it.
#define REQUIRE_STORES(env)                                                                \
  const auto env##_opt = ::testing_support::StoreEnv::FromEnv();                           \
  if (!env##_opt) GTEST_SKIP() << "no local stores: run the tests through scripts/test"; \
  const ::testing_support::StoreEnv& env = *env##_opt

// Stores of a test's own, started with scripts/stores and stopped when this goes away,
// for tests that kill or pause a server. With a tlsDir (holding server.pem and server.key)
// they listen only on TLS, at the addresses env() gives.
class PrivateStores {
 public:
  explicit PrivateStores(const std::string& storesScript, const std::string& tlsDir = "");
  ~PrivateStores();
  PrivateStores(const PrivateStores&) = delete;
  PrivateStores& operator=(const PrivateStores&) = delete;

  const StoreEnv& env() const { return env_; }
  bool started() const { return !dir_.empty(); }
  // Sends a signal to the push ("push") or main ("main") server process. SIGSTOP returns
  // once every thread of the server has stopped.
  void Signal(const std::string& which, int signal) const;
  // Starts a killed server again on its port, with its data.
  bool Restart(const std::string& which) const;

 private:
  std::string script_;
  std::string dir_;
  StoreEnv env_;
};

// A filled-in handle of the push store (authenticated) or the main store.
pushstats::mongodb::MongodbSim PushHandle(const StoreEnv& env, std::int64_t size = 2);
pushstats::mongodb::MongodbSim MainHandle(const StoreEnv& env, std::int64_t size = 2);

// Reads db.coll through h, a read that must fail (an iterator that delivers nothing and
// reports a failure); returns what was logged meanwhile.
std::string FailedReadLog(pushstats::mongodb::MongodbSim& h, const std::string& db, const std::string& coll);

// A single-threaded driver client, independent of the code under test.
class TestClient {
 public:
  TestClient(const std::string& addr, const std::string& user, const std::string& password);
  // On a whole connection string, whose options (tls=true, tlsCAFile=...) reach the
  // driver; the credentials are set on the parsed URI. Throws when the string is invalid.
  static TestClient FromUri(const std::string& uri, const std::string& user, const std::string& password);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  static TestClient Push(const StoreEnv& env) {
    return TestClient(env.push_addr, env.push_user, env.push_password);
  }
  static TestClient Main(const StoreEnv& env) { return TestClient(env.main_addr, "", ""); }
  TestClient(TestClient&& other) noexcept : client_(std::exchange(other.client_, nullptr)) {}

  void Drop(const std::string& db, const std::string& coll);
  void Insert(const std::string& db, const std::string& coll, const std::vector<pushstats::common::DocMap>& docs);
  // One document as it is; false (with the store's reason) when the store refuses it.
  bool InsertRaw(const std::string& db, const std::string& coll, const bson_t& doc, std::string* error);
  // Documents as they are, in batches that go on past a document the store refuses (a kind
  // it cannot hold); returns how many it took.
  std::int64_t InsertRawMany(const std::string& db, const std::string& coll,
                             const std::vector<pushstats::mongodb::BsonDocument>& docs);
  // An index of the given key (a field to 1, in order) on the collection.
  void CreateIndex(const std::string& db, const std::string& coll, const std::vector<std::string>& fields);
  // Every document matching the filter (all when empty), decoded.
  std::vector<pushstats::common::DocMap> Find(const std::string& db, const std::string& coll,
                                   const pushstats::common::DocMap& filter = {});

 private:
  explicit TestClient(mongoc_client_t* client) : client_(client) {}

  mongoc_client_t* client_;
};

}  // namespace testing_support
