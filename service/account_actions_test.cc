// Account actions: disable, verify, the forgive sweep with its counters,
// the alert switch and the administrator check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "service/testing/monitor_harness.h"

namespace gravelock::service {
namespace {

using lanserver::FakeLanServer;
using testing::MonitorHarness;
using Lines = std::vector<std::string>;

// Puts ALICE into the table as disabled by the service (limit 2).
void DisableAlice(MonitorHarness& h) {
  // The two failures reach the limit only when the harness was built with "/E=2", as each caller
  // here does. ASSERT_ leaves just this helper when it fails; the calling test still runs on.
  h.lan.AddUser("ALICE");
  h.Fail("ALICE");
  h.Fail("ALICE");
  // Fail alone disables nothing; the account is counted and disabled when the audit trail is
  // processed. NewMessages below then uses up the lines of that pass, so a caller compares only
  // what its own steps log.
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  ASSERT_TRUE(h.lan.IsDisabled("ALICE"));
  h.NewMessages();
}

// Goes through the results of DisableAccount. The result is what tells a passing failure (kFailed)
// from a lasting one (kRefused): the logged line is the same for both. An account that does not
// exist is also kFailed, but has a line of its own.
TEST(AccountActions, DisableAccountResults) {
  MonitorHarness h;
  h.lan.AddUser("ALICE");
  h.lan.AddUser("BOB", lanserver::USER_PRIV_USER, lanserver::UF_ACCOUNTDISABLE);
  h.lan.AddUser("CAROL");
  EXPECT_EQ(h.monitor->DisableAccount("ALICE"), DisableResult::kDisabled);
  EXPECT_TRUE(h.lan.IsDisabled("ALICE"));
  EXPECT_EQ(h.monitor->DisableAccount("BOB"),
            DisableResult::kAlreadyDisabled);  // already: nothing logged
  // The empty list covers ALICE as well: a successful DisableAccount logs nothing itself. The
  // "Disabled, n Errors" line seen in other tests comes with the pass that counts failures.
  EXPECT_EQ(h.NewMessages(), Lines{});
  EXPECT_EQ(h.monitor->DisableAccount("NOBODY"), DisableResult::kFailed);
  // A passing failure of the write, and one that says the account is never
  // to be locked.
  h.lan.FailNext(FakeLanServer::Op::kUserSetInfo, lanserver::NERR_NetworkBusy);
  // FailNext spoils one call only, so it is armed again before each attempt on CAROL.
  EXPECT_EQ(h.monitor->DisableAccount("CAROL"), DisableResult::kFailed);
  h.lan.FailNext(FakeLanServer::Op::kUserSetInfo, lanserver::ERROR_ACCESS_DENIED);
  EXPECT_EQ(h.monitor->DisableAccount("CAROL"), DisableResult::kRefused);
  EXPECT_FALSE(h.lan.IsDisabled("CAROL"));
  // The read after a good size query fails.
  int getInfoCalls = 0;
  h.lan.SetHook([&](FakeLanServer::Op op) {
    // Call 1 is the size query and call 2 the read. Arming the failure inside the hook at the
    // second call lets the first succeed; with == rather than >=, it is armed only once.
    if (op == FakeLanServer::Op::kUserGetInfo && ++getInfoCalls == 2) {
      h.lan.FailNext(op, lanserver::NERR_DiskIO);
    }
  });
  EXPECT_EQ(h.monitor->DisableAccount("CAROL"), DisableResult::kFailed);
  h.lan.SetHook(nullptr);
  EXPECT_FALSE(h.lan.IsDisabled("CAROL"));
  // The three equal lines for CAROL stand for the busy write, the refused write and the failed
  // read, in that order.
  EXPECT_EQ(h.NewMessages(),
            (Lines{"User NOBODY not found to disable", "Unable to disable User CAROL",
                   "Unable to disable User CAROL", "Unable to disable User CAROL"}));
}

// A yes or a no is answered without a log line; only the lookup that failed logs, and its answer
// carries a code other than 0 so the caller can tell why.
TEST(AccountActions, VerifyDisabledResults) {
  MonitorHarness h;
  h.lan.AddUser("ALICE");
  h.lan.AddUser("BOB", lanserver::USER_PRIV_USER, lanserver::UF_ACCOUNTDISABLE);
  EXPECT_EQ(h.monitor->VerifyDisabled("ALICE").kind, AccountAnswer::Kind::kNo);
  EXPECT_EQ(h.monitor->VerifyDisabled("BOB").kind, AccountAnswer::Kind::kYes);
  const AccountAnswer missing = h.monitor->VerifyDisabled("NOBODY");
  EXPECT_EQ(missing.kind, AccountAnswer::Kind::kFailed);
  EXPECT_NE(missing.code, 0u);
  EXPECT_EQ(h.NewMessages(), Lines{"User NOBODY not found to verify"});
}

// "/F=10" is in minutes, so the forgive time is 10 * 60 = 600 seconds and the comparison is
// strict: at 600 the account stays disabled, at 601 it is enabled. The release also frees the
// record, lowers currentlyDisabled and counts one forgiveTimeouts.
TEST(AccountActions, ForgiveSweepEnablesAfterForgiveTime) {
  MonitorHarness h({"/E=2", "/F=10"});
  DisableAlice(h);
  h.clock.Advance(600);  // exactly the forgive time: not yet
  h.monitor->ForgiveSweep();
  EXPECT_TRUE(h.lan.IsDisabled("ALICE"));
  h.clock.Advance(1);
  h.monitor->ForgiveSweep();
  EXPECT_FALSE(h.lan.IsDisabled("ALICE"));
  EXPECT_EQ(h.NewMessages(), Lines{"User Account ALICE Enabled"});
  EXPECT_EQ(h.monitor->RecordsInUse(), 0u);
  EXPECT_EQ(h.counters().currentlyDisabled, 0u);
  EXPECT_EQ(h.counters().forgiveTimeouts, 1u);
}

// Flags of 0 take the disable bit away behind the service's back. Once the 60 seconds are over,
// the sweep finds nothing to enable: it frees the record and counts the release under
// clearedExternally, not forgiveTimeouts.
TEST(AccountActions, ForgiveSweepFindsAccountEnabledByHand) {
  MonitorHarness h({"/E=2", "/F=1"});
  DisableAlice(h);
  ASSERT_TRUE(h.lan.SetUserFlags("ALICE", 0));
  h.clock.Advance(61);
  h.monitor->ForgiveSweep();
  EXPECT_EQ(h.NewMessages(), Lines{"User Account ALICE Was Reset Externally"});
  EXPECT_EQ(h.monitor->RecordsInUse(), 0u);
  EXPECT_EQ(h.counters().clearedExternally, 1u);
  EXPECT_EQ(h.counters().currentlyDisabled, 0u);
  EXPECT_EQ(h.counters().forgiveTimeouts, 0u);
}

// An enable that fails because the account is gone does not free the record. It is tried, and
// logged, at each sweep, and currentlyDisabled still counts it; the second sweep shows that the
// first did not drop it.
TEST(AccountActions, DeletedAccountStaysInTheTable) {
  MonitorHarness h({"/E=2", "/F=1"});
  DisableAlice(h);
  ASSERT_TRUE(h.lan.RemoveUser("ALICE"));
  h.clock.Advance(61);
  h.monitor->ForgiveSweep();
  h.monitor->ForgiveSweep();
  EXPECT_EQ(h.NewMessages(),
            (Lines{"User ALICE not found to enable", "User ALICE not found to enable"}));
  EXPECT_EQ(h.monitor->RecordsInUse(), 1u);
  EXPECT_EQ(h.counters().currentlyDisabled, 1u);
}

TEST(AccountActions, ReleasePendingRecordCountsOnceHoweverOftenEnablingFails) {
  MonitorHarness h({"/E=2"});
  DisableAlice(h);
  // RELEASE_PENDING in place of a time makes the record due at once: the clock is not moved in
  // this test. Such a release counts under clearedExternally, even though the service itself
  // enables the account.
  h.data().table[0].disabledTime = RELEASE_PENDING;
  h.lan.FailAlways(FakeLanServer::Op::kUserSetInfo, lanserver::ERROR_ACCESS_DENIED);
  // Each failed sweep logs its line but must leave the counters alone. If they moved per attempt,
  // one release would be counted four times here instead of once.
  for (int i = 0; i < 3; ++i) h.monitor->ForgiveSweep();
  EXPECT_EQ(h.NewMessages(), Lines(3, "Unable to enable User ALICE"));
  // Nothing was released yet: no counter moved, none went below 0.
  EXPECT_EQ(h.counters().forgiveTimeouts, 0u);
  EXPECT_EQ(h.counters().clearedExternally, 0u);
  h.lan.ClearFailures();
  h.monitor->ForgiveSweep();
  EXPECT_EQ(h.NewMessages(), Lines{"User Account ALICE Enabled"});
  EXPECT_EQ(h.counters().clearedExternally, 1u);
  EXPECT_EQ(h.counters().forgiveTimeouts, 0u);
  EXPECT_EQ(h.counters().currentlyDisabled, 0u);
}

// Here the pending account is already enabled when the sweep looks. It still counts one
// clearedExternally, and forgiveTimeouts must stay as it is: an unsigned 32-bit counter lowered
// from 0 wraps to 4294967295.
TEST(AccountActions, ReleasePendingFoundEnabledDoesNotTouchForgiveTimeouts) {
  MonitorHarness h({"/E=2"});
  DisableAlice(h);
  h.data().table[0].disabledTime = RELEASE_PENDING;
  ASSERT_TRUE(h.lan.SetUserFlags("ALICE", 0));
  h.monitor->ForgiveSweep();
  EXPECT_EQ(h.NewMessages(), Lines{"User Account ALICE Was Reset Externally"});
  EXPECT_EQ(h.counters().clearedExternally, 1u);
  EXPECT_EQ(h.counters().forgiveTimeouts, 0u);  // would read 4294967295
}

TEST(AccountActions, CurrentlyDisabledNeverGoesBelowZero) {
  MonitorHarness h({"/E=2", "/F=1"});
  DisableAlice(h);
  // The record stays in the table while the counter is set to 0, so the release below has nothing
  // left to subtract from and must leave it at 0.
  h.counters().currentlyDisabled = 0;  // as after a clear-all
  h.clock.Advance(61);
  h.monitor->ForgiveSweep();
  EXPECT_EQ(h.counters().currentlyDisabled, 0u);
}

// A disable that failed at the limit (the store locked past its wait) is
// tried again at the next failure and at the sweeps, and the account is
// never taken for one somebody enabled.
TEST(AccountActions, DisableThatFailedIsRetriedAndNeverTakenForAnExternalReset) {
  MonitorHarness h({"/E=2"});
  h.lan.AddUser("ALICE");
  // Starting from 1 makes a mistake visible: if ALICE, who is still enabled, were taken for an
  // external reset, this count would fall to 0.
  h.counters().currentlyDisabled = 1;  // another account the service disabled
  h.lan.FailAlways(FakeLanServer::Op::kUserSetInfo, lanserver::NERR_NetworkBusy);
  h.Fail("ALICE");
  h.Fail("ALICE");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.Messages().end()[-2], "Unable to disable User ALICE");
  EXPECT_EQ(h.Messages().back(), "Password Error Count 2");
  // A disabledTime of 0 marks a record that is only counting failures. It must stay 0 when the
  // disable fails, or a later pass would treat the enabled account as one that somebody released.
  EXPECT_EQ(h.data().table[0].disabledTime, 0u);
  h.clock.Advance(10);
  h.Fail("ALICE");
  h.NewMessages();
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.NewMessages(), (Lines{"Password Error By ALICE on WKS1",
                                    "Unable to disable User ALICE", "Password Error Count 3"}));
  // Counting goes on past the limit of 2 while the disable keeps failing, which is why the line
  // logged on success further down says 4 errors and not 2.
  EXPECT_EQ(h.data().table[0].failureCount, 3u);
  EXPECT_EQ(h.counters().currentlyDisabled, 1u);  // the other account still counts
  EXPECT_EQ(h.counters().clearedExternally, 0u);
  // The store is free again: the next failure disables.
  h.lan.ClearFailures();
  h.Fail("ALICE");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.NewMessages(),
            (Lines{"Password Error By ALICE on WKS1", "User Account ALICE Disabled, 4 Errors"}));
  EXPECT_TRUE(h.lan.IsDisabled("ALICE"));
  // The 1 set at the start plus ALICE, counted only now that her disable succeeded.
  EXPECT_EQ(h.counters().currentlyDisabled, 2u);
}

