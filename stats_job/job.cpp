/*
 * Counts, per local day and push kind, the users pushed without a phone who bound one that same
 * day, and sets both counts in the day's statistics document. Main builds the table and loads the
 * settings, then Run keeps a fixed order: the push log fills the day records, the users fill the
 * phone bindings, Join combines the two and WriteBack sends the results. Both passes share one
 * DayIndex over the table, so the table must be complete before Run starts. A failed set-up or
 * read returns before WriteBack, so counts from a partial read are not written.
 */
#include "stats_job/job.h"

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "pushstats/common/log.h"
#include "pushstats/date/date.h"

namespace stats {

using pushstats::common::Log;
using pushstats::common::NewDoc;
using pushstats::common::Value;

namespace {

constexpr std::string_view kHelp = R"(stats_job: counts, for every local day from 2025-02-17 to 2025-04-03 and for both push
kinds (Ztn: newest-bid pushes, Ztt: the rest), the users pushed without a phone who bound
a phone that same day, and writes the two counts ("Ztn_Phone", "Ztt_Phone") into that
day's document of push.temp_tongji_wxtpl_20250410 (found by "ymd"). It reads the push log
push.subrecommend_log and the users of application 2 in kelp.user. Days are local days:
run it with TZ=Asia/Shanghai, the zone the push-log filter bounds are set for.

Usage: stats_job [--dry-run] [--help]
  --dry-run   do the whole run but write nothing; log what would be written
  --help      print this text

Settings (environment):
  PUSH_STORE_ADDR           push store members, host:port pairs joined by commas (required)
  PUSH_STORE_USER           push store user name (SCRAM; authentication database admin)
  PUSH_STORE_PASSWORD       its password, or
  PUSH_STORE_PASSWORD_FILE  a file holding it (one trailing newline is dropped)
  MAIN_STORE_ADDR           main store members, host:port pairs joined by commas (required)

Exit status:
  0  every day was written
  1  the run failed: a store could not be set up or read (nothing written), or some days
     could not be written (the log says how many; a rerun completes them)
  2  usage or settings error
)";

// Runs a function when the scope ends.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  // A destructor is noexcept by default, so a function that throws here would end the process.
  ~ScopeExit() { f_(); }
  // A copy would run the function a second time, which here would hand the same session back
  // twice.
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

// The view points into the document's own buffer and is valid no longer than that buffer.
std::string_view KeyOf(const bson_iter_t& it) {
  return {bson_iter_key(&it), bson_iter_key_len(&it)};
}

// When the local zone is not UTC+8 somewhere in the window, the filter bounds and the
// table's days disagree near both ends.
void WarnUnlessUtc8(const DayTable& table) {
  for (const auto& [key, record] : table) {
    const std::time_t t = LocalMidnight(DateOf(DayNumber(key)));
    std::tm local{};
    localtime_r(&t, &local);
    // tm_gmtoff is in seconds east of UTC, so UTC+8 is 28,800. One differing day is enough for the
    // warning, and the run goes on after it.
    if (local.tm_gmtoff != 8 * 3600) {
      Log("warning: the local time zone is not UTC+8 in the window (TZ=Asia/Shanghai is); the "
          "push-log filter bounds assume UTC+8, so records near either end may fall outside "
          "the days counted");
      return;
    }
  }
}

}  // namespace

