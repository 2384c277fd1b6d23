// One run at a time per output: a run that writes a report (or a page, or metrics) holds an
// advisory lock on FILE.lock beside it for as long as it runs, so that a second run given
// the same file is refused instead of overwriting the first one's report as it goes. The
// lock files are left in place: removing one while another run waits on it would let two
// runs in.
#pragma once

#include <string>
#include <vector>

#include "stats_job/core/status.h"

namespace stats {

class OutputLock {
 public:
  OutputLock() = default;
  ~OutputLock();
  OutputLock(const OutputLock&) = delete;
  OutputLock& operator=(const OutputLock&) = delete;

  // Takes the lock of each path (FILE.lock; empty paths are skipped) without waiting. An
  // error (kLocked) names the lock another run holds and what that run wrote into it (its
  // process id and start time); kIo for a lock file that cannot be made. On an error no lock
  // is held.
  Status Acquire(const std::vector<std::string>& paths);

 private:
  void Release();
  std::vector<int> fds_;
};

}  // namespace stats
