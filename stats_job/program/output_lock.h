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

  // An output the run writes: the option that names it, and its path (empty for none).
  struct Output {
    std::string option, path;
  };
  // Takes the lock of each output (FILE.lock) without waiting. kLocked names the lock
  // another run holds and what that run wrote into it (its process id and start time); then
  // no lock is held. kIo names the first lock that could not be taken for another cause: a
  // lock file that cannot be opened (its folder does not exist, it may not be written), that
  // cannot be locked, or that is not one of these locks. The run must not go on then, but
  // it holds the other outputs' locks, so that it can say on them why it stops: no other
  // run holds a lock that cannot be taken for such a cause.
  Status Acquire(const std::vector<Output>& outputs);

 private:
  void Release();
  std::vector<int> fds_;
};

}  // namespace stats
