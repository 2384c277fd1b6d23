// Micro-benchmarks of the job's work on in-memory BSON, with no store involved:
//   - the per-record entry point and the buffered tally, with the records as seeded and in
//     create_time order, against a bare walk of the same documents; the tally also fed in
//     the store's batches of 100 with the caches taken over between two batches, as the
//     store's processes do in the job,
//   - the pieces of the tally (reading the fields, packing ids, day keys and lookups),
//   - ways to keep the distinct (day, kind, user) entries, on keys read beforehand,
//   - the join at realistic sizes,
//   - the bytes each distinct (day, kind, user) entry costs in the tables.
// The documents mirror what scripts/seed writes and the push-log find delivers.
// Runs in Asia/Shanghai unless TZ is set.
#include <benchmark/benchmark.h>
#include <bson/bson.h>

#include <algorithm>
#include <chrono>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "pushstats/common/common.h"
#include "pushstats/date/date.h"
#include "stats_job/core/day_table.h"
#include "stats_job/reads/bindings.h"
#include "stats_job/write/join.h"
#include "stats_job/reads/tally.h"
#include "support/oracles.h"
#include "stats_job/core/user_ids.h"

namespace {

constexpr std::size_t kRecords = 1'000'000;
constexpr std::size_t kUsers = 200'000;
// The push-log bounds of the default window.
constexpr stats::CreateTimeBounds kBounds = stats::WindowBounds(stats::kDefaultWindow);

std::string Hex(std::mt19937_64& rng) {
  static const char* digits = "0123456789abcdef";
  std::string s(24, '0');
  const std::uint64_t a = rng(), b = rng();
  for (int i = 0; i < 16; ++i) s[i] = digits[(a >> (4 * i)) & 15];
  for (int i = 0; i < 8; ++i) s[16 + i] = digits[(b >> (4 * i)) & 15];
  return s;
}

// bson_t in a struct: its alignment attribute is not lost in a template argument.
struct Doc {
  bson_t b;
};

// The documents live back to back in one buffer; each bson_t is a static view of its part.
struct Corpus {
  std::vector<std::string> users;
  std::vector<std::uint8_t> bytes;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::vector<Doc> docs;
};

// Records as the filtered, projected find delivers them: create_time in the window (int32
// mostly, some int64 and double), about 30 % Ztn, most without a phone, loosely typed.
const Corpus& Data() {
  static const Corpus corpus = [] {
    Corpus c;
    std::mt19937_64 rng(20250410);
    std::uniform_real_distribution<double> unit(0, 1);
    for (std::size_t i = 0; i < kUsers; ++i) c.users.push_back(Hex(rng));
    for (std::size_t i = 0; i < kRecords; ++i) {
      bson_t doc = BSON_INITIALIZER;
      const auto pick = static_cast<std::size_t>(static_cast<double>(kUsers) * std::pow(unit(rng), 2.5));
      const std::string& uid = c.users[std::min(pick, kUsers - 1)];
      if (unit(rng) < 0.001) {
        BSON_APPEND_INT64(&doc, "userid", static_cast<std::int64_t>(rng() % 100000000));
      } else {
        BSON_APPEND_UTF8(&doc, "userid", uid.c_str());
      }
      const auto t = static_cast<std::int64_t>(kBounds.from +
                                               rng() % (kBounds.to - kBounds.from));
      const double r = unit(rng);
      if (r < 0.92) {
        BSON_APPEND_INT32(&doc, "create_time", static_cast<std::int32_t>(t));
      } else if (r < 0.97) {
        BSON_APPEND_INT64(&doc, "create_time", t);
      } else {
        BSON_APPEND_DOUBLE(&doc, "create_time", static_cast<double>(t) + unit(rng));
      }
      const double k = unit(rng);
      if (k < 0.27) {
        BSON_APPEND_INT32(&doc, "isnewestbid", 1);
      } else if (k < 0.30) {
        BSON_APPEND_UTF8(&doc, "isnewestbid", "1");
      } else if (k < 0.85) {
        BSON_APPEND_INT32(&doc, "isnewestbid", 0);
      } else if (k < 0.95) {
        BSON_APPEND_INT64(&doc, "isnewestbid", 0);
      } else {
        BSON_APPEND_UTF8(&doc, "isnewestbid", "yes");
      }
      const double h = unit(rng);
      if (h < 0.60) {
        // absent
      } else if (h < 0.72) {
        BSON_APPEND_INT32(&doc, "hasphone", 0);
      } else if (h < 0.95) {
        BSON_APPEND_INT32(&doc, "hasphone", 1);
      } else {
        BSON_APPEND_UTF8(&doc, "hasphone", "1");
      }
      c.spans.emplace_back(c.bytes.size(), doc.len);
      const std::uint8_t* data = bson_get_data(&doc);
      c.bytes.insert(c.bytes.end(), data, data + doc.len);
      bson_destroy(&doc);
    }
    c.docs.resize(c.spans.size());
    for (std::size_t i = 0; i < c.spans.size(); ++i) {
      bson_init_static(&c.docs[i].b, c.bytes.data() + c.spans[i].first, c.spans[i].second);
    }
    return c;
  }();
  return corpus;
}

stats::DayTable FreshTable() {
  stats::DayTable table;
  if (!table.Build(stats::kDefaultWindow).ok()) std::abort();
  return table;
}

// The corpus as seeded (arg 0), or copied in create_time order (arg 1), as an append-only
// log holds it; either way the documents lie in memory in the order they are read.
const std::vector<const Doc*>& InOrder(bool byTime) {
  static const std::vector<const Doc*> seeded = [] {
    std::vector<const Doc*> docs;
    for (const Doc& d : Data().docs) docs.push_back(&d);
    return docs;
  }();
  static const Corpus byCreateTime = [] {
    std::vector<std::pair<std::int64_t, std::size_t>> timed;
    const Corpus& c = Data();
    for (std::size_t i = 0; i < c.docs.size(); ++i) {
      stats::PushFields fields;
      stats::ReadPushFields(c.docs[i].b, fields);
      timed.emplace_back(pushstats::date::UnixSeconds(fields.number[stats::PushRecord::kTime]), i);
    }
    std::stable_sort(timed.begin(), timed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    Corpus sorted;
    for (const auto& [t, i] : timed) {
      const auto [at, size] = c.spans[i];
      sorted.spans.emplace_back(sorted.bytes.size(), size);
      sorted.bytes.insert(sorted.bytes.end(), c.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          c.bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
    }
    sorted.docs.resize(sorted.spans.size());
    for (std::size_t i = 0; i < sorted.spans.size(); ++i) {
      bson_init_static(&sorted.docs[i].b, sorted.bytes.data() + sorted.spans[i].first, sorted.spans[i].second);
    }
    return sorted;
  }();
  static const std::vector<const Doc*> sortedDocs = [] {
    std::vector<const Doc*> docs;
    for (const Doc& d : byCreateTime.docs) docs.push_back(&d);
    return docs;
  }();
  return byTime ? sortedDocs : seeded;
}

// The per-record entry point over every document (each record a batch of one), into a
// fresh table each pass; arg: 0 as seeded, 1 in create_time order.
void BM_TallyPushRecord(benchmark::State& state) {
  const auto& docs = InOrder(state.range(0) != 0);
  for (auto _ : state) {
    state.PauseTiming();
    stats::DayTable table = FreshTable();
    const stats::DayIndex days(table);
    state.ResumeTiming();
    std::int64_t skipped = 0;
    for (const Doc* d : docs) skipped += testing_support::TallyPushRecord(d->b, days) != stats::RecordOutcome::kCounted;
    benchmark::DoNotOptimize(skipped);
    state.PauseTiming();
    table = stats::DayTable();  // freeing the tables is not the tally's cost
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * docs.size()));
}
BENCHMARK(BM_TallyPushRecord)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// The job's pass: one PushTally over every document, batches of PushTally::kBatch.
void BM_PushTally(benchmark::State& state) {
  const auto& docs = InOrder(state.range(0) != 0);
  for (auto _ : state) {
    state.PauseTiming();
    stats::DayTable table = FreshTable();
    const stats::DayIndex days(table);
    state.ResumeTiming();
    std::int64_t skipped = 0;
    stats::PushTally tally(days);
    for (const Doc* d : docs) skipped += tally.AddRecord(d->b) != stats::RecordOutcome::kCounted;
    tally.Flush();
    benchmark::DoNotOptimize(skipped);
    state.PauseTiming();
    table = stats::DayTable();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * docs.size()));
}
BENCHMARK(BM_PushTally)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// A record's four fields read straight from its bytes (arg 0) or by libbson's walk (arg 1);
// second arg: 0 over the whole corpus, from memory, or the number of its first documents
// read again and again from the cache, as the job reads a batch the driver just received.
void BM_ReadPushFields(benchmark::State& state) {
  const Corpus& c = Data();
  const auto read = state.range(0) == 0 ? stats::ReadPushFields : stats::ReadPushFieldsByIter;
  const auto window = state.range(1) == 0 ? c.docs.size() : static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (std::size_t from = 0; from < c.docs.size(); from += window) {
      for (std::size_t i = 0; i < window && from + i < c.docs.size(); ++i) {
        stats::PushFields fields;
        sum += read(c.docs[i].b, fields) + fields.number[stats::PushRecord::kTime] +
               static_cast<std::int64_t>(fields.text[stats::PushRecord::kUserid].size());
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.docs.size()));
}
BENCHMARK(BM_ReadPushFields)->ArgsProduct({{0, 1}, {0, 1024}})->Unit(benchmark::kMillisecond);

void BM_PackHexId(benchmark::State& state) {
  const Corpus& c = Data();
  for (auto _ : state) {
    std::size_t packed = 0;
    for (const std::string& id : c.users) packed += stats::PackHexId(id).has_value();
    benchmark::DoNotOptimize(packed);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.users.size()));
}
BENCHMARK(BM_PackHexId);

