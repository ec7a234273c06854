// The pipe instance's arbiter: who waits, who is next, when the holder
// yields, with times given by the test.
#include "platform/pipe_instance.h"

#include <gtest/gtest.h>

namespace gravelock::platform {
namespace {

using Admit = InstanceArbiter::Admit;

constexpr uint64_t kAlice = 1000, kBob = 1001, kMallory = 65534;

TEST(InstanceArbiter, AWaiterGetsTheInstanceBeforeALoopingReconnecter) {
  InstanceArbiter a;
  EXPECT_EQ(a.Arrive(10, kMallory, 0), Admit::kNext);
  a.Served(10, 0);
  // Mallory's second connection while her first is served: busy at once.
  EXPECT_EQ(a.Arrive(11, kMallory, 5), Admit::kBusy);
  EXPECT_EQ(a.Arrive(12, kAlice, 100), Admit::kWait);
  // Mallory lets go and reconnects at once: Alice, who waited, is next.
  EXPECT_EQ(a.Freed(200), 12);
  EXPECT_EQ(a.Arrive(13, kMallory, 201), Admit::kWait);
  a.Served(12, 202);
  EXPECT_EQ(a.holder(), 12);
  EXPECT_EQ(a.Freed(300), 13);
}

TEST(InstanceArbiter, AHolderYieldsOnceItsShareIsOverWhileAnotherUserWaits) {
  InstanceArbiter a({/*holdMs=*/2500, /*shareMs=*/1000, /*maxWaiters=*/16});
  EXPECT_EQ(a.Arrive(10, kMallory, 0), Admit::kNext);
  a.Served(10, 0);
  // Alone, a stalled holder is never asked to yield.
  InstanceArbiter::Due due = a.Tick(50000);
  EXPECT_FALSE(due.yield);
  EXPECT_EQ(due.nextMs, -1);
  // Somebody waits: the holder has had its share, so it yields at once,
  // and only once.
  EXPECT_EQ(a.Arrive(12, kAlice, 50000), Admit::kWait);
  due = a.Tick(50000);
  EXPECT_TRUE(due.yield);
  EXPECT_FALSE(a.Tick(50001).yield);
  EXPECT_EQ(a.Freed(50002), 12);
  a.Served(12, 50002);
  // Bob waits on Alice: she keeps the instance for her share first.
  EXPECT_EQ(a.Arrive(14, kBob, 50100), Admit::kWait);
  due = a.Tick(50500);
  EXPECT_FALSE(due.yield);
  EXPECT_EQ(due.nextMs, 51002);
  EXPECT_TRUE(a.Tick(51002).yield);
}

TEST(InstanceArbiter, WaitersAreFewOnePerUserAndTurnedAwayAfterTheirTime) {
  InstanceArbiter a({/*holdMs=*/2500, /*shareMs=*/1000, /*maxWaiters=*/2});
  EXPECT_EQ(a.Arrive(10, kMallory, 0), Admit::kNext);
  EXPECT_EQ(a.Arrive(11, kAlice, 10), Admit::kWait);
  EXPECT_EQ(a.Arrive(12, kAlice, 20), Admit::kBusy);  // Alice already waits
  EXPECT_EQ(a.Arrive(13, kBob, 30), Admit::kWait);
  EXPECT_EQ(a.Arrive(14, 77, 40), Admit::kBusy);  // the queue is full
  // The holder is not yet served (not greeted): no yield, but waiters
  // still leave after their time.
  InstanceArbiter::Due due = a.Tick(2509);
  EXPECT_TRUE(due.expired.empty());
  EXPECT_EQ(due.nextMs, 2510);
  due = a.Tick(2510);
  EXPECT_EQ(due.expired, (std::vector<int>{11}));
  EXPECT_FALSE(due.yield);
  // A waiter past its time is never handed the instance.
  EXPECT_EQ(a.Freed(2600), -1);
  EXPECT_EQ(a.Tick(2600).expired, (std::vector<int>{13}));
  EXPECT_FALSE(a.taken());
  EXPECT_EQ(a.Arrive(15, kBob, 2601), Admit::kNext);
}

TEST(InstanceArbiter, AWaiterThatLeftIsForgotten) {
  InstanceArbiter a;
  EXPECT_EQ(a.Arrive(10, kMallory, 0), Admit::kNext);
  EXPECT_EQ(a.Arrive(11, kAlice, 1), Admit::kWait);
  EXPECT_TRUE(a.Forget(11));
  EXPECT_FALSE(a.Forget(11));
  EXPECT_EQ(a.Freed(5), -1);
  EXPECT_EQ(a.TakeAllWaiters(), std::vector<int>{});
}

}  // namespace
}  // namespace gravelock::platform
