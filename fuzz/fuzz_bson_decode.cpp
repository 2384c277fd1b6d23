// Arbitrary bytes as a BSON document: FromBson (into a fresh map and into maps that held
// other documents), element-wise ValueFromIter, the re-encoding of what was decoded, the job's direct reading of a
// record's fields against libbson's walk, the job's two per-record paths (TallyPushRecord,
// AddUserRecord) on the same document, and the day lookup of every integer read in place.
//
// The input's length prefix is overwritten with its real size and its last byte with the
// terminating NUL, so that nearly every input reaches the element walk; the framing
// check itself is a few comparisons inside the driver.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "pushstats/common/common.h"
#include "fuzz_support.h"
#include "pushstats/mongodb/bson.h"
#include "fuzz_days.h"
#include "stats_job/reads/bindings.h"
#include "stats_job/reads/records.h"
#include "stats_job/reads/tally.h"
#include "support/oracles.h"

namespace {

// The day records are emptied after every input so that memory stays flat.
void ResetTable(stats::DayTable& table) {
  for (auto& [day, record] : table) {
    for (const stats::KindTally& tally : record->kinds) {
      if (tally.PushCount != 0) {
        *record = stats::Result();
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::PrepareJobDays(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5 || size > (1u << 20)) return 0;
  // An exactly sized heap copy: a read past the document's end is an ASan report.
  const std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size]);
  std::memcpy(bytes.get(), data, size);
  const auto len = static_cast<std::uint32_t>(size);
  std::memcpy(bytes.get(), &len, 4);  // BSON is little-endian, and so is this machine
  bytes[size - 1] = 0;

  bson_t doc;
  FUZZ_CHECK(bson_init_static(&doc, bytes.get(), size));

  pushstats::common::DocMap decoded;
  const pushstats::common::Status status = pushstats::mongodb::FromBson(doc, decoded);
  const bool ok = status.ok();
  FUZZ_CHECK(ok || !status.message().empty());

  // Element by element: a whole document decodes each of its elements as FromBson did
  // (the last of a repeated key).
  bson_iter_t it;
  FUZZ_CHECK(bson_iter_init(&it, &doc));
  pushstats::common::DocMap walked;
  bool walkedOk = true;
  while (bson_iter_next(&it)) {
    pushstats::common::Value value;
    const pushstats::common::Status valueStatus = pushstats::mongodb::ValueFromIter(it, value);
    const bool valueOk = valueStatus.ok();
    FUZZ_CHECK(valueOk || !valueStatus.message().empty());
    walkedOk = walkedOk && valueOk;
    (void)pushstats::mongodb::TextFromIter(it);
    // The in-place integer read agrees with the loose conversion of the decoded value (a
    // value that cannot be decoded is of a kind that reads as 0).
    const std::int64_t number = pushstats::mongodb::IntAllFromIter(it);
    FUZZ_CHECK(number == (valueOk ? pushstats::common::IntAll(value) : 0));
    fuzz::CheckDayLookup(pushstats::date::UnixSeconds(number));
    walked.insert_or_assign(std::string(bson_iter_key(&it)), std::move(value));
  }
  const bool whole = it.err_off == 0;  // every top-level element walked
  walkedOk = walkedOk && whole;
  FUZZ_CHECK(walkedOk == ok);
  if (ok) FUZZ_CHECK(fuzz::SameDoc(walked, decoded, false));

  // A map that held another document is refilled to the same as a fresh one: one with the
  // same keys (walked), one with other keys and kinds in the way.
  pushstats::common::DocMap other{{"", pushstats::common::Value("text that is longer than any short text")},
                                  {"a", pushstats::common::Value(pushstats::common::List{pushstats::common::Value(1)})},
                                  {"b", pushstats::common::Value(pushstats::common::NewDoc({{"c", pushstats::common::Value(1)}}))}};
  for (pushstats::common::DocMap* reused : {&walked, &other}) {
    FUZZ_CHECK(pushstats::mongodb::FromBson(doc, *reused).ok() == ok);
    if (ok) FUZZ_CHECK(fuzz::SameDoc(*reused, decoded, false));
  }

  // What decoded whole encodes again and decodes to the same map, unless it holds a key or
  // text that is not UTF-8, which the library refuses to send.
  if (ok) {
    const pushstats::common::StatusOr<pushstats::mongodb::BsonDocument> again = pushstats::mongodb::ToBson(decoded);
    if (again.ok()) {
      pushstats::common::DocMap twice;
      FUZZ_CHECK(pushstats::mongodb::FromBson(*again->get(), twice).ok());
      FUZZ_CHECK(fuzz::SameDoc(decoded, twice, false));
    } else if (again.status().message().find("is not UTF-8") == std::string::npos) {
      fuzz::Fail(("re-encoding a decoded document failed: " + again.status().message()).c_str());
    }
  }

  // The job's direct reading of a record's fields agrees with libbson's walk: the same
  // verdict, and the same fields for a whole document.
  stats::PushFields push, pushByIter;
  const bool pushWhole = stats::ReadPushFieldsByIter(doc, pushByIter);
  FUZZ_CHECK(pushWhole == whole);
  FUZZ_CHECK(stats::ReadPushFields(doc, push) == pushWhole);
  if (pushWhole) FUZZ_CHECK(push == pushByIter);
  stats::UserFields user, userByIter;
  FUZZ_CHECK(stats::ReadUserFieldsByIter(doc, userByIter) == whole);
  FUZZ_CHECK(stats::ReadUserFields(doc, user) == whole);
  if (whole) FUZZ_CHECK(user == userByIter);

  // The job's per-record paths: a document is corrupt for them exactly when its
  // top-level walk stops early.
  fuzz::JobDays& days = fuzz::Days();
  const stats::RecordOutcome outcome = testing_support::TallyPushRecord(doc, days.index);
  FUZZ_CHECK((outcome == stats::RecordOutcome::kCorrupt) == !whole);
  ResetTable(days.table);
  stats::PhoneBindings bindings;
  FUZZ_CHECK(stats::AddUserRecord(doc, days.index, bindings) == whole);
  FUZZ_CHECK(bindings.Size() <= 1);
  return 0;
}
