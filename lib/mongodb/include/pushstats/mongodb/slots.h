// Operation slots: a bounded queue of flags used as a counting semaphore. Open puts a
// flag in, waiting while the queue is full; Close takes one out, waiting while it is empty.
// A queue without room (capacity 0: a handle whose InitPool has not succeeded) has no slots
// to wait for: Open and Close return false at once instead of waiting forever.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace pushstats::mongodb {

class OperationSlots {
 public:
  explicit OperationSlots(std::int64_t capacity = 0) : capacity_(capacity) {}

  // False, at once, when there are no slots at all; otherwise true once a slot is taken.
  bool Open();
  // False, at once, when there are no slots at all; otherwise true once a slot is given back.
  bool Close();

  std::int64_t Taken() const;
  // Threads waiting in Open or Close right now.
  std::int64_t Waiting() const;

 private:
  const std::int64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t taken_ = 0;
  std::int64_t waiting_ = 0;
};

// Takes a slot for the lifetime of the guard (none when there are no slots).
class SlotGuard {
 public:
  explicit SlotGuard(OperationSlots& slots) : slots_(slots), taken_(slots_.Open()) {}
  ~SlotGuard() {
    if (taken_) slots_.Close();
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  OperationSlots& slots_;
  const bool taken_;
};

}  // namespace pushstats::mongodb
