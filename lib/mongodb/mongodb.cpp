#include "pushstats/mongodb/mongodb.h"

#include <limits>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "pushstats/common/log.h"
#include "pushstats/mongodb/bson.h"
#include "pushstats/mongodb/session.h"

namespace pushstats::mongodb {

namespace {

constexpr std::int32_t kConnectTimeoutMs = 3'000;
constexpr std::int32_t kMaxIdleTimeMs = 2 * 60 * 60 * 1000;
constexpr auto kNoPracticalDeadline = std::chrono::hours(99'999);
// The driver counts pool sizes in 32 bits.
constexpr std::int32_t kMaxClients = std::numeric_limits<std::int32_t>::max();

// When a client pool goes away the driver ends its server sessions with "endSessions", which
// servers without sessions (FerretDB) do not know. Nothing is lost: a server forgets idle
// sessions by itself. Said at every shutdown, it would bury the warnings that matter.
bool ShutdownNoise(mongoc_log_level_t level, std::string_view domain, std::string_view message) {
  return level == MONGOC_LOG_LEVEL_WARNING && domain == "client" &&
         message.starts_with("Couldn't send \"endSessions\"");
}

// Errors, criticals and warnings; the driver's informational and debugging chatter is not
// for the process log.
void DriverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  if (level > MONGOC_LOG_LEVEL_WARNING || ShutdownNoise(level, domain, message)) return;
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

// Where the host list of a connection string starts: past "scheme://".
std::size_t HostsStart(std::string_view uri) {
  const std::size_t scheme = uri.find("://");
  return scheme == std::string_view::npos ? 0 : scheme + 3;
}

// The part of a connection string before the first "/" after the scheme: where the driver
// looks for "user:password@".
std::string_view Authority(std::string_view uri) {
  const std::string_view rest = uri.substr(HostsStart(uri));
  return rest.substr(0, rest.find('/'));
}

constexpr std::string_view kCredentialsInUri =
    "connection string holds a user name or password; set UserName and Password instead";

// Parses a connection string that must not carry credentials. It is checked before the
// driver sees it: the driver's own parse errors may quote the user name and password.
UniqueUri ParseUri(const std::string& text, std::string& error) {
  if (Authority(text).find('@') != std::string_view::npos) {
    error = kCredentialsInUri;
    return nullptr;
  }
  EnsureDriverInitialised();
  bson_error_t uri_error{};
  UniqueUri uri(mongoc_uri_new_with_error(text.c_str(), &uri_error));
  if (!uri) {
    error = uri_error.message;
    return nullptr;
  }
  if (mongoc_uri_get_username(uri.get()) || mongoc_uri_get_password(uri.get())) {
    error = kCredentialsInUri;
    return nullptr;
  }
  return uri;
}

// The connection string for log lines. A password in it (the handle refuses such a string,
// but it may be described before or after that) is masked; when an "@" lies beyond the
// host list of a string the driver cannot read, everything up to it may be a password.
std::string MaskedUri(const std::string& text) {
  const std::size_t start = HostsStart(text);
  const std::string_view authority = Authority(text);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return text;  // a user name only
    return text.substr(0, start + colon + 1) + "***" + text.substr(start + at);
  }
  const std::size_t last_at = text.rfind('@');
  if (last_at == std::string::npos || last_at < start) return text;
  std::string ignored;
  if (ParseUri(text, ignored)) return text;  // the "@" is part of an option
  return text.substr(0, start) + "***" + text.substr(last_at);
}

// A client pool on the connection string that hands out at most size clients.
ClientPool NewClientPool(const mongoc_uri_t& base, std::int32_t size, std::string& error) {
  const UniqueUri uri(mongoc_uri_copy(&base));
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE, size);
  bson_error_t pool_error{};
  mongoc_client_pool_t* raw = mongoc_client_pool_new_with_error(uri.get(), &pool_error);
  if (!raw) {
    error = pool_error.message;
    return nullptr;
  }
  mongoc_client_pool_set_error_api(raw, MONGOC_ERROR_API_VERSION_2);
  return ClientPool(raw, ClientPoolDeleter());
}

}  // namespace

void EnsureDriverInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { mongoc_init(); });
}

void InstallDriverLog() {
  EnsureDriverInitialised();
  mongoc_log_set_handler(DriverLog, nullptr);
}

