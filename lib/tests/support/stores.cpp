/*
 * Gives tests their stores and the means to prepare, disturb and inspect them. Store addresses and
 * credentials come either from environment variables or from a script that starts private stores
 * and prints the same settings; those settings then feed the handles of the code under test or a
 * separate driver client. That client creates and reads data directly, and reports many of its
 * failures through the test framework instead of returning them. Private stores are driven through
 * the script and through signals, using the directory that the script printed at start.
 */
#include "support/stores.h"

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "pushstats/mongodb/bson.h"
#include "pushstats/mongodb/client.h"
#include "pushstats/mongodb/session.h"
#include "support/log_capture.h"

namespace testing_support {

// An unset variable and an empty one count the same. Without both addresses there is nothing to
// test against and the result is empty; the socket, user and password file are optional.
std::optional<StoreEnv> StoreEnv::FromEnv() {
  const auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  StoreEnv env;
  env.push_addr = get("TEST_PUSH_ADDR");
  env.main_addr = get("TEST_MAIN_ADDR");
  env.main_socket = get("TEST_MAIN_SOCKET");
  env.push_user = get("TEST_PUSH_USER");
  env.push_password_file = get("TEST_PUSH_PASSWORD_FILE");
  if (env.push_addr.empty() || env.main_addr.empty()) return std::nullopt;
  if (!env.push_password_file.empty()) {
    std::ifstream in(env.push_password_file);
    // Takes just the first line, so the file's trailing newline does not become part of the
    // password.
    std::getline(in, env.push_password);
  }
  return env;
}

namespace {

// text as one shell word.
std::string ShellQuoted(const std::string& text) {
  // Inside single quotes the shell treats everything literally except the quote itself, which is
  // written by closing, escaping and reopening: it's becomes 'it'\''s'.
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

// Does not throw when the script fails to start or exits with an error: dir_ and env_ keep their
// initial values, and callers have to look at those to tell.
PrivateStores::PrivateStores(const std::string& storesScript, const std::string& tlsDir)
    : script_(storesScript) {
  // An assignment in front of the command puts the variable in the script's environment alone, not
  // in that of the test process.
  const std::string tlsSetting = tlsDir.empty() ? "" : "STORES_TLS_DIR=" + ShellQuoted(tlsDir) + " ";
  FILE* out = ::popen((tlsSetting + script_ + " start").c_str(), "r");
  if (!out) return;
  std::map<std::string, std::string> vars;
  char line[4096];
  while (std::fgets(line, sizeof line, out)) {
    std::string entry(line);
    // Other output of the script is ignored. A line such as "export TEST_PUSH_USER=bob" becomes
    // the entry TEST_PUSH_USER with value bob.
    if (entry.rfind("export ", 0) != 0) continue;
    entry = entry.substr(7);
    while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r')) entry.pop_back();
    // Splits at the first equals sign, so a value may itself contain more of them.
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The exit status is known only after the output has been read to its end; settings from a
  // failed start are not used.
  if (::pclose(out) != 0) return;
  // Looking up a name that the script did not print yields an empty string.
  dir_ = vars["STORES_DIR"];
  env_.push_addr = vars["TEST_PUSH_ADDR"];
  env_.push_user = vars["TEST_PUSH_USER"];
  env_.push_password_file = vars["TEST_PUSH_PASSWORD_FILE"];
  env_.main_addr = vars["TEST_MAIN_ADDR"];
  env_.main_socket = vars["TEST_MAIN_SOCKET"];
  std::ifstream in(env_.push_password_file);
  std::getline(in, env_.push_password);
}

PrivateStores::~PrivateStores() {
  // An empty dir_ means no start succeeded, so there is nothing to stop.
  if (!dir_.empty()) std::system((script_ + " stop " + dir_).c_str());
}

namespace {

// Whether every thread of the process is stopped (state T in its stat line).
bool AllThreadsStopped(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  // The error_code overload reports a process that has vanished through error, which makes the
  // result false, rather than throwing.
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state letter follows the command name in parentheses, and that name may hold spaces or
    // parentheses itself, so the search is for the last one. In "42 (a) b) T 1" the letter is two
    // places after the second.
    const std::size_t close = stat.rfind(')');
    // A thread that exits between the listing and this read leaves an empty text and counts as not
    // stopped; the caller's next poll lists the threads afresh.
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return false;
  }
  return !error;
}

}  // namespace

void PrivateStores::Signal(const std::string& which, int signal) const {
  std::ifstream in(dir_ + "/" + which + "/pid");
  pid_t pid = 0;
  in >> pid;
  // A missing or unreadable pid file leaves 0 here, and kill with 0 would signal the test's own
  // process group.
  if (pid <= 0) return;
  ::kill(pid, signal);
  // A stop reaches the server's threads one by one after kill returns; a caller that sends
  // the server a command next must find none of them still answering.
  for (int i = 0; signal == SIGSTOP && i < 2000 && !AllThreadsStopped(pid); ++i) {
    // At most 2000 polls of a millisecond each, so roughly two seconds; after that the method
    // returns even if some thread still runs. Signals other than SIGSTOP are not waited for.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool PrivateStores::Restart(const std::string& which) const {
  return std::system((script_ + " restart " + dir_ + " " + which).c_str()) == 0;
}

// The iterator lives inside the lambda, so it is destroyed before the captured text is taken and
// anything logged by its destruction is included. The read has to fail, or the test is marked as
// failed.
std::string FailedReadLog(pushstats::mongodb::MongodbSim& h, const std::string& db, const std::string& coll) {
  return Logged([&] {
    pushstats::mongodb::MgoIter it = h.GetMgoConn().DB(db).C(coll).Iter();
    pushstats::common::DocMap doc;
    EXPECT_FALSE(it.Next(doc));
    EXPECT_FALSE(it.status().ok());
  });
}

pushstats::mongodb::MongodbSim PushHandle(const StoreEnv& env, std::int64_t size) {
  pushstats::mongodb::MongodbSim h;
  h.MongodbAddr = env.push_addr;
  h.UserName = env.push_user;
  h.Password = env.push_password;
  h.Size = size;
  h.DbName = "push";
  return h;
}

// Unlike the push handle, this one sets no user name or password.
pushstats::mongodb::MongodbSim MainHandle(const StoreEnv& env, std::int64_t size) {
  pushstats::mongodb::MongodbSim h;
  h.MongodbAddr = env.main_addr;
  h.Size = size;
  h.DbName = "kelp";
  return h;
}

TestClient::TestClient(const std::string& addr, const std::string& user,
                       const std::string& password)
    : TestClient(FromUri("mongodb://" + addr + "/", user, password)) {}

TestClient TestClient::FromUri(const std::string& uriText, const std::string& user,
                               const std::string& password) {
  // The driver has to be initialised before the first of its calls, and parsing the URI is already
  // one.
  pushstats::mongodb::EnsureDriverInitialised();
  bson_error_t error{};
  pushstats::mongodb::UniqueUri uri(mongoc_uri_new_with_error(uriText.c_str(), &error));
  if (!uri) throw std::invalid_argument(std::string("test client URI: ") + error.message);
  // Credentials are set through the driver's setters rather than pasted into the URI text, where
  // characters such as @ or : would need percent-encoding.
  if (!user.empty()) {
    mongoc_uri_set_username(uri.get(), user.c_str());
    mongoc_uri_set_password(uri.get(), password.c_str());
  }
  // The client keeps its own copy of the URI, so the local one may be freed on return.
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri.get(), &error);
  if (!client) throw std::invalid_argument(std::string("test client: ") + error.message);
  return TestClient(client);
}

TestClient::~TestClient() {
  if (!client_) return;
  // Its sessions are dropped, not ended: FerretDB knows no "endSessions".
  mongoc_client_reset(client_);
  mongoc_client_destroy(client_);
}

void TestClient::Drop(const std::string& db, const std::string& coll) {
  pushstats::mongodb::UniqueCollection c(mongoc_client_get_collection(client_, db.c_str(), coll.c_str()));
  bson_error_t error;
  // Dropping a collection that does not exist counts as success, so tests can call this before
  // their first insert. The case is told apart by the message text; other errors mark the test as
  // failed without stopping it.
  if (!mongoc_collection_drop(c.get(), &error) &&
      std::string(error.message).find("not found") == std::string::npos &&
      std::string(error.message).find("doesn't exist") == std::string::npos) {
    ADD_FAILURE() << "drop " << db << "." << coll << ": " << error.message;
  }
}

void TestClient::Insert(const std::string& db, const std::string& coll,
                        const std::vector<pushstats::common::DocMap>& docs) {
  if (docs.empty()) return;
  pushstats::mongodb::UniqueCollection c(mongoc_client_get_collection(client_, db.c_str(), coll.c_str()));
  std::vector<pushstats::mongodb::BsonDocument> encoded;
  std::vector<const bson_t*> pointers;
  for (const auto& doc : docs) {
    auto bson = pushstats::mongodb::ToBson(doc);
    // A fatal assertion returns from this method only; the calling test goes on unless it checks
    // for the failure itself.
    ASSERT_TRUE(bson.ok()) << bson.status().ToString();
    encoded.push_back(std::move(*bson));
  }
  // Pointers are collected after the vector has stopped growing, since growth moves its elements.
  for (const auto& e : encoded) pointers.push_back(e.get());
  // FerretDB takes at most a few hundred documents per insert; send them in chunks.
  for (std::size_t i = 0; i < pointers.size(); i += 500) {
    // With 1200 documents the chunks are 500, 500 and 200.
    const std::size_t n = std::min<std::size_t>(500, pointers.size() - i);
    bson_error_t error;
    ASSERT_TRUE(mongoc_collection_insert_many(c.get(), pointers.data() + i, n, nullptr, nullptr, &error))
        << error.message;
  }
}

// Sends the document as given, without the conversion that Insert does. The error text is written
// only on failure, and error must then point to a string.
bool TestClient::InsertRaw(const std::string& db, const std::string& coll, const bson_t& doc,
                           std::string* error) {
  pushstats::mongodb::UniqueCollection c(mongoc_client_get_collection(client_, db.c_str(), coll.c_str()));
  bson_error_t e;
  if (mongoc_collection_insert_one(c.get(), &doc, nullptr, nullptr, &e)) return true;
  *error = e.message;
  return false;
}

std::int64_t TestClient::InsertRawMany(const std::string& db, const std::string& coll,
                                       const std::vector<pushstats::mongodb::BsonDocument>& docs) {
  pushstats::mongodb::UniqueCollection c(mongoc_client_get_collection(client_, db.c_str(), coll.c_str()));
  pushstats::mongodb::BsonDocument opts;
  // Unordered, so that one refused document does not keep those after it in the batch from being
  // tried.
  BSON_APPEND_BOOL(opts.get(), "ordered", false);
  std::int64_t inserted = 0;
  for (std::size_t i = 0; i < docs.size(); i += 500) {
    std::vector<const bson_t*> batch;
    for (std::size_t j = i; j < std::min(docs.size(), i + 500); ++j) batch.push_back(docs[j].get());
    pushstats::mongodb::BsonReply reply;  // the driver initialises it
    bson_error_t error;
    // The result is ignored on purpose: refused documents are expected, and the reply carries the
    // number inserted even when the call fails. If 3 of 1200 are refused, the method returns 1197.
    mongoc_collection_insert_many(c.get(), batch.data(), batch.size(), opts.get(), reply.get(), &error);
    bson_iter_t count;
    if (bson_iter_init_find(&count, reply.get(), "insertedCount")) inserted += bson_iter_as_int64(&count);
  }
  return inserted;
}

void TestClient::CreateIndex(const std::string& db, const std::string& coll, const std::vector<std::string>& fields) {
  pushstats::mongodb::BsonDocument command, key, index, indexes;
  std::string name;
  for (const std::string& field : fields) {
    BSON_APPEND_INT32(key.get(), field.c_str(), 1);
    // Builds the name in the usual server style: fields a and b give a_1_b_1, with both keys
    // ascending.
    name += (name.empty() ? "" : "_") + field + "_1";
  }
  BSON_APPEND_DOCUMENT(index.get(), "key", key.get());
  BSON_APPEND_UTF8(index.get(), "name", name.c_str());
  // BSON arrays are documents keyed by decimal positions, so a list of one index has the single
  // key "0".
  BSON_APPEND_DOCUMENT(indexes.get(), "0", index.get());
  // The server takes a command's name from its first key, so this has to be appended before the
  // index list.
  BSON_APPEND_UTF8(command.get(), "createIndexes", coll.c_str());
  BSON_APPEND_ARRAY(command.get(), "indexes", indexes.get());
  mongoc_database_t* database = mongoc_client_get_database(client_, db.c_str());
  bson_error_t error;
  EXPECT_TRUE(mongoc_database_write_command_with_opts(database, command.get(), nullptr, nullptr, &error))
      << "createIndexes " << db << "." << coll << ": " << error.message;
  mongoc_database_destroy(database);
}

std::vector<pushstats::common::DocMap> TestClient::Find(const std::string& db, const std::string& coll,
                                             const pushstats::common::DocMap& filter) {
  pushstats::mongodb::UniqueCollection c(mongoc_client_get_collection(client_, db.c_str(), coll.c_str()));
  auto f = pushstats::mongodb::ToBson(filter);
  pushstats::mongodb::UniqueCursor cursor(mongoc_collection_find_with_opts(c.get(), f->get(), nullptr, nullptr));
  std::vector<pushstats::common::DocMap> out;
  const bson_t* doc;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    out.emplace_back();
    // The driver owns doc and may reuse it on the next step, so it is decoded at once. A failed
    // decode marks the test as failed but leaves its entry in the result.
    const pushstats::common::Status decoded = pushstats::mongodb::FromBson(*doc, out.back());
    EXPECT_TRUE(decoded.ok()) << decoded.ToString();
  }
  bson_error_t cursor_error;
  // The loop ends the same way after the last document and after an error; only this check tells a
  // short result from a complete one.
  EXPECT_FALSE(mongoc_cursor_error(cursor.get(), &cursor_error)) << cursor_error.message;
  return out;
}

}  // namespace testing_support