// The job's pass as the store feeds it: batches of 100 records, and between two batches
// the wait for the next one, during which the store's processes run on the same cores
// and take over the caches. With arg 1 = 1, a walk that writes over kEvictBytes of other
// memory stands in for that wait; the time is the tally's alone (the walks not counted).
// With arg 2 = 1, the timed pass is a second one over the same records: every entry is
// there already, and no table grows (what the probes cost alone).
constexpr std::size_t kStoreBatch = 100;
constexpr std::size_t kEvictBytes = 4 << 20;

void BM_PushTallyStoreBatches(benchmark::State& state) {
  const auto& docs = InOrder(state.range(0) != 0);
  const bool evict = state.range(1) != 0;
  std::vector<std::uint64_t> other(kEvictBytes / sizeof(std::uint64_t), 1);
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    stats::DayTable table = FreshTable();
    const stats::DayIndex days(table);
    Clock::duration spent{};
    std::int64_t skipped = 0;
    for (int pass = 0; pass < 1 + (state.range(2) != 0); ++pass) {
      spent = {};
      stats::PushTally tally(days);
      for (std::size_t at = 0; at < docs.size(); at += kStoreBatch) {
        const auto start = Clock::now();
        for (std::size_t i = at; i < std::min(docs.size(), at + kStoreBatch); ++i) {
          skipped += tally.AddRecord(docs[i]->b) != stats::RecordOutcome::kCounted;
        }
        spent += Clock::now() - start;
        if (evict) {
          for (std::size_t i = 0; i < other.size(); i += 8) other[i] += i;
          benchmark::ClobberMemory();
        }
      }
      const auto start = Clock::now();
      tally.Flush();
      spent += Clock::now() - start;
    }
    benchmark::DoNotOptimize(skipped);
    state.SetIterationTime(std::chrono::duration<double>(spent).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * docs.size()));
}
BENCHMARK(BM_PushTallyStoreBatches)
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// ---------------------------------------------------------------------------------------
// Ways to keep the distinct (day, kind, user) entries, measured on the records' keys read
// beforehand (day and kind as one slot of 92, the packed id, the no-phone mark): what the
// table costs apart from reading the records. Arg 0 as seeded, 1 in create_time order.

