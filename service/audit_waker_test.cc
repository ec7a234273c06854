/*
 * Runs a real AuditWaker thread against an eventfd that plays the watched descriptor, and judges
 * it by whether the event gets posted. The first test keeps the order of a pass: wait for the
 * post, PassStarting, then PassDone. That no post came is shown by a Wait that runs into its 50 ms
 * limit.
 */
#include "service/audit_waker.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/errors.h"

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

TEST_F(WakerTest, RefusesABadDescriptorAndStopsWithoutStarting) {
  AuditWaker waker;
  EXPECT_NE(waker.Start(-1, &event_), 0u);
  // The refused Start created no descriptors and no thread, so Stop has nothing to join or close.
  waker.Stop();
  EXPECT_EQ(Posts(), 0u);
}

}  // namespace
}  // namespace gravelock::service
