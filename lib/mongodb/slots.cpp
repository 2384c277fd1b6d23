#include "pushstats/mongodb/slots.h"

namespace pushstats::mongodb {

bool OperationSlots::Open() {
  if (capacity_ <= 0) return false;
  std::unique_lock lock(mutex_);
  ++waiting_;
  changed_.wait(lock, [this] { return taken_ < capacity_; });
  --waiting_;
  ++taken_;
  changed_.notify_all();
  return true;
}

bool OperationSlots::Close() {
  if (capacity_ <= 0) return false;
  std::unique_lock lock(mutex_);
  ++waiting_;
  changed_.wait(lock, [this] { return taken_ > 0; });
  --waiting_;
  --taken_;
  changed_.notify_all();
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

}  // namespace pushstats::mongodb
