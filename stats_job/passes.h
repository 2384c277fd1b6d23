// The two reads of the run — the push-log tally and the users' phone bindings — and the
// join of the two. Records are read as borrowed BSON, field by field, without decoding.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "pushstats/mongodb/bson.h"
#include "pushstats/mongodb/session.h"
#include "stats_job/day_table.h"
#include "stats_job/ledger.h"
#include "stats_job/progress.h"
#include "stats_job/push_kind.h"
#include "stats_job/status.h"
#include "stats_job/user_ids.h"

namespace stats {

// Database and collection names of the run. The statistics collection is the run's own
// (--stats-collection); this is the one it writes when it names none.
inline constexpr std::string_view kPushDb = "push";
inline constexpr std::string_view kPushLog = "subrecommend_log";
inline constexpr std::string_view kDefaultStatistics = "temp_tongji_wxtpl_20250410";
inline constexpr std::string_view kMainDb = "kelp";
inline constexpr std::string_view kUsers = "user";
inline constexpr std::int64_t kAppId = 2;

// Counts of a pass, for the summary.
struct PassStats {
  std::int64_t read = 0;
  // Push records whose create_time, as the tally reads it, is no time of the window: the
  // store's filter matched them by something else (an element of a list, say). The
  // ledger's count of that reason, once the pass has ended.
  std::int64_t skipped = 0;
  // Every record read, counted or held under a reason.
  Ledger ledger;
};

enum class RecordOutcome { kCounted, kOutsideTable, kCorrupt };

// The fields of a push-log record as the tally reads them: userid only when it is text
// (else the empty text), the others as loose integers (0 when absent); and the BSON type
// each was found as (0: absent), for the ledger.
struct PushFields {
  std::string_view userid;  // borrowed from the record
  std::int64_t createTime = 0;
  std::int64_t isnewestbid = 0;
  std::int64_t hasphone = 0;
  std::uint8_t useridType = 0, createTimeType = 0, isnewestbidType = 0, hasphoneType = 0;

  // What the ledger needs to know of a record whose create_time is (inWindow) or is not a
  // time of the window: the four kinds, whether userid is empty, and that; never 0.
  std::uint64_t Signature(bool inWindow) const {
    std::uint32_t kinds = 0;  // the four kinds, side by side, in one load
    std::memcpy(&kinds, &useridType, sizeof kinds);
    return std::uint64_t{kinds} | std::uint64_t{userid.empty()} << 32 | std::uint64_t{inWindow} << 33 |
           std::uint64_t{1} << 63;
  }
};
static_assert(offsetof(PushFields, createTimeType) == offsetof(PushFields, useridType) + 1 &&
                  offsetof(PushFields, isnewestbidType) == offsetof(PushFields, useridType) + 2 &&
                  offsetof(PushFields, hasphoneType) == offsetof(PushFields, useridType) + 3,
              "a signature reads the four kinds of a push record at once");

// The fields of a user record: _id as the push log writes it (an ObjectId packed straight
// from its bytes, text as it is, anything else the empty text), both phones when they are
// text, the binding time as a loose integer; the types found (0: absent), and whether
// the binding time is readable (a number, or text of digits).
struct UserFields {
  UserKey id = UserKey::Of(std::string_view());
  std::string_view phone, secondPhone;  // borrowed from the record
  std::int64_t bound = 0;
  std::uint8_t idType = 0, phoneType = 0, secondPhoneType = 0, boundType = 0;
  bool boundReadable = false;
};

// The reason a record is held under in its pass's ledger, and the type of the field it is
// about; nothing for a record counted with nothing to name.
struct Held {
  Reason reason;
  std::uint8_t bsonType;
};
// The reasons a push record whose create_time is (inWindow) or is not a time of the window
// could be held under, one bit each, bit n for the reason numbered n: the lowest holds it.
// 0 for a record counted with nothing to name. Asked of every record, so without a branch.
inline std::uint32_t PushReasons(const PushFields& f, bool inWindow) {
  static_assert(static_cast<int>(Reason::kCreateTimeOutsideWindow) == 0 &&
                    static_cast<int>(Reason::kUseridNotText) == 1 && static_cast<int>(Reason::kUseridEmpty) == 2 &&
                    static_cast<int>(Reason::kCreateTimeOddKind) == 3 &&
                    static_cast<int>(Reason::kIsnewestbidOddKind) == 4 &&
                    static_cast<int>(Reason::kHasphoneOddKind) == 5,
                "a push record's reasons are its bits, in the order it is judged");
  return static_cast<std::uint32_t>(!inWindow) | static_cast<std::uint32_t>(f.useridType != BSON_TYPE_UTF8) << 1 |
         static_cast<std::uint32_t>(f.userid.empty()) << 2 |
         static_cast<std::uint32_t>(!IsNumberKind(f.createTimeType)) << 3 |
         static_cast<std::uint32_t>(!IsNumberKind(f.isnewestbidType)) << 4 |
         static_cast<std::uint32_t>(!IsNumberKind(f.hasphoneType)) << 5;
}
// The reason that holds a record of those reasons (not 0), and the kind of its field.
Held FirstReason(std::uint32_t reasons, const PushFields& fields);
// Whether a record of those reasons is counted under a userid that is non-empty text.
constexpr bool UnderTextUserid(std::uint32_t reasons) { return (reasons & 0b110u) == 0; }

// Push records counted by signature (PushFields::Signature): a record costs one probe into
// a table of the few signatures a push log has, and the reasons are worked out once per
// signature when the ledger is asked for.
class PushSignatures {
 public:
  PushSignatures() : slots_(kFirstSlots) {}
  // A record; example() gives the example of a signature seen for the first time.
  template <class MakeExample>
  void Add(std::uint64_t signature, MakeExample example) {
    for (std::size_t i = Home(signature);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.signature == signature) {
        ++slot.records;
        return;
      }
      if (slot.signature == 0) return AddNew(i, signature, example());
    }
  }
  // The records as a ledger holds them.
  Ledger ToLedger() const;