struct PushKey {
  std::uint32_t slot;
  bool noPhone;
  stats::PackedId id;
};

const std::vector<PushKey>& Keys(bool byTime) {
  static std::vector<PushKey> keys[2];
  std::vector<PushKey>& out = keys[byTime];
  if (out.empty()) {
    stats::DayTable table = FreshTable();
    const stats::DayIndex days(table);
    std::vector<stats::Result*> records;
    for (const auto& [day, r] : table) records.push_back(r.get());
    for (const Doc* d : InOrder(byTime)) {
      stats::PushFields fields;
      stats::ReadPushFields(d->b, fields);
      const stats::Result* r = days.Find(pushstats::date::UnixSeconds(fields.number[stats::PushRecord::kTime]));
      const auto packed = stats::PackHexId(fields.text[stats::PushRecord::kUserid]);
      if (!r || !packed) continue;
      const auto day = static_cast<std::uint32_t>(std::find(records.begin(), records.end(), r) - records.begin());
      out.push_back({day * 2 + (stats::ClassifyPush(fields.number[stats::PushRecord::kIsnewestbid]) == stats::PushKind::kZtn ? 0u : 1u),
                     fields.number[stats::PushRecord::kHasphone] == 0, *packed});
    }
  }
  return out;
}

constexpr std::size_t kSlots = 2 * stats::kDefaultWindow.Days();
// Keys probed together by the batched ways below.
constexpr std::size_t kProbeBatch = 32;

