// Operation slots on their own: no store involved.
#include "pushstats/mongodb/slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

}  // namespace
}  // namespace pushstats::mongodb
