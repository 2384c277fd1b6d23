// Operation slots: a bounded queue of flags used as a counting semaphore. Open puts a
// flag in, waiting a bounded time while the queue is full; Close takes one out. A queue
// without room (capacity 0: a handle whose InitPool has not succeeded) has no slots to
// wait for: Open and Close return false at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace pushstats::mongodb {

class OperationSlots {
 public:
  explicit OperationSlots(std::int64_t capacity = 0) : capacity_(capacity) {}

  // True once a slot is taken. False at once when there are no slots at all, and false when
  // none came free within timeout (zero or less: none free right now). A timeout too long
  // for the clock (milliseconds::max()) waits as long as it takes.
  bool Open(std::chrono::milliseconds timeout);
  // True when a slot was given back. False at once when none is taken (a Close without
  // its Open) or there are no slots at all: it never waits.
  bool Close();

  std::int64_t Capacity() const { return capacity_; }
  std::int64_t Taken() const;
  // Threads waiting in Open right now.
  std::int64_t Waiting() const;

 private:
  const std::int64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::int64_t taken_ = 0;
  std::int64_t waiting_ = 0;
};

// Why an Open that waited timeout failed: "no operation slot came free within 30 s"; for
// a timeout of zero or less, which does not wait, "no operation slot was free".
std::string NoSlotWithin(std::chrono::milliseconds timeout);

// Takes a slot for the lifetime of the guard, waiting at most timeout; taken() tells
// whether it got one. The guard holds a share of the slots it took from, so the slot goes
// back to the slots it came from whatever became of the handle that lent them. The handle
// itself, as any object whose member is being called, must outlive a write on it: a write
// reads its context, database and client after its slot is taken.
class SlotGuard {
 public:
  SlotGuard(std::shared_ptr<OperationSlots> slots, std::chrono::milliseconds timeout)
      : slots_(std::move(slots)), taken_(slots_ && slots_->Open(timeout)) {}
  ~SlotGuard() {
    if (taken_) slots_->Close();
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

  bool taken() const { return taken_; }

 private:
  const std::shared_ptr<OperationSlots> slots_;
  const bool taken_;
};

}  // namespace pushstats::mongodb
