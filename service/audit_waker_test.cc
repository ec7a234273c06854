#include "service/audit_waker.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/errors.h"
#include "platform/testing/wait_for.h"

namespace gravelock::service {
namespace {

class WakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ready_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(ready_, 0);
    ASSERT_EQ(event_.Create(), 0u);
  }
  void TearDown() override { close(ready_); }
  void MakeReady() {
    uint64_t one = 1;
    ASSERT_EQ(write(ready_, &one, sizeof one), 8);
  }
  uint32_t Posts() {
    uint32_t count = 0;
    event_.Reset(&count);
    return count;
  }
  int ready_ = -1;
  platform::EventSem event_;
};

TEST_F(WakerTest, PostsOncePerPassWhileTheDescriptorIsReadable) {
  AuditWaker waker(/*minGapMs=*/1);
  ASSERT_EQ(waker.Start(ready_, &event_), 0u);
  MakeReady();
  ASSERT_EQ(event_.Wait(5000), 0u) << "no post for a readable descriptor";
  // Still readable, but the pass is not done: no second post.
  waker.PassStarting();
  EXPECT_EQ(event_.Wait(50), platform::ERROR_TIMEOUT);
  waker.PassDone();
  ASSERT_EQ(event_.Wait(5000), 0u) << "no post after the pass while entries still wait";
  waker.PassStarting();
  uint64_t v;
  // Emptied before PassDone, since the thread polls again once the pass is done and would post for
  // a descriptor still readable.
  ASSERT_EQ(read(ready_, &v, sizeof v), 8);  // the backend took everything
  waker.PassDone();
  EXPECT_EQ(event_.Wait(50), platform::ERROR_TIMEOUT);
  waker.Stop();
  MakeReady();
  EXPECT_EQ(event_.Wait(50), platform::ERROR_TIMEOUT) << "a post after Stop";
}

// Waits for the post and plays the pass through.
void OnePass(AuditWaker& waker, platform::EventSem& event) {
  ASSERT_EQ(event.Wait(5000), 0u) << "no post";
  waker.PassStarting();
  waker.PassDone();
}

// With a minute between refills, a bucket spent by wakes that brought
// nothing would keep the real ones waiting: they must all be posted at once.
TEST_F(WakerTest, AWakeThatBringsNothingCostsNoPassNorTheBucket) {
  AuditWaker waker(/*minGapMs=*/60000);
  std::atomic<bool> news{false};
  std::atomic<int> asked{0};
  ASSERT_EQ(waker.Start(ready_, &event_,
                        [&] {
                          uint64_t v;
                          (void)read(ready_, &v, sizeof v);  // the backend takes the wake in
                          ++asked;
                          return news.load();
                        }),
            0u);
  for (int i = 1; i <= 30; ++i) {
    MakeReady();
    ASSERT_TRUE(platform::WaitFor([&] { return asked.load() == i; })) << "wake " << i;
  }
  EXPECT_EQ(event_.Wait(50), platform::ERROR_TIMEOUT) << "a pass for a wake without news";
  news = true;
  for (uint32_t i = 0; i < kActAtOnceBurst; ++i) {
    SCOPED_TRACE(i);
    MakeReady();
    OnePass(waker, event_);
  }
  // The bucket still bounds the wakes that do bring something.
  MakeReady();
  EXPECT_EQ(event_.Wait(100), platform::ERROR_TIMEOUT);
}

// A backend that says "nothing" but leaves its descriptor readable (as
// others' writes coming on do) is asked again a gap later, never in a
// spin, and makes no pass.
TEST_F(WakerTest, ADescriptorStillReadableAfterNoNewsIsAskedAgainAGapLater) {
  AuditWaker waker;
  std::atomic<int> asked{0};
  ASSERT_EQ(waker.Start(ready_, &event_,
                        [&] {
                          ++asked;
                          return false;
                        }),
            0u);
  MakeReady();
  ASSERT_TRUE(platform::WaitFor([&] { return asked.load() >= 2; })) << "not asked again";
  const int before = asked.load();
  EXPECT_EQ(event_.Wait(200), platform::ERROR_TIMEOUT) << "a pass for no news";
  // At most one asking a gap: 200 in 200 ms, with room for a late wake.
  EXPECT_LE(asked.load() - before, 200 / kNoNewsGapMs + 20);
  uint64_t v;
  ASSERT_EQ(read(ready_, &v, sizeof v), 8);
  const int cleared = asked.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(asked.load() - cleared, 1) << "asked with nothing readable";
}

// A backend whose descriptor turns readable late is asked every gap too:
// news found so is posted with the descriptor never readable. Without a
// gap nothing is asked until it is.
TEST_F(WakerTest, AskedEveryGapNewsIsPostedWithoutTheDescriptor) {
  for (const int every : {5, -1}) {
    SCOPED_TRACE(every);
    (void)Posts();  // the case before's post
    AuditWaker waker;
    std::atomic<int> asked{0};
    ASSERT_EQ(waker.Start(
                  ready_, &event_, [&] { return ++asked >= 3; }, every),
              0u);
    if (every < 0) {
      EXPECT_EQ(event_.Wait(100), platform::ERROR_TIMEOUT);
      EXPECT_EQ(asked.load(), 0);
    } else {
      ASSERT_EQ(event_.Wait(5000), 0u) << "no post for news found by asking";
      EXPECT_GE(asked.load(), 3);
    }
  }
}

TEST_F(WakerTest, RefusesABadDescriptorAndStopsWithoutStarting) {
  AuditWaker waker;
  EXPECT_NE(waker.Start(-1, &event_), 0u);
  // The refused Start created no descriptors and no thread, so Stop has nothing to join or close.
  waker.Stop();
  EXPECT_EQ(Posts(), 0u);
}

}  // namespace
}  // namespace gravelock::service
