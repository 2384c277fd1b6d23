// What the reads and the write-back tell beyond their counts: a unit of work done again
// after a transient failure, and an index that a collection lacks.
#pragma once

#include <string>

namespace stats {

// A read's unit (the whole read, one day, ...) read again from its start, or an update sent
// again, after a transient failure (a cut connection, a store that went away, a failover).
struct Retry {
  std::string unit;   // "the window", "2025-03-05", "the records read one by one"
  int attempt = 0;    // the attempt that follows the failure: 2 for the first retry
  std::string cause;  // the failure, as the store or the driver told it

  friend bool operator==(const Retry&, const Retry&) = default;
};

// An index that a collection lacks for the reads: a warning, not a failure.
struct IndexWarning {
  std::string collection;  // "push.subrecommend_log"
  std::string lacks;       // "no index leads with create_time"
  std::string effect;      // what every run pays for it
  std::string command;     // the shell command that creates one

  friend bool operator==(const IndexWarning&, const IndexWarning&) = default;
};

}  // namespace stats
