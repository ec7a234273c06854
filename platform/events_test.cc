// Event semaphores, wait-any, the repeating timer and interrupted waits.
#include "platform/events.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/errors.h"

namespace gravelock::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(EventSem, StaysPostedUntilReset) {
  EventSem ev;
  ASSERT_EQ(ev.Create(), NO_ERROR);
  EXPECT_EQ(ev.Wait(0), ERROR_TIMEOUT);
  EXPECT_EQ(ev.Post(), NO_ERROR);
  EXPECT_EQ(ev.Post(), NO_ERROR);
  EXPECT_EQ(ev.Wait(0), NO_ERROR);
  EXPECT_EQ(ev.Wait(kWaitForever), NO_ERROR);  // manual reset: still posted
  uint32_t count = 0;
  EXPECT_EQ(ev.Reset(&count), NO_ERROR);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(ev.Wait(10), ERROR_TIMEOUT);
  EXPECT_EQ(ev.Reset(&count), NO_ERROR);
  EXPECT_EQ(count, 0u);
}

TEST(EventSem, WakesAWaiterInAnotherThread) {
  EventSem ev;
  ASSERT_EQ(ev.Create(), NO_ERROR);
  std::thread poster([&] { (void)ev.Post(); });
  EXPECT_EQ(ev.Wait(10000), NO_ERROR);
  poster.join();
}

TEST(EventSem, UnusableHandle) {
  EventSem ev;
  EXPECT_EQ(ev.Post(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(ev.Wait(0), ERROR_INVALID_HANDLE);
  EXPECT_EQ(ev.Reset(), ERROR_INVALID_HANDLE);
}

TEST(MuxWaitSem, ReturnsUserValueOfPostedRecord) {
  EventSem check, command;
  ASSERT_EQ(check.Create(), NO_ERROR);
  ASSERT_EQ(command.Create(), NO_ERROR);
  MuxWaitSem mux;
  ASSERT_EQ(mux.Create({{&check, 1}, {&command, 2}}), NO_ERROR);
  uint32_t value = 0;
  EXPECT_EQ(mux.Wait(0, &value), ERROR_TIMEOUT);
  ASSERT_EQ(command.Post(), NO_ERROR);
  EXPECT_EQ(mux.Wait(kWaitForever, &value), NO_ERROR);
  EXPECT_EQ(value, 2u);
  ASSERT_EQ(check.Post(), NO_ERROR);
  EXPECT_EQ(mux.Wait(kWaitForever, &value), NO_ERROR);
  EXPECT_EQ(value, 1u);  // the first posted record in order
  ASSERT_EQ(check.Reset(), NO_ERROR);
  EXPECT_EQ(mux.Wait(0, &value), NO_ERROR);
  EXPECT_EQ(value, 2u);

  MuxWaitSem bad;
  EventSem closed;
  EXPECT_EQ(bad.Create({{&closed, 1}}), ERROR_INVALID_HANDLE);
  EXPECT_EQ(bad.Create({}), ERROR_INVALID_PARAMETER);
}

// Waits until the event was posted at least n times in all, with a deadline.
bool WaitForPosts(EventSem& ev, uint32_t n, milliseconds deadline) {
  uint32_t total = 0;
  const auto end = steady_clock::now() + deadline;
  while (total < n) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - steady_clock::now());
    if (left.count() <= 0 || ev.Wait(static_cast<int32_t>(left.count())) != NO_ERROR) return false;
    uint32_t count = 0;
    if (ev.Reset(&count) != NO_ERROR) return false;
    total += count;
  }
  return true;
}

