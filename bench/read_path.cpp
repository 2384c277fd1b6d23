// Client CPU of the generic read path that other programs use, beside the bare driver:
//
//   docmap   MgoIter::Next(DocMapPtr&), the read the library's guide shows first
//   kept     MgoIter::Next(DocMap&), one map the caller keeps, refilled per document
//   walk     MgoIter::Next(BsonView&) and ForEachField over it, nothing decoded
//   bare     libmongoc alone: a pooled client, a find with batches of 100, bson_iter over
//            each document's fields (what walk does, without the library)
//
// bench/read_path.py is pymongo's decoding of the same documents; bench/run_read_path
// drives them all.
//
//   read_path seed N          fills bench.read_path with N documents and leaves
//                             bench.read_path_empty empty
//   read_path MODE [--empty]  reads bench.read_path (or the empty one) once; prints
//                             "MODE DOCS THREAD_CPU_S USER_S SYS_S WALL_S" of the read alone
//   read_path micro [FLAGS]   the decoding alone on documents in memory (Google Benchmark):
//                             into a fresh map, into a kept map, a bare walk
//
// The store: BENCH_ADDR (host:port of a store without authentication).
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pushstats/mongodb/bson.h"
#include "pushstats/mongodb/client.h"
#include "pushstats/mongodb/session.h"

namespace {

using pushstats::mongodb::BsonDocument;
using pushstats::mongodb::MongodbSim;

constexpr const char* kDb = "bench";
constexpr const char* kColl = "read_path";
constexpr const char* kEmptyColl = "read_path_empty";

// The reading thread's CPU time, exact, and the process's user and system time, which the
// kernel splits by sampling at its tick: a read of a few tenths of a second moves by 10 %
// and more between them.
struct Cpu {
  double thread, user, sys;
};

Cpu CpuNow() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& v) { return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) / 1e6; };
  return {static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9, seconds(usage.ru_utime),
          seconds(usage.ru_stime)};
}

// A record of ten fields as other programs store them: an ObjectId, ids and names as
// text (one beyond the short-text size), numbers of the loose kinds, a short list and a
// small document. About 250 bytes.
BsonDocument Record(int i) {
  BsonDocument doc;
  bson_t* d = doc.get();
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  BSON_APPEND_OID(d, "_id", &oid);
  char userid[25];
  std::snprintf(userid, sizeof userid, "%024x", i * 7919);
  BSON_APPEND_UTF8(d, "userid", userid);
  BSON_APPEND_INT64(d, "create_time", 1739721600 + i * 37);
  BSON_APPEND_INT32(d, "isnewestbid", i % 3 == 0);
  BSON_APPEND_UTF8(d, "hasphone", i % 2 ? "1" : "0");
  BSON_APPEND_DOUBLE(d, "score", i * 0.25);
  BSON_APPEND_UTF8(d, "title", "Newest bids for the projects you follow in your region");
  BSON_APPEND_UTF8(d, "s_phone", i % 2 ? "13800138000" : "");
  bson_t child;
  bson_append_array_begin(d, "tags", -1, &child);
  BSON_APPEND_UTF8(&child, "0", "bid");
  BSON_APPEND_UTF8(&child, "1", "newest");
  BSON_APPEND_INT32(&child, "2", i % 100);
  bson_append_array_end(d, &child);
  bson_append_document_begin(d, "source", -1, &child);
  BSON_APPEND_UTF8(&child, "channel", "wx");
  BSON_APPEND_INT32(&child, "template", 4);
  bson_append_document_end(d, &child);
  return doc;
}

std::string Addr() {
  const char* addr = std::getenv("BENCH_ADDR");
  return addr ? addr : "";
}

int Seed(int n) {
  pushstats::mongodb::EnsureDriverInitialised();
  pushstats::mongodb::UniqueUri uri(mongoc_uri_new(("mongodb://" + Addr() + "/").c_str()));
  if (!uri) return 2;
  mongoc_client_t* client = mongoc_client_new_from_uri(uri.get());
  int status = 0;
  for (const char* name : {kColl, kEmptyColl}) {
    pushstats::mongodb::UniqueCollection coll(mongoc_client_get_collection(client, kDb, name));
    mongoc_collection_drop(coll.get(), nullptr);
    bson_error_t error{};
    const BsonDocument none;
    if (!mongoc_database_create_collection(mongoc_client_get_database(client, kDb), name, none.get(), &error)) {
      std::fprintf(stderr, "read_path: seed: %s\n", error.message);
    }
  }
  pushstats::mongodb::UniqueCollection coll(mongoc_client_get_collection(client, kDb, kColl));
  // FerretDB takes a few hundred documents per insert.
  for (int start = 0; start < n && status == 0; start += 500) {
    std::vector<BsonDocument> docs;
    std::vector<const bson_t*> pointers;
    for (int i = start; i < n && i < start + 500; ++i) docs.push_back(Record(i));
    for (const BsonDocument& d : docs) pointers.push_back(d.get());
    bson_error_t error{};
    if (!mongoc_collection_insert_many(coll.get(), pointers.data(), pointers.size(), nullptr, nullptr, &error)) {
      std::fprintf(stderr, "read_path: seed: %s\n", error.message);
      status = 1;
    }
  }
  coll.reset();
  mongoc_client_destroy(client);
  return status;
}

std::int64_t Touch(std::string_view key, const bson_iter_t& field) {
  return static_cast<std::int64_t>(key.size()) + bson_iter_type(&field);
}

