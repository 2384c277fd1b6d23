// Operation slots on their own: no store involved.
#include "pushstats/mongodb/slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "pushstats/mongodb/mongodb.h"

namespace pushstats::mongodb {
namespace {

// milliseconds::max() is "as long as it takes": the wait neither overflows its deadline nor
// gives up at once; it ends when the slot comes free.
TEST(OperationSlots, SlotWaitWithoutEndLastsUntilASlotComesFree) {
  OperationSlots slots(1);
  ASSERT_TRUE(slots.Open(std::chrono::milliseconds(0)));
  std::atomic<bool> taken = false, returned = false;
  std::thread waiter([&] {
    taken = slots.Open(std::chrono::milliseconds::max());
    returned = true;
  });
  while (slots.Waiting() == 0 && !returned) std::this_thread::yield();
  EXPECT_FALSE(returned) << "the wait gave up while the slot was taken";
  EXPECT_TRUE(slots.Close());
  waiter.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(slots.Taken(), 1);
  EXPECT_TRUE(slots.Close());
}

// A negative timeout is no wait, as zero, down to milliseconds::min() (which must not run
// the deadline off the clock): a free slot is taken, a taken one fails at once, and the
// reason does not echo the number.
TEST(OperationSlots, NegativeTimeoutDoesNotWait) {
  using std::chrono::milliseconds;
  for (const milliseconds timeout : {milliseconds::min(), milliseconds(-1), milliseconds(-30'000), milliseconds(0)}) {
    SCOPED_TRACE(timeout.count());
    OperationSlots slots(1);
    ASSERT_TRUE(slots.Open(timeout));
    EXPECT_FALSE(slots.Open(timeout));
    EXPECT_EQ(slots.Waiting(), 0);
    EXPECT_EQ(slots.Taken(), 1);
    EXPECT_EQ(NoSlotWithin(timeout), "no operation slot was free");
    EXPECT_TRUE(slots.Close());
  }
  EXPECT_EQ(NoSlotWithin(std::chrono::milliseconds(200)), "no operation slot came free within 200 ms");
  EXPECT_EQ(NoSlotWithin(std::chrono::seconds(30)), "no operation slot came free within 30 s");
}

// A write's guard holds a share of the slots it waits on: the handle that lent them may be
// moved from, assigned over or destroyed meanwhile, on another thread, and the slot still
// goes back to the slots it came from (under AddressSanitizer, not into freed memory).
TEST(SlotGuard, ReleasesIntoTheSlotsItTookFromWhateverBecomesOfTheHandle) {
  enum class Change { kMovedFrom, kAssignedOver, kDestroyed };
  for (const Change change : {Change::kMovedFrom, Change::kAssignedOver, Change::kDestroyed}) {
    SCOPED_TRACE(static_cast<int>(change));
    auto handle = std::make_unique<MongodbSim>();
    handle->pool = std::make_shared<OperationSlots>(1);
    const std::weak_ptr<OperationSlots> slots = handle->pool;
    ASSERT_TRUE(handle->pool->Open(std::chrono::milliseconds(0)));  // the guard has to wait
    std::atomic<bool> taken = false;
    std::thread write([&, lent = handle.get()] {
      const SlotGuard guard(lent->pool, std::chrono::milliseconds::max());
      taken = guard.taken();
    });
    while (slots.lock()->Waiting() == 0) std::this_thread::yield();
    std::optional<MongodbSim> movedTo;
    switch (change) {
      case Change::kMovedFrom:
        movedTo.emplace(std::move(*handle));
        break;
      case Change::kAssignedOver:
        *handle = MongodbSim();
        break;
      case Change::kDestroyed:
        handle.reset();
        break;
    }
    slots.lock()->Close();
    write.join();
    EXPECT_TRUE(taken);
    if (change == Change::kMovedFrom) {
      EXPECT_EQ(movedTo->pool->Taken(), 0) << "the slot went back to the slots of the handle moved to";
    } else {
      EXPECT_TRUE(slots.expired()) << "the guard's share was the last one";
    }
  }
}

}  // namespace
}  // namespace pushstats::mongodb
