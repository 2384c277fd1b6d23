// Progress lines of a long read: records read and the rate, at most once per interval,
// with the collection's size when the store gave an estimate of it. No share of it: the
// reads are narrowed by their filters, so the records read are not a part of that size.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace stats {

class Progress {
 public:
  // estimate: the collection's estimated document count (metadata, no scan), when known.
  // told: called with the records read whenever a line is logged (the run's model follows).
  Progress(std::string_view what, std::optional<std::int64_t> estimate,
           std::function<void(std::int64_t read)> told = {},
           std::chrono::steady_clock::duration interval = std::chrono::seconds(5));

  void Tick(std::int64_t read) {
    if ((read & 0xfff) == 0) MaybeLog(read);
  }

  // The line for `read` records after `seconds`.
  std::string Line(std::int64_t read, double seconds) const;

 private:
  void MaybeLog(std::int64_t read);

  std::string what_;
  std::optional<std::int64_t> estimate_;
  std::function<void(std::int64_t)> told_;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace stats