 private:
  static constexpr std::size_t kFirstSlots = 64;
  struct Slot {
    std::uint64_t signature = 0;
    std::int64_t records = 0;
    Example example;
  };
  std::size_t Home(std::uint64_t signature) const {
    return static_cast<std::size_t>((signature * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
  }
  void AddNew(std::size_t i, std::uint64_t signature, Example example);

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};
// A user record, its binding on a day of the window (boundInWindow) or not.
std::optional<Held> UserReason(const UserFields& fields, bool boundInWindow);

// A condition that a field holds a value of the same kind as, and equal to, the value at
// an iterator's position; the field absent for null.
pushstats::common::Value SameValueCondition(const bson_iter_t* value);
// An example of a push record held under a reason: a filter that finds a record with the
// same userid, create_time, isnewestbid and hasphone (absent ones absent).
Example PushRecordExample(const bson_t& record);
// Looks up the _id of every example of the ledger that does not know one yet, in the push
// log of store (one find of one document each). One that cannot be found says so. Stops
// at a stop signal.
void LookUpExamples(pushstats::mongodb::MongodbSim& store, Ledger& ledger);

// Read in place, the usual element types straight from the bytes and anything else
// through libbson's walk. False when the record is corrupt (out then holds the fields
// seen before the fault). The ...ByIter forms use libbson's walk alone: the reference
// the direct reading is checked against.
bool ReadPushFields(const bson_t& record, PushFields& out);
bool ReadPushFieldsByIter(const bson_t& record, PushFields& out);
bool ReadUserFields(const bson_t& record, UserFields& out);
bool ReadUserFieldsByIter(const bson_t& record, UserFields& out);

// Adds pushes to the tallies of their days. A push whose user is an ObjectId waits in a
// buffer of up to kBuffered pushes; when the buffer is full (and at Flush), its pushes are
// sorted by the table they go to and each table takes its pushes in one run, every user's
// home line asked for (prefetched) a few users ahead. Record by record, every push would
// miss the cache, and mostly the TLB as well: between two records the driver's work and
// the store's processes (which run on the same cores while the next batch is awaited)
// push the tables out, and in a push log stored in no particular order each push goes to
// another of the tables' thousands of pages. A table's run touches only its own pages. A user id
// that is not an ObjectId is rare and added at once (its text is borrowed from the
// record).
//
// The day tables are complete only after Flush (the destructor flushes too). A tally
// writes only to the records of the days its pushes fall on, and holds nothing else that
// another tally touches (the day index is only read): tallies on several threads run
// without a lock as long as no two of them add to the same day. A read split by days
// over N threads gives each thread a tally of its own; the day table is then the merged
// result, with nothing to merge.
class PushTally {
 public:
  // 512 KiB of waiting pushes: some 350 per table when a push log in no particular order
  // spreads them over the 92 tables of the default window.
  static constexpr std::size_t kBuffered = std::size_t{1} << 15;

  explicit PushTally(const DayIndex& days);
  ~PushTally() { Flush(); }
  PushTally(const PushTally&) = delete;
  PushTally& operator=(const PushTally&) = delete;

  // One push-log record: its fields read in place, its day found by its create_time.
  RecordOutcome AddRecord(const bson_t& record);

  // `pushes` pushes of one kind to one user on a day; noPhone when (one of) them found the
  // user without a phone. The path of every push, a record being one push.
  void Add(Result& day, PushKind kind, const UserKey& user, bool noPhone, std::int64_t pushes = 1);
  // The same with the job's rules applied to the fields (the kind from isnewestbid, no
  // phone when hasphone is 0); createTime is not looked at.
  void Add(Result& day, const PushFields& fields, std::int64_t pushes = 1) {
    Add(day, ClassifyPush(fields.isnewestbid), UserKey::Of(fields.userid), fields.hasphone == 0, pushes);
  }

  // Adds the pushes still waiting.
  void Flush();

  // The records AddRecord has seen, counted or held under a reason.
  Ledger ledger() const { return signatures_.ToLedger(); }

 private:
  // A waiting push: 16 bytes.
  struct Waiting {
    PackedId id;
    std::uint16_t slot;  // day position * kPushKindCount + kind
    bool noPhone;
  };
  // More slots than a waiting push can name: a table of more than 32,767 days.
  static constexpr std::size_t kSlotLimit = std::size_t{1} << 16;

  // Pushes to the day at a position of the index: a packed user waits, any other is
  // added at once.
  void AddAt(std::size_t position, PushKind kind, const UserKey& user, bool noPhone, std::int64_t pushes);
  static void AddAtOnce(KindTally& tally, const UserKey& user, bool noPhone, std::int64_t pushes);
  // One push of a packed user to the slot (< waitingIn_.size()) into the buffer.
  void Wait(std::size_t slot, const PackedId& id, bool noPhone) {
    ++waitingIn_[slot];
    waiting_.push_back({id, static_cast<std::uint16_t>(slot), noPhone});
    if (waiting_.size() == kBuffered) Flush();
  }
  // Adds the run of one slot's waiting pushes (in order_ from begin), users asked for
  // kPrefetchAhead ahead of the one being added.
  void AddRun(PushedUsers& users, std::size_t begin, std::size_t count);

  const DayIndex& days_;
  // Per slot: the pushes waiting, and what their counts add beyond one push each (a
  // grouped count). Dense and small, for what every record touches is out of the caches
  // by the next batch from the store.
  std::vector<std::uint32_t> waitingIn_;
  std::vector<std::int64_t> morePushes_;
  std::vector<Waiting> waiting_;
  std::vector<std::uint32_t> order_;  // waiting_ positions, slot by slot
  // Of each kind, the table that was started last. A push log stored in time order fills
  // one day after the other, and a day's table is then made as large as the day before's,
  // without growing through every size up to it.
  std::array<const PushedUsers*, kPushKindCount> lastStarted_{};
  // Per day position: the records counted under a text userid, added to the day's
  // TextUserPushes at Flush.
  std::vector<std::int64_t> textUserPushes_;
  PushSignatures signatures_;
};

// The day numbers of binding times, each as DayIndex::DayNumberOf gives it, without
// formatting every time: a UTC day's local offset is looked up once (at its first and its
// last second) and kept, and a time's local date is then its UTC time plus that offset.
// A UTC day whose two ends differ (a clock change), a year outside 1000..9999 and a time
// the C library cannot convert are formatted as before. One per thread: it is a cache.
class BindingDays {
 public:
  explicit BindingDays(const DayIndex& days) : days_(days) {}
  std::int32_t DayNumberOf(std::int64_t unixSeconds);
  const DayIndex& index() const { return days_; }

 private:
  const DayIndex& days_;
  boost::unordered_flat_map<std::int64_t, long> offsets_;  // UTC day number to its offset
};

// One push-log record into its day's tally, at once.
RecordOutcome TallyPushRecord(const bson_t& record, const DayIndex& days);

// One user record into the bindings (only users with a phone), and into the ledger when
// one is given. False for a corrupt record.
bool AddUserRecord(const bson_t& record, BindingDays& days, PhoneBindings& hasPhone, Ledger* ledger = nullptr);
bool AddUserRecord(const bson_t& record, const DayIndex& days, PhoneBindings& hasPhone, Ledger* ledger = nullptr);

// The passes. An error when the read failed, met a corrupt record or was stopped by a
// signal (StopSignal() tells); store failures are logged by the store layer, a corrupt
// record as "mgo cur err".
Status TallyPushLog(pushstats::mongodb::MgoIter& it, const DayIndex& days, Progress& progress,
                    PassStats& stats);
Status ReadPhoneBindings(pushstats::mongodb::MgoIter& it, const DayIndex& days, Progress& progress,
                         PhoneBindings& hasPhone, PassStats& stats);

// Every kind's phone count of every day: its no-phone users whose binding day is that day.
void Join(DayTable& table, const PhoneBindings& hasPhone);

// The finds of the run, on a session of the right store: the push log within the bounds,
pushstats::mongodb::MgoSess& PushLogQuery(pushstats::mongodb::MgoSess& sess, CreateTimeBounds bounds);
pushstats::mongodb::MgoSess& UserQuery(pushstats::mongodb::MgoSess& sess);
// and the "ymd" of the statistics documents of the table's days in the push database's
// collection.
pushstats::mongodb::MgoSess& StatisticsQuery(pushstats::mongodb::MgoSess& sess, const DayTable& table,
                                             std::string_view collection);

}  // namespace stats