void Report(benchmark::State& state, std::size_t keys, std::size_t bytes, std::size_t entries) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys));
  state.counters["bytes_per_entry"] = static_cast<double>(bytes) / static_cast<double>(entries);
  state.counters["entries"] = static_cast<double>(entries);
}

// In the job the driver's work comes between two records, and the misses of two records'
// probes never overlap; here the records come back to back, and out-of-order execution
// overlaps them. Arg `fenced` 1 stands in for the driver: a fence after each record (each
// batch, for the batched ways) lets no miss overlap another record's (batch's).
void Fence(bool fenced) {
#if defined(__x86_64__)
  if (fenced) __builtin_ia32_lfence();
#else
  (void)fenced;
#endif
}

// Before: a flat map per day and kind, one probe per record as the record comes.
void BM_EntriesFlatMapPerRecord(benchmark::State& state) {
  const auto& keys = Keys(state.range(0) != 0);
  const bool fenced = state.range(1) != 0;
  std::size_t bytes = 0, entries = 0;
  for (auto _ : state) {
    std::vector<boost::unordered_flat_map<stats::PackedId, bool, stats::PackedIdHash>> maps(kSlots);
    for (const PushKey& k : keys) {
      const auto [it, inserted] = maps[k.slot].try_emplace(k.id, k.noPhone);
      if (!inserted && k.noPhone) it->second = true;
      Fence(fenced);
    }
    state.PauseTiming();
    bytes = entries = 0;
    for (const auto& m : maps) {
      bytes += m.bucket_count() * (sizeof(std::pair<stats::PackedId, bool>) + 1);
      entries += m.size();
    }
    decltype(maps)().swap(maps);
    state.ResumeTiming();
  }
  Report(state, keys.size(), bytes, entries);
}
BENCHMARK(BM_EntriesFlatMapPerRecord)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(3);