TEST(RepeatingTimer, PostsEveryPeriodAndRestartsWithNewPeriod) {
  EventSem ev;
  ASSERT_EQ(ev.Create(), NO_ERROR);
  RepeatingTimer timer;
  const auto start = steady_clock::now();
  ASSERT_EQ(timer.Start(20, &ev), NO_ERROR);
  EXPECT_TRUE(timer.running());
  ASSERT_TRUE(WaitForPosts(ev, 3, milliseconds(10000)));
  // Three periods of 20 ms cannot pass in less than 60 ms.
  EXPECT_GE(steady_clock::now() - start, milliseconds(59));
  EXPECT_EQ(timer.Stop(), NO_ERROR);
  EXPECT_FALSE(timer.running());

  // Once stopped, nothing more arrives.
  ASSERT_EQ(ev.Reset(), NO_ERROR);
  EXPECT_EQ(ev.Wait(60), ERROR_TIMEOUT);

  const auto restart = steady_clock::now();
  ASSERT_EQ(timer.Start(5, &ev), NO_ERROR);
  ASSERT_TRUE(WaitForPosts(ev, 4, milliseconds(10000)));
  EXPECT_GE(steady_clock::now() - restart, milliseconds(19));
  // Start while running replaces the period.
  ASSERT_EQ(timer.Start(10, &ev), NO_ERROR);
  ASSERT_TRUE(WaitForPosts(ev, 2, milliseconds(10000)));
  EXPECT_EQ(timer.Stop(), NO_ERROR);
  EXPECT_EQ(timer.Start(0, &ev), ERROR_INVALID_PARAMETER);
}

void NoOpHandler(int) {}

// A signal delivered to a thread blocked in a wait ends the wait with 95.
template <typename WaitFn>
void ExpectInterrupted(WaitFn wait) {
  struct sigaction sa {};
  sa.sa_handler = NoOpHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: poll must come back with EINTR
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  std::atomic<bool> done{false};
  std::atomic<uint32_t> rc{0};
  std::thread waiter([&] {
    rc = wait();
    done = true;
  });
  // The signal may land before the thread is inside poll(); keep sending
  // until the wait has ended, within a deadline.
  const auto end = steady_clock::now() + std::chrono::seconds(10);
  while (!done && steady_clock::now() < end) {
    pthread_kill(waiter.native_handle(), SIGUSR1);
    for (int i = 0; i < 100 && !done; ++i) std::this_thread::yield();
  }
  waiter.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(rc.load(), ERROR_INTERRUPT);
}

TEST(EventSem, InterruptedWaitGives95) {
  EventSem ev;
  ASSERT_EQ(ev.Create(), NO_ERROR);
  ExpectInterrupted([&] { return ev.Wait(kWaitForever); });
}

TEST(MuxWaitSem, InterruptedWaitGives95) {
  EventSem a, b;
  ASSERT_EQ(a.Create(), NO_ERROR);
  ASSERT_EQ(b.Create(), NO_ERROR);
  MuxWaitSem mux;
  ASSERT_EQ(mux.Create({{&a, 1}, {&b, 2}}), NO_ERROR);
  ExpectInterrupted([&] {
    uint32_t value = 0;
    return mux.Wait(kWaitForever, &value);
  });
}

TEST(RepeatingTimer, TimerThreadDoesNotSwallowProcessSignals) {
  // The timer thread blocks signals, so a process-directed signal reaches
  // the waiting thread, which then sees 95.
  EventSem ev, timerEv;
  ASSERT_EQ(ev.Create(), NO_ERROR);
  ASSERT_EQ(timerEv.Create(), NO_ERROR);
  RepeatingTimer timer;
  ASSERT_EQ(timer.Start(1000, &timerEv), NO_ERROR);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // this (main) thread does not take it
  struct sigaction sa {};
  sa.sa_handler = NoOpHandler;
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  std::atomic<bool> done{false};
  std::atomic<uint32_t> rc{0};
  std::thread waiter([&] {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    rc = ev.Wait(kWaitForever);
    done = true;
  });
  const auto end = steady_clock::now() + std::chrono::seconds(10);
  while (!done && steady_clock::now() < end) {
    kill(getpid(), SIGUSR1);
    for (int i = 0; i < 100 && !done; ++i) std::this_thread::yield();
  }
  waiter.join();
  EXPECT_EQ(timer.Stop(), NO_ERROR);
  // Take any signal still pending for the process before the old action
  // (which may end the process) comes back.
  const timespec zero{0, 0};
  while (sigtimedwait(&set, nullptr, &zero) == SIGUSR1) {
  }
  sigaction(SIGUSR1, &old, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  EXPECT_EQ(rc.load(), ERROR_INTERRUPT);
}

}  // namespace
}  // namespace gravelock::platform
