#include "pushstats/mongodb/mongodb.h"

#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "driver_error.h"
#include "names.h"
#include "uri.h"
#include "pushstats/common/log.h"
#include "pushstats/mongodb/bson.h"
#include "pushstats/mongodb/client.h"
#include "pushstats/mongodb/session.h"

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
std::optional<std::string> HostListError(const std::string& addr) {
  if (addr.find_first_of("/?#@") != std::string::npos) return "member list holds one of the characters / ? # @";
  return std::nullopt;
}

constexpr std::string_view kCredentialsInUri =
    "connection string holds a user name or password; set UserName and Password instead";

common::Status Invalid(std::string message) {
  return common::Status::Library(common::LibraryCode::kInvalidArgument, std::move(message));
}

// Parses a connection string that must not carry credentials.
common::StatusOr<UniqueUri> ParseUriWithoutCredentials(const std::string& text) {
  common::StatusOr<UniqueUri> uri = ParseConnectionString(text);
  if (uri.ok() && (mongoc_uri_get_username(uri->get()) || mongoc_uri_get_password(uri->get()))) {
    return Invalid(std::string(kCredentialsInUri));
  }
  return uri;
}

// A client pool on the connection string that hands out at most size clients.
common::StatusOr<ClientPool> NewClientPool(const mongoc_uri_t& base, std::int32_t size) {
  const UniqueUri uri(mongoc_uri_copy(&base));
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE, size);
  bson_error_t pool_error{};
  mongoc_client_pool_t* raw = mongoc_client_pool_new_with_error(uri.get(), &pool_error);
  if (!raw) return StatusOf(pool_error);
  mongoc_client_pool_set_error_api(raw, MONGOC_ERROR_API_VERSION_2);
  return ClientPool(raw, ClientPoolDeleter());
}

// The connection string of the settings, with every option the handle sets.
common::StatusOr<UniqueUri> UriOf(const MongodbSim& h) {
  if (h.Size <= 0 || h.Size > kMaxClients) {
    return Invalid(fmt::format("pool size must be between 1 and {}, got {}", kMaxClients, h.Size));
  }
  // Credentials come as a pair: a user name alone would connect without authentication and
  // fail every write later ("requires authentication").
  if (h.UserName.empty() != h.Password.empty()) {
    return Invalid(h.UserName.empty() ? "a password is set without a user name" : "a user name is set without a password");
  }
  for (const auto& [what, value] : {std::pair{"member list", &h.MongodbAddr}, {"connection string", &h.Uri},
                                    {"user name", &h.UserName}, {"password", &h.Password}, {"replica set name", &h.ReplSet}}) {
    if (auto invalid = SettingError(what, *value)) return Invalid(std::move(*invalid));
  }
  common::StatusOr<UniqueUri> parsed = common::Status();
  if (h.Uri.empty()) {
    if (auto invalid = HostListError(h.MongodbAddr)) return Invalid(std::move(*invalid));
    parsed = ParseUri("mongodb://" + h.MongodbAddr + "/");
  } else {
    parsed = ParseUriWithoutCredentials(h.Uri);
  }
  if (!parsed.ok()) return parsed;
  mongoc_uri_t* uri = parsed->get();
  // A connection string may name its own timeouts; the handle's apply where it names none.
  for (const auto& [option, timeout] : {std::pair{MONGOC_URI_SOCKETTIMEOUTMS, h.SocketTimeout},
                                        {MONGOC_URI_SERVERSELECTIONTIMEOUTMS, h.ServerSelectionTimeout}}) {
    if (mongoc_uri_has_option(uri, option)) continue;
    if (timeout.count() <= 0 || timeout.count() > std::numeric_limits<std::int32_t>::max()) {
      return Invalid(fmt::format("{} must be between 1 and {} ms, got {} ms",
                                 std::string_view(option) == MONGOC_URI_SOCKETTIMEOUTMS ? "SocketTimeout"
                                                                                        : "ServerSelectionTimeout",
                                 std::numeric_limits<std::int32_t>::max(), timeout.count()));
    }
    mongoc_uri_set_option_as_int32(uri, option, static_cast<std::int32_t>(timeout.count()));
  }
  if (!mongoc_uri_has_option(uri, MONGOC_URI_CONNECTTIMEOUTMS)) {
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, kConnectTimeoutMs);
  }
  // The credentials are set on the parsed URI, never pasted into its text.
  if (!h.UserName.empty() &&
      (!mongoc_uri_set_username(uri, h.UserName.c_str()) || !mongoc_uri_set_password(uri, h.Password.c_str()))) {
    return Invalid("user name or password is not valid UTF-8");
  }
  if (!h.ReplSet.empty()) {
    if (!mongoc_uri_set_option_as_utf8(uri, MONGOC_URI_REPLICASET, h.ReplSet.c_str())) {
      return Invalid("replica set name is not valid UTF-8");
    }
    mongoc_uri_set_option_as_bool(uri, MONGOC_URI_DIRECTCONNECTION, false);
  }
  if (!mongoc_uri_has_option(uri, MONGOC_URI_MAXIDLETIMEMS)) {
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXIDLETIMEMS, kMaxIdleTimeMs);
  }
  return parsed;
}