// The same flat maps with the records' keys batched: a batch's probes one after the other
// (no prefetch: the flat map does not tell where a key goes).
void BM_EntriesFlatMapBatched(benchmark::State& state) {
  const auto& keys = Keys(state.range(0) != 0);
  const bool fenced = state.range(1) != 0;
  constexpr std::size_t kBatch = kProbeBatch;
  for (auto _ : state) {
    std::vector<boost::unordered_flat_map<stats::PackedId, bool, stats::PackedIdHash>> maps(kSlots);
    for (std::size_t at = 0; at < keys.size(); at += kBatch) {
      for (std::size_t i = at; i < std::min(keys.size(), at + kBatch); ++i) {
        const auto [it, inserted] = maps[keys[i].slot].try_emplace(keys[i].id, keys[i].noPhone);
        if (!inserted && keys[i].noPhone) it->second = true;
      }
      Fence(fenced);
    }
    state.PauseTiming();
    decltype(maps)().swap(maps);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(BM_EntriesFlatMapBatched)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(3);

// After: a cache-line bucket table per day and kind (PushedUsers), with (arg 1 = 1) a
// batch's home lines prefetched before its probes, (arg 1 = 2) each record's line
// prefetched as it comes and its probe made kBatch records later (a ring; in the job it
// beat the batches in time order and lost to them in random order, where a prefetch that
// misses the TLB holds up the record it is issued with), or
// (arg 1 = 0) each probe at once. Fenced, the ring has a fence after every record (the
// batch after every batch): the prefetches in flight are what carries over.
void BM_EntriesBucketTables(benchmark::State& state) {
  const auto& keys = Keys(state.range(0) != 0);
  const bool batched = state.range(1) == 1;
  const bool ring = state.range(1) == 2;
  const bool fenced = state.range(2) != 0;
  std::size_t bytes = 0, entries = 0;
  for (auto _ : state) {
    std::vector<stats::PushedUsers> tables(kSlots);
    struct Waiting {
      stats::PushedUsers* users;
      std::uint64_t hash;
      const PushKey* key;
    };
    std::array<Waiting, kProbeBatch> batch;
    std::size_t size = 0;
    const auto flush = [&] {
      for (std::size_t i = 0; i < size; ++i) batch[i].users->Prefetch(batch[i].hash);
      for (std::size_t i = 0; i < size; ++i) batch[i].users->Add(batch[i].key->id, batch[i].hash, batch[i].key->noPhone);
      size = 0;
      Fence(fenced);
    };
    std::size_t next = 0;
    for (const PushKey& k : keys) {
      if (ring) {
        const Waiting w{&tables[k.slot], stats::MarkedIds::Hash(k.id), &k};
        w.users->Prefetch(w.hash);
        if (size == batch.size()) {
          batch[next].users->Add(batch[next].key->id, batch[next].hash, batch[next].key->noPhone);
        } else {
          ++size;
        }
        batch[next] = w;
        next = next + 1 == batch.size() ? 0 : next + 1;
        Fence(fenced);
        continue;
      }
      batch[size++] = {&tables[k.slot], stats::MarkedIds::Hash(k.id), &k};
      if (!batched || size == batch.size()) flush();
    }
    flush();
    state.PauseTiming();
    bytes = entries = 0;
    for (const auto& t : tables) {
      bytes += t.MemoryBytes();
      entries += t.Size();
    }
    decltype(tables)().swap(tables);
    state.ResumeTiming();
  }
  Report(state, keys.size(), bytes, entries);
}
BENCHMARK(BM_EntriesBucketTables)->ArgsProduct({{0, 1}, {0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(3);

// One table of the distinct users (id to a user number, four to a cache line) and a table
// of user numbers per day and kind (open addressing, four bytes a slot); batched: the
// users' lines prefetched, then the entries' lines, then the entries added.
class UserNumbers {
 public:
  std::uint32_t NumberOf(const stats::PackedId& id, std::uint64_t hash) {
    if (size_ * 5 >= count_ * 4 * 4) Grow();
    for (std::size_t b = hash >> shift_;; b = (b + 1) & (count_ - 1)) {
      Bucket& bucket = buckets_[b];
      for (unsigned i = 0; i < 4; ++i) {
        if (bucket.number[i] == 0) {
          bucket.ids[i] = id;
          return bucket.number[i] = static_cast<std::uint32_t>(++size_);
        }
        if (bucket.ids[i] == id) return bucket.number[i];
      }
    }
  }
  void Prefetch(std::uint64_t hash) const {
    if (count_) __builtin_prefetch(&buckets_[hash >> shift_], 1, 3);
  }
  std::size_t Bytes() const { return count_ * sizeof(Bucket); }

 private:
  struct alignas(64) Bucket {
    std::array<stats::PackedId, 4> ids;
    std::array<std::uint32_t, 4> number;  // 0: free
  };
  void Grow() {
    const std::size_t count = count_ ? 2 * count_ : 64;
    auto old = std::exchange(buckets_, std::make_unique<Bucket[]>(count));
    const std::size_t oldCount = std::exchange(count_, count);
    shift_ = 64 - std::countr_zero(count);
    for (std::size_t b = 0; b < oldCount; ++b) {
      for (unsigned i = 0; i < 4 && old[b].number[i] != 0; ++i) {
        for (std::size_t to = stats::MarkedIds::Hash(old[b].ids[i]) >> shift_;; to = (to + 1) & (count_ - 1)) {
          const auto free = std::find(buckets_[to].number.begin(), buckets_[to].number.end(), 0u);
          if (free == buckets_[to].number.end()) continue;
          buckets_[to].ids[free - buckets_[to].number.begin()] = old[b].ids[i];
          *free = old[b].number[i];
          break;
        }
      }
    }
  }
  std::unique_ptr<Bucket[]> buckets_;
  std::size_t count_ = 0, size_ = 0;
  int shift_ = 64;
};

class NumberSet {
 public:
  static std::uint64_t Hash(std::uint32_t n) { return n * 0x9E3779B97F4A7C15ull; }
  void Prefetch(std::uint64_t hash) const {
    if (count_) __builtin_prefetch(&slots_[hash >> shift_], 1, 3);
  }
  void Add(std::uint32_t n, std::uint64_t hash, bool noPhone) {
    if (size_ * 10 >= count_ * 7) Grow();
    for (std::size_t i = hash >> shift_;; i = (i + 1) & (count_ - 1)) {
      if (slots_[i] == 0) {
        slots_[i] = n << 1 | noPhone;
        ++size_;
        return;
      }
      if (slots_[i] >> 1 == n) {
        slots_[i] |= noPhone;
        return;
      }
    }
  }
  std::size_t Size() const { return size_; }
  std::size_t Bytes() const { return count_ * 4; }

 private:
  void Grow() {
    const std::size_t count = count_ ? 2 * count_ : 64;
    auto old = std::exchange(slots_, std::make_unique<std::uint32_t[]>(count));
    const std::size_t oldCount = std::exchange(count_, count);
    shift_ = 64 - std::countr_zero(count);
    size_ = 0;
    for (std::size_t i = 0; i < oldCount; ++i) {
      if (old[i] != 0) Add(old[i] >> 1, Hash(old[i] >> 1), old[i] & 1);
    }
  }
  std::unique_ptr<std::uint32_t[]> slots_;
  std::size_t count_ = 0, size_ = 0;
  int shift_ = 64;
};

void BM_EntriesUserTable(benchmark::State& state) {
  const auto& keys = Keys(state.range(0) != 0);
  const bool fenced = state.range(1) != 0;
  std::size_t bytes = 0, entries = 0;
  for (auto _ : state) {
    UserNumbers users;
    std::vector<NumberSet> sets(kSlots);
    constexpr std::size_t kBatch = kProbeBatch;
    std::array<std::uint64_t, kBatch> hashes;
    std::array<std::uint32_t, kBatch> numbers;
    for (std::size_t at = 0; at < keys.size(); at += kBatch) {
      const std::size_t n = std::min(kBatch, keys.size() - at);
      for (std::size_t i = 0; i < n; ++i) {
        hashes[i] = stats::MarkedIds::Hash(keys[at + i].id);
        users.Prefetch(hashes[i]);
      }
      for (std::size_t i = 0; i < n; ++i) {
        numbers[i] = users.NumberOf(keys[at + i].id, hashes[i]);
        hashes[i] = NumberSet::Hash(numbers[i]);
        sets[keys[at + i].slot].Prefetch(hashes[i]);
      }
      for (std::size_t i = 0; i < n; ++i) sets[keys[at + i].slot].Add(numbers[i], hashes[i], keys[at + i].noPhone);
      Fence(fenced);
    }
    state.PauseTiming();
    bytes = users.Bytes();
    entries = 0;
    for (const auto& t : sets) {
      bytes += t.Bytes();
      entries += t.Size();
    }
    decltype(sets)().swap(sets);
    state.ResumeTiming();
  }
  Report(state, keys.size(), bytes, entries);
}
BENCHMARK(BM_EntriesUserTable)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(3);

// Keys that sort: slot, id and mark in two words (the mark lowest, outside the identity).
// Runs of 64 Ki keys (1 MiB, within the L2 cache) sorted and deduplicated, then merged
// into the sorted keys so far.
void BM_EntriesSortedRuns(benchmark::State& state) {
  const auto& keys = Keys(state.range(0) != 0);
  struct Word2 {
    std::uint64_t hi, lo;  // hi: slot, last four id bytes, first id byte; lo: seven id bytes, mark
    bool operator<(const Word2& o) const { return hi != o.hi ? hi < o.hi : lo < o.lo; }
    bool Same(const Word2& o) const { return hi == o.hi && (lo >> 1) == (o.lo >> 1); }
  };
  std::size_t entries = 0, bytes = 0;
  for (auto _ : state) {
    std::vector<Word2> all, run, merged;
    run.reserve(1 << 16);
    const auto flush = [&] {
      std::sort(run.begin(), run.end());
      std::size_t w = 0;
      for (const Word2& k : run) {
        if (w > 0 && run[w - 1].Same(k)) {
          run[w - 1].lo |= k.lo & 1;
        } else {
          run[w++] = k;
        }
      }
      run.resize(w);
      merged.clear();
      merged.reserve(all.size() + run.size());
      std::size_t i = 0, j = 0;
      while (i < all.size() || j < run.size()) {
        if (j == run.size() || (i < all.size() && all[i] < run[j] && !all[i].Same(run[j]))) {
          merged.push_back(all[i++]);
        } else if (i == all.size() || !all[i].Same(run[j])) {
          merged.push_back(run[j++]);
        } else {
          merged.push_back({all[i].hi, all[i].lo | (run[j].lo & 1)});
          ++i;
          ++j;
        }
      }
      std::swap(all, merged);
      run.clear();
    };
    for (const PushKey& k : keys) {
      std::uint64_t first;
      std::uint32_t last;
      std::memcpy(&first, k.id.bytes.data(), 8);
      std::memcpy(&last, k.id.bytes.data() + 8, 4);
      run.push_back({std::uint64_t{k.slot} << 40 | std::uint64_t{last} << 8 | first >> 56, first << 8 | k.noPhone});
      if (run.size() == run.capacity()) flush();
    }
    flush();
    entries = all.size();
    bytes = (all.capacity() + merged.capacity() + run.capacity()) * sizeof(Word2);
  }
  Report(state, keys.size(), bytes, entries);
}
BENCHMARK(BM_EntriesSortedRuns)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---------------------------------------------------------------------------------------

// The least any decoder does: every element visited, the four fields read into locals.
void BM_BareIterWalk(benchmark::State& state) {
  const Corpus& c = Data();
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (const Doc& d : c.docs) {
      bson_iter_t it;
      if (!bson_iter_init(&it, &d.b)) continue;
      while (bson_iter_next(&it)) {
        switch (bson_iter_type(&it)) {
          case BSON_TYPE_INT32: sum += bson_iter_int32(&it); break;
          case BSON_TYPE_INT64: sum += bson_iter_int64(&it); break;
          case BSON_TYPE_DOUBLE: sum += static_cast<std::int64_t>(bson_iter_double(&it)); break;
          case BSON_TYPE_UTF8: {
            std::uint32_t n = 0;
            sum += bson_iter_utf8(&it, &n)[0] + n;
            break;
          }
          default: break;
        }
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.docs.size()));
}
BENCHMARK(BM_BareIterWalk)->Unit(benchmark::kMillisecond);

// Create times of the corpus, for the pieces below.
const std::vector<std::int64_t>& Times() {
  static const std::vector<std::int64_t> times = [] {
    std::vector<std::int64_t> t;
    for (const Doc& d : Data().docs) {
      bson_iter_t it;
      if (bson_iter_init_find(&it, &d.b, "create_time")) t.push_back(bson_iter_as_int64(&it));
    }
    return t;
  }();
  return times;
}

// The day key as the job makes it: localtime_r + strftime into a fresh string.
void BM_FormatDateByInt64(benchmark::State& state) {
  const auto& times = Times();
  for (auto _ : state) {
    for (std::int64_t t : times) {
      std::string day = pushstats::date::FormatDateByInt64(t, pushstats::date::kDayLayout);
      benchmark::DoNotOptimize(day);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * times.size()));
}
BENCHMARK(BM_FormatDateByInt64)->Unit(benchmark::kMillisecond);

// The key plus the std::map lookup, as in the tally.
void BM_DayKeyAndMapFind(benchmark::State& state) {
  const auto& times = Times();
  stats::DayTable table = FreshTable();
  for (auto _ : state) {
    std::int64_t found = 0;
    for (std::int64_t t : times) {
      found += table.Find(pushstats::date::FormatDateByInt64(t, pushstats::date::kDayLayout)) != nullptr;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * times.size()));
}
BENCHMARK(BM_DayKeyAndMapFind)->Unit(benchmark::kMillisecond);

// The alternative: local midnights of the window's days computed once, a record's day
// found by binary search over them (same result for every instant in the window).
void BM_CachedMidnightLookup(benchmark::State& state) {
  const auto& times = Times();
  stats::DayTable table = FreshTable();
  std::vector<std::int64_t> starts;
  std::vector<stats::Result*> records;
  for (const auto& [day, r] : table) {
    starts.push_back(day.midnight);
    records.push_back(r.get());
  }
  // The first instant after the last day.
  const std::int64_t end = starts.back() + 86400;
  for (auto _ : state) {
    std::int64_t found = 0;
    for (std::int64_t t : times) {
      const std::int64_t s = pushstats::date::UnixSeconds(t);
      if (s < starts.front() || s >= end) continue;
      const auto i = std::upper_bound(starts.begin(), starts.end(), s) - starts.begin() - 1;
      found += records[i] != nullptr;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * times.size()));
}
BENCHMARK(BM_CachedMidnightLookup)->Unit(benchmark::kMillisecond);

// Id inserts alone: one set per (day, kind) as in the table, ids from the corpus.
void BM_UserIdSetInsert(benchmark::State& state) {
  const Corpus& c = Data();
  std::vector<std::string_view> ids;
  for (const Doc& d : c.docs) {
    bson_iter_t it;
    std::uint32_t n = 0;
    if (bson_iter_init_find(&it, &d.b, "userid") && BSON_ITER_HOLDS_UTF8(&it)) {
      ids.emplace_back(bson_iter_utf8(&it, &n), n);
    }
  }
  const auto& times = Times();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<testing_support::UserIdSet> sets(92);
    state.ResumeTiming();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      sets[static_cast<std::size_t>((times[i] - kBounds.from) / 86400 * 2 + (i & 1)) % 92]
          .Insert(ids[i]);
    }
    state.PauseTiming();
    sets.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ids.size()));
}
BENCHMARK(BM_UserIdSetInsert)->Unit(benchmark::kMillisecond)->Iterations(3);

// Bindings as the user pass leaves them: about half of the users, days over the window.
stats::PhoneBindings Bindings(std::size_t users) {
  const Corpus& c = Data();
  stats::PhoneBindings b;
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i < users && i < c.users.size(); ++i) {
    if (rng() % 2) continue;
    const std::time_t t = static_cast<std::time_t>(kBounds.from - 10 * 86400 +
                                                   static_cast<std::int64_t>(rng() % (66 * 86400)));
    b.Set(c.users[i], stats::DayNumber(pushstats::date::FormatDate(t, pushstats::date::kDayLayout)));
  }
  return b;
}

void BM_Join(benchmark::State& state) {
  const Corpus& c = Data();
  stats::DayTable table = FreshTable();
  const stats::DayIndex days(table);
  for (const Doc& d : c.docs) testing_support::TallyPushRecord(d.b, days);
  const stats::PhoneBindings bindings = Bindings(kUsers);
  std::size_t probes = 0;
  for (const auto& [day, r] : table) {
    for (const stats::KindTally& tally : r->kinds) probes += tally.PushPerson.NoPhoneSize();
  }
  for (auto _ : state) {
    stats::Join(table, bindings);
    benchmark::DoNotOptimize(table.front().result->kinds.front().Phone);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * probes));
  state.counters["probes"] = static_cast<double>(probes);
  state.counters["bindings"] = static_cast<double>(bindings.Size());
}
BENCHMARK(BM_Join)->Unit(benchmark::kMillisecond);