// An unset variable and an empty one are treated alike. The checks run in order and the first to
// fail sets error and returns nothing, so one problem is reported at a time; on success error is
// left as it was.
std::optional<Settings> LoadSettings(const std::function<const char*(const char*)>& getenv,
                                     std::string& error) {
  const auto get = [&](const char* name) {
    const char* v = getenv(name);
    return std::string(v ? v : "");
  };
  Settings s;
  s.push_addr = get("PUSH_STORE_ADDR");
  s.main_addr = get("MAIN_STORE_ADDR");
  s.push_user = get("PUSH_STORE_USER");
  const std::string password = get("PUSH_STORE_PASSWORD");
  const std::string password_file = get("PUSH_STORE_PASSWORD_FILE");
  if (s.push_addr.empty()) {
    error = "settings: PUSH_STORE_ADDR is not set (the push store's host:port members)";
    return std::nullopt;
  }
  if (s.main_addr.empty()) {
    error = "settings: MAIN_STORE_ADDR is not set (the main store's host:port members)";
    return std::nullopt;
  }
  if (!password.empty() && !password_file.empty()) {
    error = "settings: PUSH_STORE_PASSWORD and PUSH_STORE_PASSWORD_FILE are both set; set one";
    return std::nullopt;
  }
  if (!password_file.empty()) {
    std::ifstream in(password_file, std::ios::binary);
    if (!in) {
      error = fmt::format("settings: PUSH_STORE_PASSWORD_FILE {} cannot be read: {}",
                          password_file, std::strerror(errno));
      return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    s.push_password = content.str();
    // At most one newline goes: a file of "abc" and two newlines keeps the first of them as part
    // of the password. An empty file gives an empty password, which the next check treats as none.
    if (!s.push_password.empty() && s.push_password.back() == '\n') s.push_password.pop_back();
  } else {
    s.push_password = password;
  }
  // User and password go together: both empty or both given passes, exactly one of them is an
  // error.
  if (s.push_user.empty() != s.push_password.empty()) {
    error = s.push_user.empty()
                ? "settings: a push store password is set but PUSH_STORE_USER is not"
                : "settings: PUSH_STORE_USER is set but neither PUSH_STORE_PASSWORD nor "
                  "PUSH_STORE_PASSWORD_FILE gives a password";
    return std::nullopt;
  }
  return s;
}

Progress::Progress(std::string_view what, std::chrono::steady_clock::duration interval)
    : what_(what), interval_(interval), start_(std::chrono::steady_clock::now()), last_(start_) {}

// Logs at most once per interval, and first after a full interval, since last_ starts equal to
// start_. The rate is the average since the start: 30,000 records after 60 seconds show as 500
// records/s, however fast the latest ones came.
void Progress::MaybeLog(std::int64_t read) {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < interval_) return;
  last_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  Log(fmt::format("{}: {} records read, {:.0f} records/s", what_, read, static_cast<double>(read) / seconds));
}

// Reads the fields in one walk, in whatever order they come. A missing field keeps its initial
// value, so a record without hasphone counts as pushed without a phone, and one without
// isnewestbid, or with any value but 1, counts as Ztt. The table is touched only after the whole
// record has been walked, so a corrupt record leaves no partial tally behind.
RecordOutcome TallyPushRecord(const bson_t& record, const DayIndex& days) {
  std::string_view userid;
  std::int64_t createTime = 0, newest = 0, phone = 0;
  bson_iter_t it;
  if (!bson_iter_init(&it, &record)) return RecordOutcome::kCorrupt;
  while (bson_iter_next(&it)) {
    const std::string_view key = KeyOf(it);
    if (key == "userid") {
      userid = pushstats::mongodb::TextFromIter(it).value_or(std::string_view());
    } else if (key == "create_time") {
      createTime = pushstats::mongodb::IntAllFromIter(it);
    } else if (key == "isnewestbid") {
      newest = pushstats::mongodb::IntAllFromIter(it);
    } else if (key == "hasphone") {
      phone = pushstats::mongodb::IntAllFromIter(it);
    }
  }
  // bson_iter_next stops both at the end and at a malformed element.
  if (it.err_off != 0) return RecordOutcome::kCorrupt;

  Result* r = days.Find(pushstats::date::UnixSeconds(createTime));
  if (!r) return RecordOutcome::kOutsideTable;
  if (newest == 1) {
    ++r->Ztn_PushCount;
    r->Ztn_PushPerson.Add(userid, phone == 0);
  } else {
    ++r->Ztt_PushCount;
    r->Ztt_PushPerson.Add(userid, phone == 0);
  }
  return RecordOutcome::kCounted;
}

