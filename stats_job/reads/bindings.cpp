#include "stats_job/reads/bindings.h"

#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "pushstats/common/log.h"
#include "pushstats/date/date.h"
#include "stats_job/core/collections.h"
#include "stats_job/core/plural.h"
#include "stats_job/core/stop_flag.h"
#include "stats_job/reads/queries.h"
#include "stats_job/reads/read_loop.h"

namespace stats {

namespace mongodb = pushstats::mongodb;
using pushstats::common::List;
using pushstats::common::Log;
using pushstats::common::NewDoc;
using pushstats::common::Value;

namespace {

using F = UserRecord;

// A phone by the rules: s_phone, else s_m_phone, when it is text and not empty.
bool HasPhone(const UserFields& f) { return !f.text[F::kPhone].empty() || !f.text[F::kSecondPhone].empty(); }

// The reason of a field's value of an unexpected kind.
Held OddKind(const UserFields& f, std::size_t field) { return {F::kFields[field].oddKind, f.type[field]}; }

}  // namespace

std::optional<Held> UserReason(const UserFields& f, bool boundInWindow) {
  if (!HasPhone(f)) {
    // A phone of another kind than text is no phone by the rules: named as such.
    for (const std::size_t phone : {F::kPhone, F::kSecondPhone}) {
      if (f.type[phone] != 0 && !ReadsAsExpected(F::kFields[phone].read, f.type[phone])) return OddKind(f, phone);
    }
    return Held{Reason::kNoPhone, 0};
  }
  if (f.type[F::kBound] == 0) return Held{Reason::kBindTimeAbsent, 0};
  if (!f.ReadsAsNumber(F::kBound)) return OddKind(f, F::kBound);
  if (!boundInWindow) return Held{Reason::kBindTimeOutsideWindow, f.type[F::kBound]};
  if (!ReadsAsExpected(F::kFields[F::kId].read, f.type[F::kId])) return OddKind(f, F::kId);
  return std::nullopt;
}

namespace {

// Marks a UTC day whose local offset changes within it.
constexpr long kOffsetChanges = std::numeric_limits<long>::min();

}  // namespace

std::int32_t BindingDays::DayNumberOf(std::int64_t unixSeconds) {
  const std::int64_t utcDay = DayAt(unixSeconds, 0).time_since_epoch().count();
  auto it = offsets_.find(utcDay);
  if (it == offsets_.end()) {
    // An instant that far out (beyond some 10^14 seconds) is left to the C library.
    const bool convertible = utcDay > -(std::int64_t{1} << 32) && utcDay < (std::int64_t{1} << 32);
    const auto first = convertible ? LocalUtcOffset(utcDay * kSecondsPerDay) : std::nullopt;
    const auto last = convertible ? LocalUtcOffset(utcDay * kSecondsPerDay + kSecondsPerDay - 1) : std::nullopt;
    it = offsets_.emplace(utcDay, first && last && *first == *last ? *first : kOffsetChanges).first;
  }
  if (it->second != kOffsetChanges) return DayNumber(DayAt(unixSeconds, it->second));
  return days_.DayNumberOf(unixSeconds);
}

bool AddUserRecord(const bson_t& record, BindingDays& days, PhoneBindings& hasPhone, Ledger* ledger) {
  UserFields user;
  if (!ReadFields(record, user)) return false;
  const bool phone = HasPhone(user);
  const std::int32_t day = phone ? days.DayNumberOf(pushstats::date::UnixSeconds(user.number[F::kBound])) : 0;
  if (phone) hasPhone.Set(user.Key(F::kId), day);
  if (!ledger) return true;
  if (const std::optional<Held> held = UserReason(user, days.index().HoldsDayNumber(day))) {
    ledger->Hold(held->reason, held->bsonType, 1, [&] {
      bson_iter_t id;
      return Example{bson_iter_init_find(&id, &record, "_id") ? IdText(id) : "unknown: the record has none", {}};
    });
  } else {
    ledger->Counted();
  }
  return true;
}

bool AddUserRecord(const bson_t& record, const DayIndex& days, PhoneBindings& hasPhone, Ledger* ledger) {
  BindingDays bindingDays(days);
  return AddUserRecord(record, bindingDays, hasPhone, ledger);
}

Status ReadPhoneBindings(mongodb::MgoIter& it, const DayIndex& days, Progress& progress,
                         PhoneBindings& hasPhone, PassStats& stats) {
  BindingDays bindingDays(days);
  Status status = ReadAll(it, progress, stats, [&](const bson_t& doc) {
    return AddUserRecord(doc, bindingDays, hasPhone, &stats.ledger);
  });
  hasPhone.Seal();
  return status;
}

namespace {

bool StopSignalled() { return StopSignal() != 0; }

// A binding time that the rules read as a number: a number of a kind they read, or text of
// an optional sign and digits (the whole text: \z, for "$" also matches before a closing
// newline). A list is matched by its elements, but reads as no number.
Value ReadableBindTime() {
  const std::string bound(F::kFields[F::kBound].name);
  const Value list(NewDoc({{"$type", Value("array")}}));
  const Value number(NewDoc({{"$type", Value(List{Value("int"), Value("long"), Value("double")})}, {"$not", list}}));
  const Value digits(NewDoc({{"$type", Value("string")}, {"$regex", Value("^[+-]?[0-9]+\\z")}, {"$not", list}}));
  return Value(NewDoc({{"$or", Value(List{Value(NewDoc({{bound, number}})), Value(NewDoc({{bound, digits}}))})}}));
}

Value AbsentBindTime() {
  return Value(NewDoc({{std::string(F::kFields[F::kBound].name), Value(NewDoc({{"$exists", Value(false)}}))}}));
}

// The users of kelp.user that filter matches, counted by the store; counted again after a
// transient failure.
Status CountUsers(mongodb::MgoSess& sess, const Value& filter, std::string_view what, const RetryPolicy& policy,
                  RetryLog& retries, std::int64_t& count) {
  return WithRetries(policy, retries, what, what, StopSignalled, [&](std::int64_t&) {
    const pushstats::common::StatusOr<std::int64_t> n =
        sess.DB(std::string(kMainDb)).C(std::string(kUsers)).Find(filter).Count();
    if (!n.ok()) return n.status();
    count = *n;
    return Status::Ok();
  });
}

Value Both(Value a, Value b) { return Value(NewDoc({{"$and", Value(List{std::move(a), std::move(b)})}})); }

// What the evidence needs when the read shows no user with a phone and a readable binding
// time: whether any user has a phone and a binding time at all is for the store to count.
Status CountEvidence(mongodb::MgoSess& sess, const RetryPolicy& policy, RetryLog& retries, UserEvidence& evidence) {
  const struct {
    std::int64_t* count;
    Value filter;
    std::string_view what;
  } counts[] = {
      {&evidence.withPhone, UsersWithAPhone(), "the count of the users with a phone"},
      {&evidence.readable, Both(UsersWithAPhone(), ReadableBindTime()),
       "the count of the users with a phone and a readable binding time"},
      {&evidence.absent, Both(UsersWithAPhone(), AbsentBindTime()),
       "the count of the users with a phone and no binding time"},
  };
  for (const auto& count : counts) {
    if (Status c = CountUsers(sess, count.filter, count.what, policy, retries, *count.count); !c.ok()) {
      return Is(c, Code::kStopped) ? c : Error(Code::kReadFailed, fmt::format("{}: {}", count.what, c.message()));
    }
  }
  return Status::Ok();
}

// The users of the application, counted on a session of their own while the read goes on:
// on a store without an index that serves the count, it is a scan as long as the read's.
// Once, without retries: a count that fails costs the report a figure, not the run. Its
// thread owns what it uses (the session, which holds a share of the store's clients while
// it counts), so that a read that fails or is stopped leaves the count behind instead of
// waiting for a store that may not answer.
class ApplicationCount {
 public:
  explicit ApplicationCount(mongodb::MongodbSim& store) {
    try {
      std::thread(Count, store.GetMgoConn(), shared_).detach();
      started_ = true;
    } catch (const std::system_error&) {
      // No thread for it: counted when it is asked for.
    }
  }
  // The count once it has come, or why there is none; a stop signal ends the wait.
  std::optional<std::int64_t> Take(mongodb::MongodbSim& store, std::string& why) {
    if (!started_) Count(store.GetMgoConn(), shared_);
    std::unique_lock lock(shared_->mutex);
    while (!shared_->done) {
      if (StopSignalled()) {
        why = fmt::format("not waited for after {}", SignalName(StopSignal()));
        return std::nullopt;
      }
      shared_->counted.wait_for(lock, std::chrono::milliseconds(20));
    }
    why = shared_->failure;
    return shared_->count;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable counted;
    bool done = false;
    std::optional<std::int64_t> count;
    std::string failure;
  };
  static void Count(mongodb::MgoSess sess, const std::shared_ptr<Shared>& shared) {
    const pushstats::common::StatusOr<std::int64_t> n =
        sess.DB(std::string(kMainDb)).C(std::string(kUsers)).Find(Value(NewDoc({{"i_appid", Value::Int(kAppId)}})))
            .Count();
    const std::lock_guard lock(shared->mutex);
    if (n.ok()) {
      shared->count = *n;
    } else {
      shared->failure = n.status().message();
    }
    shared->done = true;
    shared->counted.notify_all();
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  bool started_ = false;
};

}  // namespace

Status ReadUserBindings(mongodb::MongodbSim& store, const Window& window, const DayIndex& days,
                        PhoneBindings& hasPhone, PassStats& stats, UserEvidence& evidence,
                        const std::function<void(std::int64_t read)>& told, const RetryPolicy& policy) {
  mongodb::MgoSess sess = store.GetMgoConn();
  const BindTimeSelection selection = SelectBindTimes(window);
  std::optional<ApplicationCount> inApplication;
  if (!selection.everyone) inApplication.emplace(store);
  RetryLog retries(policy.perRead);
  const auto done = [&](Status s) {
    stats.retries = retries.retries();
    return s;
  };
  Status s = WithRetries(policy, retries, "the user read", "every user", StopSignalled, [&](std::int64_t& read) {
    hasPhone = PhoneBindings();
    stats = PassStats();
    mongodb::MgoSess& query = UserQuery(sess, selection);
    mongodb::MgoIter it = query.Iter();
    Progress progress(kUsers, EstimatedCount(it), told);
    Status r = ReadPhoneBindings(it, days, progress, hasPhone, stats);
    read = stats.read;
    return r;
  });
  if (!s.ok()) return done(s);

  const Ledger& ledger = stats.ledger;
  evidence = {static_cast<std::int64_t>(hasPhone.Size()),
              ledger.counted() + ledger.Held(Reason::kBindTimeOutsideWindow) + ledger.Held(Reason::kIdNotObjectId),
              ledger.Held(Reason::kBindTimeAbsent)};
  if (selection.everyone) {
    stats.inStore = stats.read;
    Log(fmt::format("user: every user of application {} read ({}): the window reaches the day of the Unix epoch, on "
                    "which absent and unreadable binding times fall", kAppId, stats.read));
    return done(Status::Ok());
  }
  std::string notCounted;
  stats.inStore = inApplication->Take(store, notCounted);
  if (stats.inStore) {
    Log(fmt::format("user: {} read of {} of application {} in the store: those whose l_bindphonetime may fall in "
                    "the window (a number within two days of it, in seconds or milliseconds, or text)",
                    Plural(stats.read, "user", "users"), Plural(*stats.inStore, "user", "users"), kAppId));
  } else {
    Log(fmt::format("user: {} read; the users of application {} in the store could not be counted: {}",
                    Plural(stats.read, "user", "users"), kAppId, notCounted));
  }
  // The read holds only users who may have bound a phone in the window.
  return done(evidence.readable == 0 ? CountEvidence(sess, policy, retries, evidence) : Status::Ok());
}

}  // namespace stats
