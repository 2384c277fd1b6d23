#include "pushstats/mongodb/mongodb.h"

#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pushstats/common/log.h"
#include "pushstats/mongodb/bson.h"
#include "pushstats/mongodb/document.h"
#include "pushstats/mongodb/fault.h"
#include "pushstats/mongodb/session.h"

namespace pushstats::mongodb {

namespace {

constexpr std::int32_t kConnectTimeoutMs = 3'000;
constexpr std::int32_t kMaxIdleTimeMs = 2 * 60 * 60 * 1000;
constexpr auto kNoPracticalDeadline = std::chrono::hours(99'999);

// The driver's errors go through the process logger. Its warnings are dropped: every
// failure they describe also reaches the caller as an error that is logged with its
// operation, and some (sessions not ended at shutdown) are noise against FerretDB.
void DriverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  if (level > MONGOC_LOG_LEVEL_ERROR) return;
  common::Log(fmt::format("{}: {}", domain, message));
}

// The member list as the host part of a URI. Every comma separates an entry; entries are
// neither trimmed nor dropped. Characters that would end the host part are refused, so
// that a setting cannot add URI options or credentials.
bool HostList(const std::string& addr, std::string& hosts, std::string& error) {
  if (addr.find_first_of("/?#@") != std::string::npos) {
    error = "member list holds one of the characters / ? # @";
    return false;
  }
  hosts = addr;
  return true;
}

}  // namespace

void EnsureDriverInitialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(DriverLog, nullptr);
  });
}

void MongodbSim::InitPool() {
  EnsureDriverInitialised();
  C.reset();
  const auto fail = [](std::string_view reason) { common::Log("mgo init error:", reason); };

  if (Size <= 0 || Size > std::numeric_limits<std::int32_t>::max()) {
    fail(fmt::format("pool size must be between 1 and {}, got {}",
                     std::numeric_limits<std::int32_t>::max(), Size));
    return;
  }
  std::string hosts, error;
  if (!HostList(MongodbAddr, hosts, error)) {
    fail(error);
    return;
  }
  bson_error_t uri_error{};
  UniqueUri uri(mongoc_uri_new_with_error(("mongodb://" + hosts + "/").c_str(), &uri_error));
  if (!uri) {
    fail(uri_error.message);
    return;
  }
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, kConnectTimeoutMs);
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE, static_cast<std::int32_t>(Size));
  // The credentials are set on the parsed URI, never pasted into its text.
  if (!UserName.empty() && !Password.empty()) {
    if (!mongoc_uri_set_username(uri.get(), UserName.c_str()) ||
        !mongoc_uri_set_password(uri.get(), Password.c_str())) {
      fail("user name or password is not valid UTF-8");
      return;
    }
  }
  if (!ReplSet.empty()) {
    mongoc_uri_set_option_as_utf8(uri.get(), MONGOC_URI_REPLICASET, ReplSet.c_str());
    mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_DIRECTCONNECTION, false);
  }
  pool = std::make_shared<OperationSlots>(Size);
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXIDLETIMEMS, kMaxIdleTimeMs);
  Ctx.deadline = std::chrono::steady_clock::now() + kNoPracticalDeadline;

  bson_error_t pool_error{};
  mongoc_client_pool_t* raw = mongoc_client_pool_new_with_error(uri.get(), &pool_error);
  if (!raw) {
    fail(pool_error.message);
    return;
  }
  mongoc_client_pool_set_error_api(raw, MONGOC_ERROR_API_VERSION_2);
  C = ClientPool(raw, ClientPoolDeleter());
}

void MongodbSim::Open() { pool->Open(); }

void MongodbSim::Close() { pool->Close(); }

MgoSess MongodbSim::GetMgoConn() { return MgoSess(this); }

void MongodbSim::DestoryMongoConn(MgoSess& sess) { sess.M = nullptr; }

bool MongodbSim::Update(std::string_view c, const common::Value& q, const common::Value& u,
                        bool upsert, bool multi) {
  try {
    // Checked before the slot: a handle whose InitPool failed may have no slots at all.
    if (!C) throw Fault("store has no client");
    SlotGuard slot(*pool);
    const auto fail = [](std::string_view error) {
      common::Log("更新错误", error);
      return false;
    };
    if (Ctx.Expired()) return fail("context deadline exceeded");

    std::optional<DocHolder> ue = ObjToM(u);
    if (!ue) return fail("update is not a document");
    autoUpdateTime(DbName, c, *ue);
    const std::optional<DocHolder> filter = ObjToM(q);
    if (!filter) return fail("filter is not a document");

    std::string error;
    const common::DocMap empty;
    const auto update_doc = ToBson(ue->map ? *ue->map : empty, &error);
    if (!update_doc) return fail(error);
    const auto filter_doc = ToBson(filter->map ? *filter->map : empty, &error);
    if (!filter_doc) return fail(error);

    BsonDocument options;
    if (upsert) BSON_APPEND_BOOL(options.get(), "upsert", true);

    PooledClient client(C);
    UniqueCollection collection(mongoc_client_get_collection(
        client.get(), DbName.c_str(), std::string(c).c_str()));
    bson_error_t bson_error{};
    const auto run = multi ? mongoc_collection_update_many : mongoc_collection_update_one;
    if (!run(collection.get(), filter_doc->get(), update_doc->get(), options.get(), nullptr,
             &bson_error)) {
      return fail(bson_error.message);
    }
    return true;
  } catch (...) {
    Catch(std::current_exception());
    return false;
  }
}

}  // namespace pushstats::mongodb