namespace {

// The common loop of both passes: every document through add (which tells whether the
// document was whole), stopping at a failure.
template <class Add>
bool ReadAll(pushstats::mongodb::MgoIter& it, std::string_view what, PassStats& stats, Add add) {
  Progress progress(what);
  pushstats::mongodb::BsonView doc;
  while (it.Next(doc)) {
    if (!add(*doc.get())) {
      Log("mgo cur err", "corrupt BSON document");
      return false;
    }
    // The count rises after add accepts the document, so the number in a failure message leaves
    // out the corrupt one.
    progress.Tick(++stats.read);
  }
  // Next returns false at the end and at an error alike. Failed tells them apart, so a read that
  // was cut short does not pass for a complete one.
  return !it.Failed();
}

}  // namespace

bool TallyPushLog(pushstats::mongodb::MgoIter& it, const DayIndex& days, PassStats& stats) {
  return ReadAll(it, kPushLog, stats, [&](const bson_t& doc) {
    const RecordOutcome outcome = TallyPushRecord(doc, days);
    // The comparison adds 1 for a record outside the table and 0 otherwise. Such a record still
    // counts as read and does not stop the pass.
    stats.skipped += outcome == RecordOutcome::kOutsideTable;
    return outcome != RecordOutcome::kCorrupt;
  });
}

// Enters one user's binding day under the user's id. Join matches on both, so the id built here
// has to equal the key the push pass makes from the same user's userid text. False means a
// malformed document and stops the pass.
bool AddUserRecord(const bson_t& record, const DayIndex& days, PhoneBindings& hasPhone) {
  // The id as the push log writes it: an ObjectId's 24 lower-case hex digits (packed
  // straight from its bytes), text as it is, anything else the empty text.
  UserKey id = UserKey::Of(std::string_view());
  std::string_view phone, secondPhone;
  std::int64_t bound = 0;
  bson_iter_t it;
  if (!bson_iter_init(&it, &record)) return false;
  while (bson_iter_next(&it)) {
    const std::string_view key = KeyOf(it);
    if (key == "_id") {
      if (bson_iter_type(&it) == BSON_TYPE_OID) {
        PackedId packed;
        std::memcpy(packed.bytes.data(), bson_iter_oid(&it)->bytes, packed.bytes.size());
        id = UserKey::Of(packed);
      } else {
        id = UserKey::Of(pushstats::mongodb::TextFromIter(it).value_or(std::string_view()));
      }
    } else if (key == "s_phone") {
      phone = pushstats::mongodb::TextFromIter(it).value_or(std::string_view());
    } else if (key == "s_m_phone") {
      secondPhone = pushstats::mongodb::TextFromIter(it).value_or(std::string_view());
    } else if (key == "l_bindphonetime") {
      bound = pushstats::mongodb::IntAllFromIter(it);
    }
  }
  if (it.err_off != 0) return false;
  // A user with neither phone is a whole record, hence true, but is not entered, so no day can
  // count that user. One phone field of the two is enough.
  if (phone.empty() && secondPhone.empty()) return true;
  // The binding day may lie outside the window. DayNumberOf still gives its number, which then
  // equals no day of the table.
  hasPhone.Set(id, days.DayNumberOf(pushstats::date::UnixSeconds(bound)));
  return true;
}

bool ReadPhoneBindings(pushstats::mongodb::MgoIter& it, const DayIndex& days, PhoneBindings& hasPhone,
                       PassStats& stats) {
  return ReadAll(it, kUsers, stats,
                 [&](const bson_t& doc) { return AddUserRecord(doc, days, hasPhone); });
}

// Needs both passes finished, since it reads their results. A user pushed without a phone on
// 2025-03-05 counts for that day when the binding day is 20250305, and not when it is 20250306.
// Each kind is counted on its own, and the results are assigned rather than added, so a second
// call gives the same numbers.
void Join(DayTable& table, const PhoneBindings& hasPhone) {
  for (auto& [key, record] : table) {
    const std::int32_t day = DayNumber(key);
    record->Ztt_Phone = hasPhone.CountBoundOn(record->Ztt_PushPerson, day);
    record->Ztn_Phone = hasPhone.CountBoundOn(record->Ztn_PushPerson, day);
  }
}