// Leaves status (when given) in *out and says whether it is ok.
bool Report(common::Status status, common::Status* out) {
  const bool ok = status.ok();
  if (out) *out = std::move(status);
  return ok;
}

}  // namespace

void MongodbSim::InitPool(common::Status* status) {
  EnsureDriverInitialised();
  C.reset();
  reads_.reset();
  uri_.reset();
  const auto fail = [status](common::Status failure) {
    common::Log("mgo init error:", failure.message());
    Report(std::move(failure), status);
  };
  common::StatusOr<UniqueUri> uri = UriOf(*this);
  if (!uri.ok()) return fail(uri.status());
  // Updates wait for one of Size clients (after a slot); reads never wait for a client, so
  // any number of iterators can be open beside the updates.
  common::StatusOr<ClientPool> updates = NewClientPool(**uri, static_cast<std::int32_t>(Size));
  if (!updates.ok()) return fail(updates.status());
  common::StatusOr<ClientPool> reads = NewClientPool(**uri, kMaxClients);
  if (!reads.ok()) return fail(reads.status());
  pool = std::make_shared<OperationSlots>(Size);
  Ctx.SetDeadline(std::chrono::steady_clock::now() + kNoPracticalDeadline);
  C = std::move(*updates);
  reads_ = std::move(*reads);
  uri_ = std::move(*uri);
  Report(common::Status(), status);
}

bool MongodbSim::Open(common::Status* status) {
  if (!pool || pool->Capacity() <= 0) {
    constexpr std::string_view kNoSlots = "store has no operation slots (InitPool did not succeed)";
    common::Log("mgo open error:", kNoSlots);
    return Report(common::Status::Library(common::LibraryCode::kNotConnected, std::string(kNoSlots)), status);
  }
  if (!pool->Open(SlotTimeout)) {
    std::string why = NoSlotWithin(SlotTimeout);
    common::Log("mgo open error:", why);
    return Report(common::Status::Library(common::LibraryCode::kSlotTimeout, std::move(why)), status);
  }
  return Report(common::Status(), status);
}

bool MongodbSim::Close(common::Status* status) {
  if (!pool || pool->Capacity() <= 0) {
    return Report(common::Status::Library(common::LibraryCode::kNotConnected, "store has no operation slots"), status);
  }
  if (!pool->Close()) {
    constexpr std::string_view kNoneTaken = "no operation slot is taken (a Close without its Open)";
    common::Log("mgo close error:", kNoneTaken);
    return Report(common::Status::Library(common::LibraryCode::kInvalidArgument, std::string(kNoneTaken)), status);
  }
  return Report(common::Status(), status);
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

common::Status MongodbSim::Ping() {
  if (!reads_ || !uri_) return common::Status::Library(common::LibraryCode::kNotConnected, "store has no client");
  // A client of its own, whose answer is awaited no longer than a server is looked for: a
  // ping asks for no work, and a store that does not answer it within that time is as good
  // as unreachable. (The pools' clients wait SocketTimeout, which work may need.)
  const UniqueUri uri(mongoc_uri_copy(uri_.get()));
  const std::int32_t selection = mongoc_uri_get_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 0);
  if (selection < mongoc_uri_get_option_as_int32(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, 0)) {
    mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, selection);
  }
  // A client of its own would try each server once by default; the pools look for one as
  // long as ServerSelectionTimeout.
  mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_SERVERSELECTIONTRYONCE, false);
  bson_error_t error{};
  // Reset before it goes, as the pools are (ClientPoolDeleter): its server session is
  // dropped without an "endSessions" that would wait for the store.
  const auto destroy = [](mongoc_client_t* c) {
    mongoc_client_reset(c);
    mongoc_client_destroy(c);
  };
  const std::unique_ptr<mongoc_client_t, decltype(destroy)> client(
      mongoc_client_new_from_uri_with_error(uri.get(), &error), destroy);
  if (!client) return StatusOf(error);
  mongoc_client_set_error_api(client.get(), MONGOC_ERROR_API_VERSION_2);
  BsonDocument ping;
  BSON_APPEND_INT32(ping.get(), "ping", 1);
  BsonReply reply;
  if (!mongoc_client_command_simple(client.get(), "admin", ping.get(), nullptr, reply.get(), &error)) {
    return StatusOf(error);
  }
  return common::Status();
}

std::string MongodbSim::Describe() const {
  std::string text = Uri.empty() ? MongodbAddr : DescribeConnectionString(Uri);
  if (!UserName.empty()) text += ", user " + UserName;
  if (const std::string authDb = AuthDatabase(); !authDb.empty()) text += ", authentication database " + authDb;
  return text;
}

std::string MongodbSim::AuthDatabase() const {
  if (UserName.empty() || Password.empty()) return {};
  if (!Uri.empty()) {
    if (const common::StatusOr<UniqueUri> uri = ParseUriWithoutCredentials(Uri); uri.ok()) {
      return mongoc_uri_get_auth_source(uri->get());
    }
  }
  return "admin";
}

}  // namespace pushstats::mongodb