// The bare driver: what the library's iterator does around the walk, without it.
bool BareRead(const char* coll, std::int64_t& docs, std::int64_t& seen) {
  pushstats::mongodb::UniqueUri uri(mongoc_uri_new(("mongodb://" + Addr() + "/").c_str()));
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri.get());
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  mongoc_client_t* client = mongoc_client_pool_pop(pool);
  mongoc_collection_t* collection = mongoc_client_get_collection(client, kDb, coll);
  const BsonDocument filter;
  BsonDocument options;
  BSON_APPEND_INT32(options.get(), "batchSize", 100);
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(collection, filter.get(), options.get(), nullptr);
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) {
    ++docs;
    bson_iter_t it;
    if (bson_iter_init(&it, doc)) {
      while (bson_iter_next(&it)) seen += Touch(std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)), it);
    }
  }
  bson_error_t error{};
  const bool failed = mongoc_cursor_error(cursor, &error);
  mongoc_cursor_destroy(cursor);
  mongoc_collection_destroy(collection);
  mongoc_client_pool_push(pool, client);
  mongoc_client_pool_destroy(pool);
  return !failed;
}

int Read(std::string_view mode, bool empty) {
  const char* coll = empty ? kEmptyColl : kColl;
  MongodbSim store;
  store.MongodbAddr = Addr();
  store.Size = 2;
  store.DbName = kDb;
  store.InitPool();
  if (!store.C) return 1;
  pushstats::mongodb::MgoSess sess = store.GetMgoConn();
  sess.DB(kDb).C(coll);

  std::int64_t docs = 0, seen = 0;
  bool ok = true;
  const Cpu cpu0 = CpuNow();
  const auto wall0 = std::chrono::steady_clock::now();
  if (mode == "bare") {
    ok = BareRead(coll, docs, seen);
  } else {
    pushstats::mongodb::MgoIter it = sess.Iter();
    if (mode == "docmap") {
      pushstats::common::DocMapPtr doc;
      while (it.Next(doc)) {
        ++docs;
        seen += static_cast<std::int64_t>(doc->size());
      }
    } else if (mode == "kept") {
      pushstats::common::DocMap doc;
      while (it.Next(doc)) {
        ++docs;
        seen += static_cast<std::int64_t>(doc.size());
      }
    } else {
      pushstats::mongodb::BsonView doc;
      while (it.Next(doc)) {
        ++docs;
        pushstats::mongodb::ForEachField(doc, [&](std::string_view key, const bson_iter_t& field) { seen += Touch(key, field); });
      }
    }
    ok = it.status().ok();
  }
  const Cpu cpu1 = CpuNow();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  if (!ok) return 1;
  std::printf("%s %lld %.6f %.4f %.4f %.3f\n", std::string(mode).c_str(), static_cast<long long>(docs),
              cpu1.thread - cpu0.thread, cpu1.user - cpu0.user, cpu1.sys - cpu0.sys, wall);
  std::fprintf(stderr, "read_path: %s: %lld fields seen\n", std::string(mode).c_str(), static_cast<long long>(seen));
  return 0;
}

// The documents of one batch, in memory.
const std::vector<BsonDocument>& Batch() {
  static const std::vector<BsonDocument> batch = [] {
    std::vector<BsonDocument> docs;
    for (int i = 0; i < 100; ++i) docs.push_back(Record(i));
    return docs;
  }();
  return batch;
}

void BM_DecodeIntoFreshDocMap(benchmark::State& state) {
  for (auto _ : state) {
    for (const BsonDocument& d : Batch()) {
      auto doc = pushstats::common::NewDoc();
      if (!pushstats::mongodb::FromBson(*d.get(), *doc).ok()) state.SkipWithError("decoding failed");
      benchmark::DoNotOptimize(doc);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(Batch().size()));
}
BENCHMARK(BM_DecodeIntoFreshDocMap);

void BM_DecodeIntoKeptDocMap(benchmark::State& state) {
  pushstats::common::DocMap doc;
  for (auto _ : state) {
    for (const BsonDocument& d : Batch()) {
      if (!pushstats::mongodb::FromBson(*d.get(), doc).ok()) state.SkipWithError("decoding failed");
      benchmark::DoNotOptimize(doc);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(Batch().size()));
}
BENCHMARK(BM_DecodeIntoKeptDocMap);

void BM_WalkFields(benchmark::State& state) {
  for (auto _ : state) {
    for (const BsonDocument& d : Batch()) {
      std::int64_t seen = 0;
      pushstats::mongodb::ForEachField(*d.get(), [&](std::string_view key, const bson_iter_t& field) { seen += Touch(key, field); });
      benchmark::DoNotOptimize(seen);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(Batch().size()));
}
BENCHMARK(BM_WalkFields);

}  // namespace

int main(int argc, char** argv) {
  pushstats::mongodb::InstallDriverLog();
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "seed" && argc > 2) return Seed(std::atoi(argv[2]));
  if (mode == "docmap" || mode == "kept" || mode == "walk" || mode == "bare") {
    return Read(mode, argc > 2 && std::string_view(argv[2]) == "--empty");
  }
  if (mode == "micro") {
    --argc;
    ++argv;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  std::fprintf(stderr, "usage: read_path seed N | docmap|kept|walk|bare [--empty] | micro [benchmark flags]   (store: BENCH_ADDR)\n");
  return 2;
}