// Sends one update per day in ascending key order and returns how many failed. A failure does not
// end the loop, so later days are still tried. A dry run logs each day's counts, leaves the store
// alone and returns 0.
std::int64_t WriteBack(pushstats::mongodb::MongodbSim& store, const DayTable& table, bool dryRun) {
  std::int64_t failed = 0;
  for (const auto& [key, record] : table) {
    if (dryRun) {
      Log(fmt::format("dry run: would set Ztn_Phone={} Ztt_Phone={} where ymd={}",
                      record->Ztn_Phone, record->Ztt_Phone, key));
      continue;
    }
    const Value filter(NewDoc({{"ymd", Value(key)}}));
    // $set replaces these two fields and leaves the rest of the document as it is. The values are
    // totals, not increments, so a rerun over days already written does not double them.
    const Value update(NewDoc({{"$set", Value(NewDoc({{"Ztn_Phone", Value::Int(record->Ztn_Phone)},
                                                       {"Ztt_Phone", Value::Int(record->Ztt_Phone)}}))}}));
    if (!store.Update(kStatistics, filter, update, false, false)) ++failed;
  }
  return failed;
}

// The range is half-open: a record at exactly kCreateTimeFrom is read, one at exactly
// kCreateTimeTo is not. MongoDB returns _id unless it is switched off by name. A field that
// TallyPushRecord comes to read must be added to the selection too, or it would arrive missing and
// silently keep its initial value.
pushstats::mongodb::MgoSess& PushLogQuery(pushstats::mongodb::MgoSess& sess) {
  const Value filter(NewDoc({{"create_time", Value(NewDoc({{"$gte", Value::Int(kCreateTimeFrom)},
                                                           {"$lt", Value::Int(kCreateTimeTo)}}))}}));
  // Only the fields the tally reads travel.
  const Value fields(NewDoc({{"_id", Value::Int(0)},
                             {"userid", Value::Int(1)},
                             {"create_time", Value::Int(1)},
                             {"isnewestbid", Value::Int(1)},
                             {"hasphone", Value::Int(1)}}));
  return sess.DB(std::string(kPushDb)).C(std::string(kPushLog)).Find(filter).Select(fields);
}

// Here _id is selected, because it is the key by which Join finds the user. The other names must
// match those AddUserRecord looks for: without the two phone fields every user would look
// phoneless and all counts would be 0.
pushstats::mongodb::MgoSess& UserQuery(pushstats::mongodb::MgoSess& sess) {
  const Value filter(NewDoc({{"i_appid", Value::Int(kAppId)}}));
  const Value fields(NewDoc({{"_id", Value::Int(1)},
                             {"s_phone", Value::Int(1)},
                             {"s_m_phone", Value::Int(1)},
                             {"l_bindphonetime", Value::Int(1)}}));
  return sess.DB(std::string(kMainDb)).C(std::string(kUsers)).Find(filter).Select(fields);
}

namespace {

// The column widths are the lengths of the header names, 11 for Ztn_NoPhone for instance, so a
// renamed column needs its width changed as well. The Push columns count records while the NoPhone
// columns count users, so a user pushed three times in a day adds 3 to the one and at most 1 to
// the other.
void LogSummary(const DayTable& table, const PassStats& push, const PassStats& users,
                std::size_t withPhone) {
  Log("summary: ymd        Ztn_Push Ztn_NoPhone Ztn_Phone Ztt_Push Ztt_NoPhone Ztt_Phone");
  for (const auto& [key, r] : table) {
    Log(fmt::format("summary: {} {:8} {:11} {:9} {:8} {:11} {:9}", key, r->Ztn_PushCount,
                    r->Ztn_PushPerson.NoPhoneSize(), r->Ztn_Phone, r->Ztt_PushCount,
                    r->Ztt_PushPerson.NoPhoneSize(),
                    r->Ztt_Phone));
  }
  Log(fmt::format("summary: {} push records read, {} users with a phone of {} users read",
                  push.read, withPhone, users.read));
}

}  // namespace

