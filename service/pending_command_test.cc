// The pending-command executor and the hand-off between the pipe thread
// and the main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "service/testing/monitor_harness.h"

namespace gravelock::service {
namespace {

using testing::MonitorHarness;
using Lines = std::vector<std::string>;

// Hands over one change as the pipe thread does and runs the executor.
int32_t Execute(MonitorHarness& h, int32_t code, uint32_t argument, const char* name = nullptr) {
  EXPECT_EQ(h.monitor->HandOffCommand(code, argument, name), 0u);
  h.monitor->RunPendingCommand();
  return h.monitor->PendingCommand();
}

TEST(PendingCommand, SimpleSettingsAndTheirLines) {
  struct Case {
    int32_t code;
    uint32_t argument;
    std::string line;
    uint32_t ServiceSettings::*member;
  };
  const Case cases[] = {
      {257, 3600, "Remote: Reset   = 60 Minutes", &ServiceSettings::resetTime},
      {258, 7, "Remote: Forgive = 7 Minutes", &ServiceSettings::forgiveTime},
      {259, 1, "Remote: Not Clearing Failures On Successfull Access",
       &ServiceSettings::noClearOnLogon},
      {259, 0, "Remote: Clearing Failures On Successfull Access", &ServiceSettings::noClearOnLogon},
      {261, 1, "Remote: Logging All Logons", &ServiceSettings::logValidLogons},
      {261, 0, "Remote: Logging Only Logon Failures", &ServiceSettings::logValidLogons},
      {264, 20000, "Remote: Watch   = 20 Seconds", &ServiceSettings::watchPeriod},
      {265, 1, "Remote: Admin Alerts Disabled", &ServiceSettings::noAlerts},
      {265, 0, "Remote: Admin Alerts Activated", &ServiceSettings::noAlerts},
      {256, 9, "Remote: Errors  = 9 Password Failures", &ServiceSettings::failureLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    MonitorHarness h;
    EXPECT_EQ(Execute(h, c.code, c.argument), 0);
    EXPECT_EQ(h.settings().*c.member, c.argument);
    EXPECT_EQ(h.NewMessages(), Lines{c.line});
  }
}

TEST(PendingCommand, UnknownCodeIsRefusedAndEventReset) {
  MonitorHarness h;
  EXPECT_EQ(Execute(h, 260, 1), -1);
  EXPECT_EQ(h.NewMessages(), Lines{});
  EXPECT_EQ(h.hevCommand.Wait(0), platform::ERROR_TIMEOUT);
  // A second wake-up with nothing pending leaves the earlier answer alone.
  h.monitor->RunPendingCommand();
  EXPECT_EQ(h.monitor->PendingCommand(), -1);
}

TEST(PendingCommand, SameFailureLimitTwiceLogsTwiceChangesNothing) {
  MonitorHarness h;
  EXPECT_EQ(Execute(h, 256, 5), 0);
  EXPECT_EQ(Execute(h, 256, 5), 0);
  EXPECT_EQ(h.NewMessages(), Lines(2, "Remote: Errors  = 5 Password Failures"));
  EXPECT_EQ(h.settings().failureLimit, 5u);
}

TEST(PendingCommand, LoweringTheLimitDisablesAccountsAtOrAboveTheNewLimit) {
  MonitorHarness h({"/R=60"});
  for (const char* u : {"OLD", "AT2", "AT3", "AT4"}) h.lan.AddUser(u);
  h.Fail("OLD");
  h.Fail("OLD");
  h.Fail("OLD");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  h.clock.Advance(3601);  // OLD's failures are now past the reset time
  for (int i = 0; i < 2; ++i) h.Fail("AT2");
  for (int i = 0; i < 3; ++i) h.Fail("AT3");
  for (int i = 0; i < 4; ++i) h.Fail("AT4");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  h.NewMessages();
  EXPECT_EQ(Execute(h, 256, 3), 0);
  EXPECT_EQ(h.NewMessages(),
            (Lines{"Remote: Errors  = 3 Password Failures", "User Account AT3 Disabled, 3 Errors",
                   "User Account AT4 Disabled, 4 Errors"}));
  EXPECT_FALSE(h.lan.IsDisabled("AT2"));
  EXPECT_TRUE(h.lan.IsDisabled("AT3"));
  EXPECT_TRUE(h.lan.IsDisabled("AT4"));
  EXPECT_FALSE(h.lan.IsDisabled("OLD"));
  EXPECT_EQ(h.monitor->FindExact("OLD"), -1);
  EXPECT_EQ(h.counters().clearedByReset, 1u);
  EXPECT_EQ(h.counters().currentlyDisabled, 2u);
  EXPECT_EQ(h.counters().totalDisabled, 2u);
  EXPECT_EQ(h.lan.AlertCount(), 2u);
  EXPECT_EQ(h.data().table[h.monitor->FindExact("AT3")].disabledTime, h.clock.Now());
  EXPECT_EQ(h.data().table[h.monitor->FindExact("AT4")].disabledTime, h.clock.Now());
  // The next failure of AT4 is one of a disabled account, not a reset.
  h.Fail("AT4");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.NewMessages(), (Lines{"Password Error By AT4 on WKS1", "Password Error Count 5"}));
}

// A limit of 1, from the command line or set remotely: the first failure
// disables the account.
TEST(PendingCommand, LimitOfOneDisablesAtTheFirstFailure) {
  {
    MonitorHarness h({"/E=1"});
    h.lan.AddUser("bob");
    h.NewMessages();
    h.Fail("bob");
    ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
    EXPECT_EQ(h.NewMessages(), (Lines{"Password Error By bob on WKS1", "Password Error Count 1",
                                      "User Account bob Disabled, 1 Errors"}));
    EXPECT_TRUE(h.lan.IsDisabled("bob"));
    EXPECT_EQ(h.counters().totalDisabled, 1u);
    EXPECT_EQ(h.lan.AlertCount(), 1u);
    // The second failure is one of a disabled account.
    h.Fail("bob");
    ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
    EXPECT_EQ(h.NewMessages(), (Lines{"Password Error By bob on WKS1", "Password Error Count 2"}));
  }
  {
    MonitorHarness h({"/E=5"});
    h.lan.AddUser("bob");
    h.lan.AddUser("carol");
    h.Fail("carol");
    ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
    EXPECT_EQ(Execute(h, 256, 1), 0);
    EXPECT_TRUE(h.lan.IsDisabled("carol"));  // at the new limit already
    h.Fail("bob");
    ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
    EXPECT_TRUE(h.lan.IsDisabled("bob"));
    EXPECT_EQ(h.counters().totalDisabled, 2u);
  }
}

TEST(PendingCommand, ClearUser) {
  MonitorHarness h({"/E=2"});
  h.lan.AddUser("ALICE");
  h.lan.AddUser("BOB");
  h.Fail("ALICE");
  h.Fail("ALICE");  // disabled
  h.Fail("BOB");    // watching
  h.Fail("GHOST");  // inactive
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  h.NewMessages();
  const ServiceCounters before = h.counters();

  EXPECT_EQ(Execute(h, 262, 0, "nobody"), 0);
  EXPECT_EQ(h.NewMessages(), Lines{});

  EXPECT_EQ(Execute(h, 262, 0, "alice"), 0);
  EXPECT_EQ(h.NewMessages(),
            (Lines{"User alice Cleared By Remote Command", "User Account ALICE Enabled"}));
  EXPECT_FALSE(h.lan.IsDisabled("ALICE"));
  EXPECT_EQ(h.counters().clearedExternally, before.clearedExternally + 1);
  EXPECT_EQ(h.counters().forgiveTimeouts, before.forgiveTimeouts);
  EXPECT_EQ(h.counters().currentlyDisabled, 0u);

  EXPECT_EQ(Execute(h, 262, 0, "Bob"), 0);
  EXPECT_EQ(Execute(h, 262, 0, "ghost"), 0);
  EXPECT_EQ(h.counters().clearedByReset, before.clearedByReset + 2);
  EXPECT_EQ(h.monitor->RecordsInUse(), 0u);
}

TEST(PendingCommand, ClearAllKeepsInactiveAndZeroesNineCounters) {
  MonitorHarness h({"/E=2"});
  h.lan.AddUser("ALICE");
  h.lan.AddUser("BOB");
  h.Fail("ALICE");
  h.Fail("ALICE");
  h.Fail("BOB");
  h.Fail("GHOST");
  h.Logon("CAROL");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  h.NewMessages();
  h.clock.Advance(50);
  EXPECT_EQ(Execute(h, 263, 0), 0);
  EXPECT_EQ(h.NewMessages(), (Lines{"Remote Cleared All Failures", "User Account ALICE Enabled"}));
  EXPECT_EQ(h.monitor->RecordsInUse(), 1u);
  EXPECT_STREQ(h.data().table[h.monitor->FindExact("GHOST")].userName, "GHOST");
  ServiceCounters zero;
  zero.startTime = h.clock.Now();
  const ServiceCounters& c = h.counters();
  EXPECT_EQ(std::memcmp(&c, &zero, sizeof c), 0);
}

TEST(PendingCommand, WatchPeriodChange) {
  MonitorHarness h;
  EXPECT_EQ(Execute(h, 264, 20000), 0);
  EXPECT_EQ(h.timer.period, 20000u);
  EXPECT_EQ(h.monitor->FastCheck(), 0u);

  // During the fast period the timer keeps 5 s until the normal period
  // resumes, then takes the new period.
  h.lan.AddUser("ALICE");
  h.Fail("ALICE");
  ASSERT_EQ(h.monitor->HandleCheck(), LoopOutcome::kContinue);
  EXPECT_EQ(h.timer.period, 5000u);
  h.NewMessages();
  EXPECT_EQ(Execute(h, 264, 40000), 0);
  EXPECT_EQ(h.NewMessages(), Lines{"Remote: Watch   = 40 Seconds"});
  EXPECT_EQ(h.timer.period, 5000u);
  EXPECT_EQ(h.monitor->FastCheck(), 1u);
  h.clock.Advance(601);
  ASSERT_EQ(h.monitor->HandleCheck(), LoopOutcome::kContinue);
  EXPECT_EQ(h.timer.period, 40000u);
}

TEST(PendingCommand, SecondHandOffWhilePendingIsRefusedAndWritesNothing) {
  MonitorHarness h;
  ASSERT_EQ(h.monitor->HandOffCommand(262, 0, "ALICE"), 0u);
  EXPECT_EQ(h.monitor->HandOffCommand(256, 2, "BOB"), kHandOffBusy);
  EXPECT_EQ(h.data().handOff.pendingArgument.load(), 0u);
  EXPECT_STREQ(h.data().handOff.clearUserName, "ALICE");
  h.monitor->RunPendingCommand();
  EXPECT_EQ(h.monitor->PendingCommand(), 0);
  EXPECT_EQ(h.settings().failureLimit, 5u);
  EXPECT_EQ(h.monitor->HandOffCommand(256, 2, nullptr), 0u);
}

TEST(PendingCommand, LongClearNameIsCutToTheField) {
  MonitorHarness h;
  const std::string name(80, 'N');
  ASSERT_EQ(h.monitor->HandOffCommand(262, 0, name.c_str()), 0u);
  EXPECT_EQ(std::string(h.data().handOff.clearUserName), std::string(49, 'N'));
}

TEST(PendingCommand, PostBetweenAnswerAndResetIsNotLost) {
  MonitorHarness h;
  // The pipe thread hands over the next change right after the executor
  // answered the first, before the executor resets the event.
  h.lan.AddUser("ALICE");
  ASSERT_EQ(h.monitor->HandOffCommand(258, 7, nullptr), 0u);
  bool again = false;
  h.lan.SetHook([&](lanserver::FakeLanServer::Op) {
    if (!again && h.monitor->PendingCommand() == 0) {
      again = true;
      EXPECT_EQ(h.monitor->HandOffCommand(265, 1, nullptr), 0u);
    }
  });
  h.Fail("ALICE");
  h.data().table[0] = WatchEntry{"ALICE", 5, h.clock.Now(), 1000, "W"};  // forgive sweep reads it
  h.monitor->RunPendingCommand();
  h.lan.SetHook(nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(h.hevCommand.Wait(0), 0u);  // still posted for the second change
  h.monitor->RunPendingCommand();
  EXPECT_EQ(h.settings().noAlerts, 1u);
  EXPECT_EQ(h.monitor->PendingCommand(), 0);
}

// The pipe thread hands over changes as fast as it may while the main
// thread executes them: every applied value belongs to its own code.
TEST(PendingCommand, NeverAppliesOneRequestsCodeWithAnothersArgument) {
  MonitorHarness h;
  constexpr uint32_t kRequests = 300;
  std::atomic<bool> stop{false};
  std::thread pipe([&] {
    for (uint32_t i = 1; i <= kRequests;) {
      // Odd values go with 258, even ones with 257.
      const int32_t code = (i % 2) != 0 ? 258 : 257;
      if (h.monitor->HandOffCommand(code, i, nullptr) == 0) {
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
    while (h.monitor->PendingCommand() > 0) std::this_thread::yield();
    stop = true;
    h.hevCommand.Post();
  });
  uint32_t applied = 0;
  while (!stop.load()) {
    ASSERT_EQ(h.hevCommand.Wait(5000), 0u);
    if (stop.load()) break;
    const uint32_t forgiveBefore = h.settings().forgiveTime;
    const uint32_t resetBefore = h.settings().resetTime;
    h.monitor->RunPendingCommand();
    if (h.settings().forgiveTime != forgiveBefore) {
      EXPECT_EQ(h.settings().forgiveTime % 2, 1u);
      ++applied;
    }
    if (h.settings().resetTime != resetBefore) {
      EXPECT_EQ(h.settings().resetTime % 2, 0u);
      ++applied;
    }
  }
  pipe.join();
  EXPECT_EQ(applied, kRequests);
  EXPECT_EQ(h.settings().resetTime, kRequests);
  EXPECT_EQ(h.settings().forgiveTime, kRequests - 1);
}

// The executor also runs when nothing is pending (a wake-up repeated after
// a failed wait). It must then leave the name field alone: the pipe thread
// may be writing the next request into it at that very moment.
TEST(PendingCommand, RunWithNothingPendingDoesNotReadTheHandOffName) {
  MonitorHarness h;
  constexpr int kRequests = 200;
  std::atomic<bool> stop{false};
  std::thread pipe([&] {
    for (int i = 0; i < kRequests;) {
      const std::string name = "USER" + std::to_string(i);
      if (h.monitor->HandOffCommand(262, 0, name.c_str()) == 0) {
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
    while (h.monitor->PendingCommand() > 0) std::this_thread::yield();
    stop = true;
  });
  while (!stop.load()) h.monitor->RunPendingCommand();
  pipe.join();
  EXPECT_EQ(h.monitor->PendingCommand(), 0);
  EXPECT_EQ(h.NewMessages(), Lines{});  // nobody was in the table
}

}  // namespace
}  // namespace gravelock::service