TEST(AccountActions, DisableThatFailedIsRetriedByTheSweep) {
  MonitorHarness h({"/E=2"});
  h.lan.AddUser("ALICE");
  h.lan.FailNext(FakeLanServer::Op::kUserSetInfo, lanserver::NERR_NetworkBusy);
  h.Fail("ALICE");
  h.Fail("ALICE");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  ASSERT_FALSE(h.lan.IsDisabled("ALICE"));
  h.clock.Advance(121);
  h.NewMessages();
  // No failure is added between the two passes, so the wake-up works from the record alone: its
  // stored count of 2 gives "2 Errors". The late disable counts and raises its alert just like one
  // made at the failure.
  ASSERT_EQ(h.monitor->HandleWakeup(0, kCheckUserValue), LoopOutcome::kContinue);
  EXPECT_EQ(h.NewMessages(), Lines{"User Account ALICE Disabled, 2 Errors"});
  EXPECT_TRUE(h.lan.IsDisabled("ALICE"));
  EXPECT_EQ(h.counters().totalDisabled, 1u);
  EXPECT_EQ(h.lan.AlertCount(), 1u);
}

// A disable the LAN Server refuses for good (the host backend's never_lock
// accounts answer 5; an account another directory holds, 2226) is logged at
// the failure that reached the limit and not tried again at every sweep; the
// account's next failure tries it (and logs it) again.
TEST(AccountActions, DisableRefusedForGoodIsNotRetriedByTheSweeps) {
  for (const uint32_t code : {lanserver::ERROR_ACCESS_DENIED, lanserver::NERR_NotPrimary}) {
    SCOPED_TRACE(code);
    MonitorHarness h({"/E=2"});
    h.lan.AddUser("ROOT");
    h.lan.FailAlways(FakeLanServer::Op::kUserSetInfo, code);
    h.Fail("ROOT");
    h.Fail("ROOT");
    ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
    EXPECT_EQ(h.Messages().end()[-2], "Unable to disable User ROOT");
    // The number of writes asked for is the real measure here: one for the failure that reached
    // the limit, and still one after the three sweeps below.
    EXPECT_EQ(h.lan.Calls(FakeLanServer::Op::kUserSetInfo), 1);
    h.NewMessages();
    for (int sweep = 0; sweep < 3; ++sweep) {
      h.clock.Advance(121);
      ASSERT_EQ(h.monitor->HandleWakeup(0, kCheckUserValue), LoopOutcome::kContinue);
    }
    // Only the refusal line is ruled out, so other lines a wake-up may log do not break the test.
    for (const std::string& line : h.NewMessages()) EXPECT_NE(line, "Unable to disable User ROOT");
    EXPECT_EQ(h.lan.Calls(FakeLanServer::Op::kUserSetInfo), 1);
    EXPECT_EQ(h.data().table[0].failureCount, 2u);  // still watched at the limit
    EXPECT_EQ(h.data().table[0].disabledTime, 0u);
    // A new failure asks again, taking the writes from 1 to 2, and the refusal then holds for the
    // sweeps once more: the wake-up after it leaves the number at 2.
    h.Fail("ROOT");
    ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
    EXPECT_EQ(h.NewMessages(), (Lines{"Password Error By ROOT on WKS1",
                                      "Unable to disable User ROOT", "Password Error Count 3"}));
    EXPECT_EQ(h.lan.Calls(FakeLanServer::Op::kUserSetInfo), 2);
    h.clock.Advance(121);
    ASSERT_EQ(h.monitor->HandleWakeup(0, kCheckUserValue), LoopOutcome::kContinue);
    EXPECT_EQ(h.lan.Calls(FakeLanServer::Op::kUserSetInfo), 2);
    EXPECT_EQ(h.counters().totalDisabled, 0u);
  }
}

