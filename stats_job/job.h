// The statistics run: settings, the push-log tally, the phone-binding join and the
// write-back, each a function a test can drive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pushstats/mongodb/bson.h"
#include "pushstats/mongodb/mongodb.h"
#include "pushstats/mongodb/session.h"
#include "stats_job/day_table.h"

namespace stats {

// Constants of the job.
inline constexpr CalendarDate kWindowFirst{2025, 2, 17};
inline constexpr CalendarDate kWindowLast{2025, 4, 3};
// 2025-02-17 00:00 and 2025-04-04 00:00 at UTC+8.
inline constexpr std::int64_t kCreateTimeFrom = 1739721600;
inline constexpr std::int64_t kCreateTimeTo = 1743696000;
inline constexpr std::int64_t kAppId = 2;
inline constexpr std::int64_t kPoolSize = 2;
inline constexpr std::string_view kPushDb = "push";
inline constexpr std::string_view kPushLog = "subrecommend_log";
inline constexpr std::string_view kStatistics = "temp_tongji_wxtpl_20250410";
inline constexpr std::string_view kMainDb = "kelp";
inline constexpr std::string_view kUsers = "user";

enum ExitCode { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

struct Settings {
  std::string push_addr;
  std::string push_user;
  std::string push_password;
  std::string main_addr;
};

// Reads the settings through getenv (PUSH_STORE_ADDR, PUSH_STORE_USER,
// PUSH_STORE_PASSWORD or PUSH_STORE_PASSWORD_FILE, MAIN_STORE_ADDR). On a problem gives
// nothing and sets error to a message naming the variable.
std::optional<Settings> LoadSettings(const std::function<const char*(const char*)>& getenv,
                                     std::string& error);

// Counts of a pass, for the summary.
struct PassStats {
  std::int64_t read = 0;
  std::int64_t skipped = 0;  // push records whose day is not in the table
};

// Logs records read and the rate, at most once per interval.
class Progress {
 public:
  explicit Progress(std::string_view what,
                    std::chrono::steady_clock::duration interval = std::chrono::seconds(5));
  void Tick(std::int64_t read) {
    if ((read & 0xfff) == 0) MaybeLog(read);
  }

 private:
  void MaybeLog(std::int64_t read);
  std::string what_;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point start_, last_;
};

enum class RecordOutcome { kCounted, kOutsideTable, kCorrupt };

// One push-log record into its day's record. The fields are read in place, without
// decoding the document.
RecordOutcome TallyPushRecord(const bson_t& record, const DayIndex& days);

// The whole push-log pass. False when the read failed or stopped early (logged).
bool TallyPushLog(pushstats::mongodb::MgoIter& it, const DayIndex& days, PassStats& stats);

// One user record into the bindings (only users with a phone). False for a corrupt record.
bool AddUserRecord(const bson_t& record, const DayIndex& days, PhoneBindings& hasPhone);

// The whole user pass. False when the read failed or stopped early (logged).
bool ReadPhoneBindings(pushstats::mongodb::MgoIter& it, const DayIndex& days, PhoneBindings& hasPhone,
                       PassStats& stats);

// Ztn_Phone and Ztt_Phone of every day: its no-phone users whose binding day is that day.
void Join(DayTable& table, const PhoneBindings& hasPhone);

// One update per day; the number of days whose update failed. dryRun logs instead.
std::int64_t WriteBack(pushstats::mongodb::MongodbSim& store, const DayTable& table, bool dryRun);

// The filters and projections of the two reads.
pushstats::mongodb::MgoSess& PushLogQuery(pushstats::mongodb::MgoSess& sess);
pushstats::mongodb::MgoSess& UserQuery(pushstats::mongodb::MgoSess& sess);

struct RunOptions {
  bool dryRun = false;
};

// The run after the table is built and logged: stores, passes, join, write-back, summary.
int Run(DayTable& table, const Settings& settings, const RunOptions& options);

// The whole program: arguments, table, settings, run. Returns the exit status.
int Main(int argc, char** argv, DayTable& table);

}  // namespace stats
