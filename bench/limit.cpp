// The limit: the job's two reads with nothing done to the documents but counting them.
// What the job costs beyond this is its own work. Settings as the job's (see stats_job
// --help); prints the counts.
//
//   limit              bare libmongoc: one client, the two finds, documents counted
//   limit --pool       bare libmongoc as above, but each client taken from a client pool
//                      (whose monitor thread makes the process multi-threaded, as the
//                      library's pool does): the price of the pool alone
//   limit --library    the same finds through the job's own read path (the library's
//                      handles, sessions and iterators, BsonView), documents counted: what
//                      the job pays for reading before it tallies anything
#include <mongoc/mongoc.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "pushstats/mongodb/mongodb.h"
#include "pushstats/mongodb/session.h"
#include "stats_job/core/collections.h"
#include "stats_job/reads/queries.h"
#include "stats_job/program/run.h"
#include "stats_job/program/settings.h"

namespace {

// The push-log bounds of the default window, and the users the job selects for it.
constexpr stats::CreateTimeBounds kBounds = stats::WindowBounds(stats::kDefaultWindow);
const stats::BindTimeSelection kSelection = stats::SelectBindTimes(stats::kDefaultWindow);

struct Deleters {
  void operator()(mongoc_client_t* p) const { mongoc_client_destroy(p); }
  void operator()(mongoc_client_pool_t* p) const { mongoc_client_pool_destroy(p); }
  void operator()(mongoc_uri_t* p) const { mongoc_uri_destroy(p); }
  void operator()(mongoc_collection_t* p) const { mongoc_collection_destroy(p); }
  void operator()(mongoc_cursor_t* p) const { mongoc_cursor_destroy(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Deleters>;

// Owns a bson_t (the type's alignment attribute keeps it out of template arguments).
class Doc {
 public:
  explicit Doc(bson_t* p) : p_(p) {}
  ~Doc() { bson_destroy(p_); }
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  bson_t* get() const { return p_; }

 private:
  bson_t* p_;
};

// A client of its own, or one taken from a pool of its own and given back at the end.
class Client {
 public:
  Client(const std::string& hosts, const std::string& user, const std::string& password, bool pooled) {
    if (hosts.find_first_of("/?#@") != std::string::npos) return;
    bson_error_t error{};
    Owned<mongoc_uri_t> uri(mongoc_uri_new_with_error(("mongodb://" + hosts + "/").c_str(), &error));
    if (!uri) {
      std::fprintf(stderr, "limit: %s\n", error.message);
      return;
    }
    if (!user.empty() && (!mongoc_uri_set_username(uri.get(), user.c_str()) ||
                          !mongoc_uri_set_password(uri.get(), password.c_str()))) {
      return;
    }
    if (pooled) {
      pool_.reset(mongoc_client_pool_new(uri.get()));
      if (!pool_) return;
      mongoc_client_pool_set_error_api(pool_.get(), MONGOC_ERROR_API_VERSION_2);
      client_ = mongoc_client_pool_pop(pool_.get());
    } else {
      own_.reset(mongoc_client_new_from_uri(uri.get()));
      if (own_) mongoc_client_set_error_api(own_.get(), MONGOC_ERROR_API_VERSION_2);
      client_ = own_.get();
    }
  }
  ~Client() {
    if (pool_ && client_) mongoc_client_pool_push(pool_.get(), client_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  mongoc_client_t* get() const { return client_; }

 private:
  Owned<mongoc_client_pool_t> pool_;
  Owned<mongoc_client_t> own_;
  mongoc_client_t* client_ = nullptr;
};

// Runs one find with the batch size and counts what it delivers; -1 on a failure.
long long Count(mongoc_client_t* client, const char* db, const char* coll, const bson_t* filter,
                const bson_t* projection, std::int32_t batchSize) {
  Owned<mongoc_collection_t> c(mongoc_client_get_collection(client, db, coll));
  Doc opts(bson_new());
  if (batchSize > 0) BSON_APPEND_INT32(opts.get(), "batchSize", batchSize);
  BSON_APPEND_DOCUMENT(opts.get(), "projection", projection);
  Owned<mongoc_cursor_t> cursor(mongoc_collection_find_with_opts(c.get(), filter, opts.get(), nullptr));
  const bson_t* doc = nullptr;
  long long n = 0;
  while (mongoc_cursor_next(cursor.get(), &doc)) ++n;
  bson_error_t error{};
  if (mongoc_cursor_error(cursor.get(), &error)) {
    std::fprintf(stderr, "limit: %s.%s: %s\n", db, coll, error.message);
    return -1;
  }
  return n;
}

// Both finds through the library, as the job makes them; -1 for a read that failed.
long long CountThroughLibrary(const stats::StoreSettings& settings, std::string_view db,
                              pushstats::mongodb::MgoSess& (*query)(pushstats::mongodb::MgoSess&)) {
  pushstats::mongodb::MongodbSim store;
  store.MongodbAddr = settings.members;
  store.Uri = settings.uri;
  store.UserName = settings.user;
  store.Password = settings.password;
  store.Size = stats::kPoolSize;
  store.DbName = std::string(db);
  store.InitPool();
  if (!store.C) return -1;
  pushstats::mongodb::MgoSess sess = store.GetMgoConn();
  long long n = 0;
  {
    pushstats::mongodb::MgoIter it = query(sess).Iter();
    pushstats::mongodb::BsonView doc;
    while (it.Next(doc)) ++n;
    if (!it.status().ok()) n = -1;
  }
  store.DestoryMongoConn(sess);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  stats::Settings settings;
  if (const stats::Status s = stats::LoadSettings([](const char* name) { return std::getenv(name); }, settings);
      !s.ok()) {
    std::fprintf(stderr, "limit: %s\n", s.message().c_str());
    return 2;
  }
  // The job's batch size; LIMIT_BATCH_SIZE changes it for experiments (0: the server's).
  const char* batchText = std::getenv("LIMIT_BATCH_SIZE");
  const auto batchSize = static_cast<std::int32_t>(batchText ? std::atoi(batchText) : 100);
  if (argc > 1 && std::string(argv[1]) == "--library") {
    const long long records = CountThroughLibrary(settings.push, stats::kPushDb, [](pushstats::mongodb::MgoSess& s) -> pushstats::mongodb::MgoSess& { return stats::PushLogQuery(s, kBounds); });
    const long long users = CountThroughLibrary(settings.main, stats::kMainDb, [](pushstats::mongodb::MgoSess& s) -> pushstats::mongodb::MgoSess& { return stats::UserQuery(s, kSelection); });
    std::printf("limit (library): %lld push records, %lld users\n", records, users);
    return records < 0 || users < 0 ? 1 : 0;
  }
  const bool pooled = argc > 1 && std::string(argv[1]) == "--pool";
  mongoc_init();
  int status = 0;
  {
    const Client push(settings.push.members, settings.push.user, settings.push.password, pooled);
    const Client main(settings.main.members, "", "", pooled);
    if (!push.get() || !main.get()) {
      std::fprintf(stderr, "limit: a store could not be set up\n");
      return 1;
    }
    Doc filter(BCON_NEW("create_time", "{", "$gte",
                                  BCON_INT32(static_cast<std::int32_t>(kBounds.from)),
                                  "$lt", BCON_INT32(static_cast<std::int32_t>(kBounds.to)),
                                  "}"));
    Doc fields(BCON_NEW("_id", BCON_INT32(0), "userid", BCON_INT32(1), "create_time",
                                  BCON_INT32(1), "isnewestbid", BCON_INT32(1), "hasphone",
                                  BCON_INT32(1)));
    const long long records = Count(push.get(), "push", "subrecommend_log", filter.get(), fields.get(),
                                  batchSize);
    // The job's user query (UserQuery): the users whose binding time may fall in the window.
    const auto app = static_cast<std::int32_t>(stats::kAppId);
    Doc userFilter(BCON_NEW(
        "$or", "[",
        "{", "i_appid", BCON_INT32(app), "l_bindphonetime", "{", "$gte", BCON_INT64(kSelection.seconds.from),
        "$lt", BCON_INT64(kSelection.seconds.to), "}", "}",
        "{", "i_appid", BCON_INT32(app), "l_bindphonetime", "{", "$gte", BCON_INT64(kSelection.millis.from),
        "$lt", BCON_INT64(kSelection.millis.to), "}", "}",
        "{", "i_appid", BCON_INT32(app), "l_bindphonetime", "{", "$type", BCON_UTF8("string"), "}", "}",
        "]"));
    Doc userFields(BCON_NEW("_id", BCON_INT32(1), "s_phone", BCON_INT32(1), "s_m_phone",
                                      BCON_INT32(1), "l_bindphonetime", BCON_INT32(1)));
    const long long users = Count(main.get(), "kelp", "user", userFilter.get(), userFields.get(),
                                batchSize);
    std::printf("limit%s: %lld push records, %lld users\n", pooled ? " (pool)" : "", records, users);
    if (records < 0 || users < 0) status = 1;
  }
  mongoc_cleanup();
  return status;
}
