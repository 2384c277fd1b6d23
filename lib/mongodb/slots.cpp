#include "pushstats/mongodb/slots.h"

namespace pushstats::mongodb {

void OperationSlots::Open() {
  std::unique_lock lock(mutex_);
  ++waiting_;
  changed_.wait(lock, [this] { return taken_ < capacity_; });
  --waiting_;
  ++taken_;
  changed_.notify_all();
}

void OperationSlots::Close() {
  std::unique_lock lock(mutex_);
  ++waiting_;
  changed_.wait(lock, [this] { return taken_ > 0; });
  --waiting_;
  --taken_;
  changed_.notify_all();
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