// Many failures past the limit in one pass (a flood of root's): a disable
// refused for good is asked once that pass, every failure still logs the
// refusal, and the next pass asks again. A refusal that may pass (busy)
// is asked at every failure.
TEST(AccountActions, DisableRefusedForGoodIsAskedOncePerPass) {
  // Five failures with a limit of 2 give four at or past the limit (counts 2 to 5). A busy store
  // is therefore asked 4 times in the first pass, a lasting refusal once.
  const struct {
    uint32_t code;
    int asksInFirstPass;
  } cases[] = {{lanserver::ERROR_ACCESS_DENIED, 1},
               {lanserver::NERR_NotPrimary, 1},
               {lanserver::NERR_NetworkBusy, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    MonitorHarness h({"/E=2"});
    h.lan.AddUser("ROOT");
    h.lan.FailAlways(FakeLanServer::Op::kUserSetInfo, c.code);
    for (int i = 0; i < 5; ++i) h.Fail("ROOT");
    ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
    Lines expected = {"Password Error By ROOT on WKS1", "Password Error Count 1",
                      "Password Error By ROOT on WKS1"};
    // The list already holds failure 1 and the opening line of failure 2, so that line is added
    // only from count 3 on. In all there are 2 + 4 * 3 = 14 lines, the same for every code, since
    // a refusal is logged even when the write is not asked for again.
    for (int count = 2; count <= 5; ++count) {
      if (count > 2) expected.push_back("Password Error By ROOT on WKS1");
      expected.push_back("Unable to disable User ROOT");
      expected.push_back("Password Error Count " + std::to_string(count));
    }
    const Lines seen = h.NewMessages();
    // Nothing was read from the log before, so earlier lines may come first and only the tail is
    // compared. The size check must stop the test here, or seen.end() minus the length could point
    // before the beginning.
    ASSERT_GE(seen.size(), expected.size());
    EXPECT_EQ(Lines(seen.end() - static_cast<std::ptrdiff_t>(expected.size()), seen.end()),
              expected);
    EXPECT_EQ(h.lan.Calls(FakeLanServer::Op::kUserSetInfo), c.asksInFirstPass);
    h.Fail("ROOT");
    h.Fail("ROOT");
    ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
    // Two more failures in a new pass: a lasting refusal is asked once more (1 + 1 = 2), a busy
    // store at both (4 + 2 = 6).
    EXPECT_EQ(h.lan.Calls(FakeLanServer::Op::kUserSetInfo),
              c.asksInFirstPass + (c.asksInFirstPass == 1 ? 1 : 2));
    EXPECT_EQ(h.NewMessages(),
              (Lines{"Password Error By ROOT on WKS1", "Unable to disable User ROOT",
                     "Password Error Count 6", "Password Error By ROOT on WKS1",
                     "Unable to disable User ROOT", "Password Error Count 7"}));
    EXPECT_EQ(h.data().table[0].disabledTime, 0u);
    // Once the refusal is lifted, the next pass disables.
    h.lan.ClearFailures();
    // The disable needs a new pass as well as a lifted refusal, because a lasting refusal is
    // remembered until the pass ends.
    h.Fail("ROOT");
    ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
    EXPECT_TRUE(h.lan.IsDisabled("ROOT"));
  }
}

TEST(AccountActions, AlertsCanBeOffAndAlertErrorsAreLogged) {
  {
    // "/Q" silences the alert only; the account is disabled and logged as usual. Messages is read
    // here because DisableAlice has already used up the new lines.
    MonitorHarness h({"/E=2", "/Q"});
    DisableAlice(h);
    EXPECT_EQ(h.lan.AlertCount(), 0u);
    EXPECT_EQ(h.Messages().back(), "User Account ALICE Disabled, 2 Errors");
  }
  {
    MonitorHarness h({"/E=1"});
    h.lan.AddUser("A.B.C");
    h.lan.FailNext(FakeLanServer::Op::kAlertRaise, lanserver::NERR_BadEventName);
    EXPECT_EQ(h.monitor->RaiseDisableAlert("A.B.C", "WKS"), lanserver::NERR_BadEventName);
    EXPECT_EQ(h.NewMessages(), Lines{"Error Notifying Alert Admin of Event"});
    EXPECT_EQ(h.monitor->RaiseDisableAlert("A.B.C", "WKS"), 0u);
    const auto alert = h.lan.Alerts().back();
    // The text starts at byte 42 of the record as two zero-terminated strings, one right after the
    // other, so the second begins one past the first's terminator.
    const char* text = reinterpret_cast<const char*>(alert.record.data()) + 42;
    // No failure was made for this account, so the 1 is the limit from "/E=1"; the 120 minutes are
    // the forgive time when no "/F" is given.
    EXPECT_STREQ(text, "User A.B.C disabled due to 1 bad password entries.");
    EXPECT_STREQ(text + std::strlen(text) + 1, "Account Will be re-activated In 120 minutes.");
  }
}

// Names match without regard to case. An unknown user is kRefused here, where VerifyDisabled
// answers kFailed, and nothing is logged for it.
TEST(AccountActions, IsAdministrator) {
  MonitorHarness h;
  h.lan.AddUser("BOSS", lanserver::USER_PRIV_ADMIN);
  h.lan.AddUser("ALICE", lanserver::USER_PRIV_USER);
  EXPECT_EQ(h.monitor->IsAdministrator("BOSS").kind, AccountAnswer::Kind::kYes);
  EXPECT_EQ(h.monitor->IsAdministrator("boss").kind, AccountAnswer::Kind::kYes);
  EXPECT_EQ(h.monitor->IsAdministrator("ALICE").kind, AccountAnswer::Kind::kNo);
  EXPECT_EQ(h.monitor->IsAdministrator("NOBODY").kind, AccountAnswer::Kind::kRefused);
  EXPECT_EQ(h.NewMessages(), Lines{});  // the pipe thread's check logs nothing

  MonitorHarness s({"/S"});
  s.lan.AddUser("BOSS", lanserver::USER_PRIV_ADMIN);
  EXPECT_EQ(s.monitor->IsAdministrator("BOSS").kind, AccountAnswer::Kind::kRefused);
  // With "/S" even an administrator is refused, and before the account is looked up: no read
  // reaches the LAN Server.
  EXPECT_EQ(s.lan.Calls(FakeLanServer::Op::kUserGetInfo), 0);
}

}  // namespace
}  // namespace gravelock::service
