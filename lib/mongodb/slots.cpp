#include "pushstats/mongodb/slots.h"

#include <fmt/format.h>

namespace pushstats::mongodb {

bool OperationSlots::Open(std::chrono::milliseconds timeout) {
  if (capacity_ <= 0) return false;
  std::unique_lock lock(mutex_);
  ++waiting_;
  const auto slotFree = [this] { return taken_ < capacity_; };
  // A negative timeout is no wait at all, as zero; added to now it could run off the
  // clock's start (milliseconds::min()).
  if (timeout < std::chrono::milliseconds::zero()) timeout = std::chrono::milliseconds::zero();
  const auto now = std::chrono::steady_clock::now();
  // A timeout that reaches past the end of the clock would overflow the deadline: it means
  // "as long as it takes".
  const auto untilClockEnds =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now);
  bool free = true;
  if (timeout >= untilClockEnds) {
    freed_.wait(lock, slotFree);
  } else {
    free = freed_.wait_until(lock, now + timeout, slotFree);
  }
  --waiting_;
  if (!free) return false;
  ++taken_;
  return true;
}

bool OperationSlots::Close() {
  if (capacity_ <= 0) return false;
  {
    std::lock_guard lock(mutex_);
    if (taken_ == 0) return false;
    --taken_;
  }
  freed_.notify_one();
  return true;
}

std::int64_t OperationSlots::Taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

std::int64_t OperationSlots::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::string NoSlotWithin(std::chrono::milliseconds timeout) {
  if (timeout <= std::chrono::milliseconds::zero()) return "no operation slot was free";
  if (timeout.count() % 1000 == 0) {
    return fmt::format("no operation slot came free within {} s", timeout.count() / 1000);
  }
  return fmt::format("no operation slot came free within {} ms", timeout.count());
}

}  // namespace pushstats::mongodb
