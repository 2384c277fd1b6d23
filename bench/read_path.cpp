// Client CPU of the generic read path that other programs use: MgoIter::Next into a fresh
// DocMap per document, against a bare walk of the same BSON (MgoIter::Next into a borrowed
// view, ForEachField over it, nothing decoded). bench/read_path.py is pymongo's decoding
// of the same documents; bench/run_read_path drives all three.
//
//   read_path seed N          drops bench.read_path and fills it with N documents
//   read_path docmap|walk     reads them all once; prints "MODE DOCS CPU_S WALL_S"
//   read_path micro [FLAGS]   the same two on documents in memory (Google Benchmark): the
//                             decoding alone, without the driver and the wire
//
// The store: BENCH_ADDR (host:port of a store without authentication).
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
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

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A record of a push log and its user as other programs read them: an ObjectId, ids and
// names as text, numbers of the loose kinds, a flag, a date, a short list and a small
// document. About 300 bytes, 13 top-level fields.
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
  BSON_APPEND_INT32(d, "i_appid", 2);
  BSON_APPEND_DOUBLE(d, "score", i * 0.25);
  BSON_APPEND_UTF8(d, "title", "Newest bids for the projects you follow in your region");
  BSON_APPEND_UTF8(d, "s_phone", i % 2 ? "13800138000" : "");
  BSON_APPEND_BOOL(d, "opened", i % 5 == 0);
  BSON_APPEND_DATE_TIME(d, "sent_at", (1739721600LL + i * 37) * 1000);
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

MongodbSim Store() {
  MongodbSim store;
  const char* addr = std::getenv("BENCH_ADDR");
  store.MongodbAddr = addr ? addr : "";
  store.Size = 2;
  store.DbName = kDb;
  store.InitPool();
  return store;
}

int Seed(int n) {
  pushstats::mongodb::EnsureDriverInitialised();
  const char* addr = std::getenv("BENCH_ADDR");
  pushstats::mongodb::UniqueUri uri(mongoc_uri_new((std::string("mongodb://") + (addr ? addr : "") + "/").c_str()));
  if (!uri) return 2;
  mongoc_client_t* client = mongoc_client_new_from_uri(uri.get());
  pushstats::mongodb::UniqueCollection coll(mongoc_client_get_collection(client, kDb, kColl));
  bson_error_t error{};
  mongoc_collection_drop(coll.get(), nullptr);
  int status = 0;
  // FerretDB takes a few hundred documents per insert.
  for (int start = 0; start < n && status == 0; start += 500) {
    std::vector<BsonDocument> docs;
    std::vector<const bson_t*> pointers;
    for (int i = start; i < n && i < start + 500; ++i) docs.push_back(Record(i));
    for (const BsonDocument& d : docs) pointers.push_back(d.get());
    if (!mongoc_collection_insert_many(coll.get(), pointers.data(), pointers.size(), nullptr, nullptr, &error)) {
      std::fprintf(stderr, "read_path: seed: %s\n", error.message);
      status = 1;
    }
  }
  coll.reset();
  mongoc_client_destroy(client);
  return status;
}

int Read(std::string_view mode) {
  MongodbSim store = Store();
  if (!store.C) return 1;
  pushstats::mongodb::MgoSess sess = store.GetMgoConn();
  sess.DB(kDb).C(kColl);

  std::int64_t docs = 0, seen = 0;
  const double cpu0 = CpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  pushstats::mongodb::MgoIter it = sess.Iter();
  if (mode == "docmap") {
    pushstats::common::DocMapPtr doc;
    while (it.Next(doc)) {
      ++docs;
      seen += static_cast<std::int64_t>(doc->size());
    }
  } else {
    pushstats::mongodb::BsonView doc;
    while (it.Next(doc)) {
      ++docs;
      pushstats::mongodb::ForEachField(doc, [&](std::string_view key, const bson_iter_t& field) {
        seen += static_cast<std::int64_t>(key.size()) + bson_iter_type(&field);
      });
    }
  }
  const double cpu = CpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  if (it.Failed()) return 1;
  std::printf("%s %lld %.3f %.3f\n", std::string(mode).c_str(), static_cast<long long>(docs), cpu, wall);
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
  std::string error;
  for (auto _ : state) {
    for (const BsonDocument& d : Batch()) {
      auto doc = pushstats::common::NewDoc();
      if (!pushstats::mongodb::FromBson(*d.get(), *doc, &error)) state.SkipWithError(error.c_str());
      benchmark::DoNotOptimize(doc);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(Batch().size()));
}
BENCHMARK(BM_DecodeIntoFreshDocMap);

void BM_WalkFields(benchmark::State& state) {
  for (auto _ : state) {
    for (const BsonDocument& d : Batch()) {
      std::int64_t seen = 0;
      pushstats::mongodb::ForEachField(*d.get(), [&](std::string_view key, const bson_iter_t& field) {
        seen += static_cast<std::int64_t>(key.size()) + bson_iter_type(&field);
      });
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
  if (mode == "docmap" || mode == "walk") return Read(mode);
  if (mode == "micro") {
    --argc;
    ++argv;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  std::fprintf(stderr, "usage: read_path seed N | docmap | walk | micro [benchmark flags]   (store: BENCH_ADDR)\n");
  return 2;
}
