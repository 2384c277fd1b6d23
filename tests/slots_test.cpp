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

}  // namespace
}  // namespace pushstats::mongodb