void MongodbSim::InitPool() {
  EnsureDriverInitialised();
  C.reset();
  reads_.reset();
  const auto fail = [](std::string_view reason) { common::Log("mgo init error:", reason); };

  if (Size <= 0 || Size > kMaxClients) {
    fail(fmt::format("pool size must be between 1 and {}, got {}", kMaxClients, Size));
    return;
  }
  std::string error;
  UniqueUri uri;
  if (Uri.empty()) {
    std::string hosts;
    if (!HostList(MongodbAddr, hosts, error)) {
      fail(error);
      return;
    }
    bson_error_t uri_error{};
    uri.reset(mongoc_uri_new_with_error(("mongodb://" + hosts + "/").c_str(), &uri_error));
    if (!uri) error = uri_error.message;
  } else {
    uri = ParseUri(Uri, error);
  }
  if (!uri) {
    fail(error);
    return;
  }
  // A connection string may name its own timeouts.
  if (!mongoc_uri_has_option(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS)) {
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, kConnectTimeoutMs);
  }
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
  if (!mongoc_uri_has_option(uri.get(), MONGOC_URI_MAXIDLETIMEMS)) {
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXIDLETIMEMS, kMaxIdleTimeMs);
  }

  // Updates wait for one of Size clients (after a slot); reads never wait for a client, so
  // any number of iterators can be open beside the updates.
  ClientPool updates = NewClientPool(*uri, static_cast<std::int32_t>(Size), error);
  ClientPool reads = updates ? NewClientPool(*uri, kMaxClients, error) : nullptr;
  if (!reads) {
    fail(error);
    return;
  }
  pool = std::make_shared<OperationSlots>(Size);
  Ctx.deadline = std::chrono::steady_clock::now() + kNoPracticalDeadline;
  C = std::move(updates);
  reads_ = std::move(reads);
}

bool MongodbSim::Open() {
  if (!pool || pool->Capacity() <= 0) {
    common::Log("mgo open error: store has no operation slots (InitPool did not succeed)");
    return false;
  }
  if (!pool->Open(SlotTimeout)) {
    common::Log("mgo open error:", NoSlotWithin(SlotTimeout));
    return false;
  }
  return true;
}

bool MongodbSim::Close() {
  if (!pool || pool->Capacity() <= 0) return false;
  if (!pool->Close()) {
    common::Log("mgo close error: no operation slot is taken (a Close without its Open)");
    return false;
  }
  return true;
}

MgoSess MongodbSim::GetMgoConn() { return MgoSess(sessions_.For(this)); }

void MongodbSim::DestoryMongoConn(MgoSess& sess) { sess.M.reset(); }

namespace detail {

SessionAnchor& SessionAnchor::operator=(SessionAnchor&&) {
  Cut();
  link_ = std::make_shared<HandleLink>();
  return *this;
}

std::shared_ptr<HandleLink> SessionAnchor::For(MongodbSim* handle) {
  std::lock_guard lock(link_->mutex);
  link_->handle = handle;
  return link_;
}

void SessionAnchor::Cut() {
  std::lock_guard lock(link_->mutex);
  link_->handle = nullptr;
}

}  // namespace detail

bool MongodbSim::Ping(std::string* error) {
  const auto fail = [error](std::string reason) {
    if (error) *error = std::move(reason);
    return false;
  };
  if (!reads_) return fail("store has no client");
  BsonDocument ping;
  BSON_APPEND_INT32(ping.get(), "ping", 1);
  PooledClient client(reads_);
  BsonReply reply;
  bson_error_t ping_error{};
  if (!mongoc_client_command_simple(client.get(), "admin", ping.get(), nullptr, reply.get(),
                                    &ping_error)) {
    return fail(ping_error.message);
  }
  if (error) error->clear();
  return true;
}

std::string MongodbSim::Describe() const {
  std::string text;
  std::string auth_db = "admin";
  if (Uri.empty()) {
    text = MongodbAddr;
  } else {
    text = MaskedUri(Uri);
    std::string ignored;
    if (!UserName.empty() && !Password.empty()) {
      if (const UniqueUri uri = ParseUri(Uri, ignored)) {
        auth_db = mongoc_uri_get_auth_source(uri.get());
      }
    }
  }
  if (!UserName.empty()) text += ", user " + UserName;
  if (!UserName.empty() && !Password.empty()) text += ", authentication database " + auth_db;
  return text;
}

}  // namespace pushstats::mongodb