// Bytes per entry of the sets themselves, at several sizes (load factor varies with size).
void BM_MemoryUserIdSet(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 rng(11);
  testing_support::UserIdSet set;
  stats::PhoneBindings bindings;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = Hex(rng);
    set.Insert(id);
    bindings.Set(id, 20250301);
  }
  for (auto _ : state) benchmark::DoNotOptimize(set.Size());
  state.counters["set_bytes_per_id"] = static_cast<double>(set.MemoryBytes()) / static_cast<double>(n);
  state.counters["bindings_bytes_per_id"] =
      static_cast<double>(bindings.MemoryBytes()) / static_cast<double>(n);
}
BENCHMARK(BM_MemoryUserIdSet)->Arg(1000)->Arg(30000)->Arg(100000)->Arg(1000000)->Iterations(1);

// Bytes per distinct (day, kind, user) entry of a whole tally of the corpus: each kind's
// table of pushed users (with the no-phone mark) over the entries it holds.
void BM_MemoryPerEntry(benchmark::State& state) {
  const Corpus& c = Data();
  stats::DayTable table = FreshTable();
  const stats::DayIndex days(table);
  for (const Doc& d : c.docs) testing_support::TallyPushRecord(d.b, days);
  std::size_t entries = 0, bytes = 0, noPhoneEntries = 0;
  for (const auto& [day, r] : table) {
    for (const stats::KindTally& tally : r->kinds) {
      const stats::PushedUsers* users = &tally.PushPerson;
      entries += users->Size();
      bytes += users->MemoryBytes();
      noPhoneEntries += users->NoPhoneSize();
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(entries);
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["bytes_per_entry"] = static_cast<double>(bytes) / static_cast<double>(entries);
  state.counters["nophone_entries"] = static_cast<double>(noPhoneEntries);
  state.counters["sets_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_MemoryPerEntry)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  setenv("TZ", "Asia/Shanghai", 0);
  tzset();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
