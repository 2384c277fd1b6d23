#include "pushstats/mongodb/mongodb.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "names.h"
#include "uri.h"
#include "pushstats/common/log.h"
#include "pushstats/mongodb/bson.h"
#include "pushstats/mongodb/client.h"
#include "pushstats/mongodb/session.h"

// The driver's way to have a pool's connections made by a function of the caller's: exported
// by libmongoc 1.x but not in its headers (the public mongoc_client_set_stream_initiator
// works per client and logs a line each time). Weak, so that a driver without it still
// links; its pools then keep the driver's own streams.
extern "C" __attribute__((weak)) void _mongoc_client_pool_set_stream_initiator(mongoc_client_pool_t*,
                                                                               mongoc_stream_initiator_t, void*);

namespace pushstats::mongodb {

namespace {

constexpr std::int32_t kConnectTimeoutMs = 3'000;
constexpr std::int32_t kMaxIdleTimeMs = 2 * 60 * 60 * 1000;
constexpr auto kNoPracticalDeadline = std::chrono::hours(99'999);
// The driver counts pool sizes in 32 bits.
constexpr std::int32_t kMaxClients = std::numeric_limits<std::int32_t>::max();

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

constexpr std::string_view kCredentialsInUri =
    "connection string holds a user name or password; set UserName and Password instead";

// Parses a connection string that must not carry credentials.
UniqueUri ParseUri(const std::string& text, std::string& error) {
  UniqueUri uri = ParseConnectionString(text, error);
  if (uri && (mongoc_uri_get_username(uri.get()) || mongoc_uri_get_password(uri.get()))) {
    error = kCredentialsInUri;
    return nullptr;
  }
  return uri;
}

// A new socket connected to the address (by expireAt, -1: no limit) as a stream; null when
// it could not be made or connected.
mongoc_stream_t* Connected(int family, int type, int protocol, const sockaddr* address, mongoc_socklen_t size,
                           std::int64_t expireAt) {
  mongoc_socket_t* socket = mongoc_socket_new(family, type, protocol);
  if (!socket) return nullptr;
  if (mongoc_socket_connect(socket, address, size, expireAt) == 0) return mongoc_stream_socket_new(socket);
  mongoc_socket_destroy(socket);
  return nullptr;
}

// A connected socket to the host as an unbuffered stream, within the connection timeout
// of the URI; null with the error set (in the driver's words) when every address failed.
mongoc_stream_t* ConnectUnbuffered(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void*,
                                   bson_error_t* error) {
  const std::int64_t timeoutMs =
      mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, MONGOC_DEFAULT_CONNECTTIMEOUTMS);
  const std::int64_t expireAt = bson_get_monotonic_time() + timeoutMs * 1000;
  if (host->family == AF_UNIX) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(host->host) >= sizeof address.sun_path) {
      bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT,
                     "Failed to define socket address path.");
      return nullptr;
    }
    std::strcpy(address.sun_path, host->host);
    if (mongoc_stream_t* stream =
            Connected(AF_UNIX, SOCK_STREAM, 0, reinterpret_cast<sockaddr*>(&address), sizeof address, -1)) {
      return stream;
    }
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "Failed to connect to UNIX domain socket.");
    return nullptr;
  }
  addrinfo hints{};
  hints.ai_family = host->family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(host->port);
  if (::getaddrinfo(host->host, port.c_str(), &hints, &found) != 0) {
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_NAME_RESOLUTION, "Failed to resolve '%s'",
                   host->host);
    return nullptr;
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (mongoc_stream_t* stream = Connected(a->ai_family, a->ai_socktype, a->ai_protocol, a->ai_addr,
                                            static_cast<mongoc_socklen_t>(a->ai_addrlen), expireAt)) {
      return stream;
    }
  }
  bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "Failed to connect to target host: %s",
                 host->host_and_port);
  return nullptr;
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
  // Without TLS, the pool's connections read straight from their sockets. The driver's own
  // stream for a pooled connection is buffered, and copies every reply once more from its
  // buffer (a single client's connection has no such buffer): on a large read, some 3 % of
  // the client's CPU. A connection with TLS keeps the driver's stream.
  if (_mongoc_client_pool_set_stream_initiator != nullptr && !mongoc_uri_get_tls(uri.get())) {
    _mongoc_client_pool_set_stream_initiator(raw, ConnectUnbuffered, nullptr);
  }
  return ClientPool(raw, ClientPoolDeleter());
}

}  // namespace

void MongodbSim::InitPool() {
  EnsureDriverInitialised();
  C.reset();
  reads_.reset();
  const auto fail = [](std::string_view reason) { common::Log("mgo init error:", reason); };

  if (Size <= 0 || Size > kMaxClients) {
    fail(fmt::format("pool size must be between 1 and {}, got {}", kMaxClients, Size));
    return;
  }
  // Credentials come as a pair: a user name alone would connect without authentication and
  // fail every write later ("requires authentication").
  if (UserName.empty() != Password.empty()) {
    fail(UserName.empty() ? "a password is set without a user name" : "a user name is set without a password");
    return;
  }
  for (const auto& [what, value] : {std::pair{"member list", &MongodbAddr}, {"connection string", &Uri},
                                    {"user name", &UserName}, {"password", &Password}, {"replica set name", &ReplSet}}) {
    if (auto invalid = SettingError(what, *value)) {
      fail(*invalid);
      return;
    }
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
  // A connection string may name its own timeouts; the handle's apply where it names none.
  for (const auto& [option, timeout] : {std::pair{MONGOC_URI_SOCKETTIMEOUTMS, SocketTimeout},
                                        {MONGOC_URI_SERVERSELECTIONTIMEOUTMS, ServerSelectionTimeout}}) {
    if (mongoc_uri_has_option(uri.get(), option)) continue;
    if (timeout.count() <= 0 || timeout.count() > std::numeric_limits<std::int32_t>::max()) {
      fail(fmt::format("{} must be between 1 and {} ms, got {} ms",
                       std::string_view(option) == MONGOC_URI_SOCKETTIMEOUTMS ? "SocketTimeout" : "ServerSelectionTimeout",
                       std::numeric_limits<std::int32_t>::max(), timeout.count()));
      return;
    }
    mongoc_uri_set_option_as_int32(uri.get(), option, static_cast<std::int32_t>(timeout.count()));
  }
  if (!mongoc_uri_has_option(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS)) {
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, kConnectTimeoutMs);
  }
  // The credentials are set on the parsed URI, never pasted into its text.
  if (!UserName.empty()) {
    if (!mongoc_uri_set_username(uri.get(), UserName.c_str()) ||
        !mongoc_uri_set_password(uri.get(), Password.c_str())) {
      fail("user name or password is not valid UTF-8");
      return;
    }
  }
  if (!ReplSet.empty()) {
    if (!mongoc_uri_set_option_as_utf8(uri.get(), MONGOC_URI_REPLICASET, ReplSet.c_str())) {
      fail("replica set name is not valid UTF-8");
      return;
    }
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
  std::string text = Uri.empty() ? MongodbAddr : DescribeConnectionString(Uri);
  if (!UserName.empty()) text += ", user " + UserName;
  if (!UserName.empty() && !Password.empty()) {
    std::string authDb = "admin";
    std::string ignored;
    if (!Uri.empty()) {
      if (const UniqueUri uri = ParseUri(Uri, ignored)) authDb = mongoc_uri_get_auth_source(uri.get());
    }
    text += ", authentication database " + authDb;
  }
  return text;
}

}  // namespace pushstats::mongodb