int Run(DayTable& table, const Settings& settings, const RunOptions& options) {
  WarnUnlessUtc8(table);

  pushstats::mongodb::MongodbSim mgo;
  mgo.MongodbAddr = settings.push_addr;
  mgo.UserName = settings.push_user;
  mgo.Password = settings.push_password;
  mgo.Size = kPoolSize;
  mgo.DbName = std::string(kPushDb);
  mgo.InitPool();

  pushstats::mongodb::MongodbSim mgoMain;
  mgoMain.MongodbAddr = settings.main_addr;
  mgoMain.Size = kPoolSize;
  mgoMain.DbName = std::string(kMainDb);
  mgoMain.InitPool();

  // A null C after InitPool is taken as a failed set-up. Both stores are tested before either is
  // read, and when both failed the message names the push store.
  if (!mgo.C || !mgoMain.C) {
    Log(fmt::format("job stopped: the {} store could not be set up; nothing was read or written",
                    !mgo.C ? "push" : "main"));
    return kExitFailed;
  }

  pushstats::mongodb::MgoSess sess = mgo.GetMgoConn();
  // Runs on every return below. It is declared after sess, so it runs while the session still
  // exists, and the iterator, confined to an inner block, is gone by then.
  const ScopeExit releasePush([&] { mgo.DestoryMongoConn(sess); });

  const DayIndex dayIndex(table);
  PassStats push;
  {
    pushstats::mongodb::MgoIter it = PushLogQuery(sess).Iter();
    if (!TallyPushLog(it, dayIndex, push)) {
      Log(fmt::format("job stopped: the push-log read failed after {} records; nothing was written",
                      push.read));
      return kExitFailed;
    }
  }
  Log("subrecommend_log end...");
  // The filter bounds assume UTC+8 while the table holds local days, so a record can pass the
  // filter and still have no day. That is reported but does not fail the run.
  if (push.skipped > 0) {
    Log(fmt::format("{} push records fell on days outside the table and were skipped",
                    push.skipped));
  }

  pushstats::mongodb::MgoSess sessMain = mgoMain.GetMgoConn();
  const ScopeExit releaseMain([&] { mgoMain.DestoryMongoConn(sessMain); });

  PhoneBindings hasPhone;
  PassStats users;
  {
    pushstats::mongodb::MgoIter it = UserQuery(sessMain).Iter();
    if (!ReadPhoneBindings(it, dayIndex, hasPhone, users)) {
      Log(fmt::format("job stopped: the user read failed after {} records; nothing was written",
                      users.read));
      return kExitFailed;
    }
  }
  Log("user end...");

  // No store has been written to up to this point. From WriteBack on, a failure can leave some
  // days set and others not, which the exit status reports.
  Join(table, hasPhone);
  const std::int64_t failed = WriteBack(mgo, table, options.dryRun);
  Log("subrecommend_log end...");

  LogSummary(table, push, users, hasPhone.Size());
  const auto days = static_cast<std::int64_t>(table.size());
  if (options.dryRun) {
    Log(fmt::format("dry run: {} days would be written; nothing was written", days));
    return kExitOk;
  }
  Log(fmt::format("days written: {}, days failed: {}, push records skipped: {}", days - failed,
                  failed, push.skipped));
  if (failed > 0) {
    Log(fmt::format("job failed: {} days were not written; a rerun sets them", failed));
    return kExitFailed;
  }
  return kExitOk;
}

// Arguments are taken from left to right, before the table is built or a setting read: --help
// after --dry-run still prints the help and returns kExitOk, while an unknown argument ahead of it
// returns kExitUsage.
int Main(int argc, char** argv, DayTable& table) {
  RunOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kHelp;
      return kExitOk;
    }
    if (arg == "--dry-run") {
      options.dryRun = true;
      continue;
    }
    std::cerr << "stats_job: unknown argument " << arg << "\n\n" << kHelp;
    return kExitUsage;
  }

  // The table is filled and logged before the settings are checked, so a run refused for its
  // settings has already logged its days.
  BuildWindow(table, kWindowFirst, kWindowLast);
  Log(TableLine(table));

  std::string error;
  const std::optional<Settings> settings =
      LoadSettings([](const char* name) { return std::getenv(name); }, error);
  if (!settings) {
    Log(error);
    return kExitUsage;
  }
  return Run(table, *settings, options);
}

}  // namespace stats
