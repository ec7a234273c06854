// Audit trail processing: the failure rule, the marker, logons, the table's
// limits and hostile names, against the in-memory LAN Server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lanserver/audit_entry.h"
#include "platform/coding.h"
#include "service/testing/monitor_harness.h"

namespace gravelock::service {
namespace {

using lanserver::FakeLanServer;
using testing::MonitorHarness;
using Lines = std::vector<std::string>;

TEST(AuditTrail, LimitFailuresInOnePassDisableTheAccount) {
  MonitorHarness h({"/E=3"});
  h.lan.AddUser("ALICE");
  h.NewMessages();
  for (int i = 0; i < 3; ++i) h.Fail("ALICE");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.NewMessages(),
            (Lines{"Password Error By ALICE on WKS1", "Password Error Count 1",
                   "Password Error By ALICE on WKS1", "Password Error Count 2",
                   "Password Error By ALICE on WKS1", "User Account ALICE Disabled, 3 Errors"}));
  EXPECT_TRUE(h.lan.IsDisabled("ALICE"));
  ASSERT_EQ(h.lan.AlertCount(), 1u);
  const auto alert = h.lan.Alerts()[0];
  EXPECT_EQ(alert.eventName, "ADMIN");
  EXPECT_EQ(alert.size, lanserver::kAlertSize);
  EXPECT_EQ(alert.timeoutMs, 1000u);
  const char* text = reinterpret_cast<const char*>(alert.record.data());
  EXPECT_STREQ(text + 4, "ADMIN");
  EXPECT_STREQ(text + 22, "Gravelock");
  EXPECT_EQ(alert.record[38] | (alert.record[39] << 8), 3614);
  EXPECT_EQ(alert.record[40] | (alert.record[41] << 8), 2);
  const std::string first = text + 42;
  EXPECT_EQ(first, "User ALICE disabled due to 3 bad password entries.");
  EXPECT_STREQ(text + 42 + first.size() + 1, "Account Will be re-activated In 120 minutes.");
  const ServiceCounters& c = h.counters();
  EXPECT_EQ(c.passwordFailures, 3u);
  EXPECT_EQ(c.accountsTracked, 1u);
  EXPECT_EQ(c.totalDisabled, 1u);
  EXPECT_EQ(c.currentlyDisabled, 1u);
  const WatchEntry& e = h.data().table[0];
  EXPECT_STREQ(e.userName, "ALICE");
  EXPECT_EQ(e.failureCount, 3u);
  EXPECT_EQ(e.disabledTime, h.clock.Now());
  // The first failure switched the timer to the fast period, once.
  EXPECT_EQ(h.timer.starts.back(), 5000u);
  EXPECT_EQ(h.timer.starts.size(), 2u);
  EXPECT_EQ(h.monitor->FastCheck(), 1u);
  EXPECT_EQ(h.data().fastSince, h.clock.Now());
}

// Records what the log file holds each time the service tells of an event.
struct LogAtEvent final : AccountEventSink {
  explicit LogAtEvent(MonitorHarness& h) : h(h) {}
  bool AccountChanged(const AccountEvent&) override {
    seen.push_back(h.Messages());
    return true;
  }
  MonitorHarness& h;
  std::vector<Lines> seen;
};

// A pass writes its lines together, but each line that led to an action is
// in the file before the action: the disable, the alert and the event.
TEST(AuditTrail, PassLinesAreInTheFileBeforeTheDisableIsMadeOrTold) {
  MonitorHarness h({"/E=2"});
  h.lan.AddUser("ALICE");
  h.lan.AddUser("BOB");
  LogAtEvent event(h);
  h.monitor->SetEventSink(&event);
  h.NewMessages();
  std::vector<Lines> atDisable, atAlert;
  h.lan.SetHook([&](FakeLanServer::Op op) {
    if (op == FakeLanServer::Op::kUserSetInfo) atDisable.push_back(h.Messages());
    if (op == FakeLanServer::Op::kAlertRaise) atAlert.push_back(h.Messages());
  });
  h.Fail("BOB");
  h.Fail("ALICE");
  h.Fail("ALICE");
  h.Fail("BOB");
  h.Fail("CAROL");  // no such account: after the last action
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  h.lan.SetHook(nullptr);
  const Lines all{"Password Error By BOB on WKS1",   "Password Error Count 1",
                  "Password Error By ALICE on WKS1", "Password Error Count 1",
                  "Password Error By ALICE on WKS1", "User Account ALICE Disabled, 2 Errors",
                  "Password Error By BOB on WKS1",   "User Account BOB Disabled, 2 Errors",
                  "Password Error By CAROL on WKS1", "Password Error Count 1",
                  "User CAROL not found to verify"};
  auto upTo = [&](size_t n) { return Lines(all.begin(), all.begin() + static_cast<long>(n)); };
  EXPECT_EQ(atDisable, (std::vector<Lines>{upTo(5), upTo(7)}));
  EXPECT_EQ(atAlert, (std::vector<Lines>{upTo(6), upTo(8)}));
  EXPECT_EQ(event.seen, (std::vector<Lines>{upTo(6), upTo(8)}));
  EXPECT_EQ(h.NewMessages(), all);  // the rest when the pass ends
  EXPECT_TRUE(h.lan.IsDisabled("ALICE"));
  EXPECT_TRUE(h.lan.IsDisabled("BOB"));
}

TEST(AuditTrail, AboveTheLimitAsksLanServerOnlyAfterFiveSeconds) {
  MonitorHarness h({"/E=2"});
  h.lan.AddUser("ALICE");
  h.Fail("ALICE");
  h.Fail("ALICE");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  h.NewMessages();
  h.lan.ResetCalls();

  h.clock.Advance(5);  // not more than 5 seconds after disabling
  h.Fail("ALICE");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.lan.Calls(FakeLanServer::Op::kUserGetInfo), 0);
  EXPECT_EQ(h.NewMessages(), (Lines{"Password Error By ALICE on WKS1", "Password Error Count 3"}));

  h.clock.Advance(1);
  h.Fail("ALICE");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_GT(h.lan.Calls(FakeLanServer::Op::kUserGetInfo), 0);
  EXPECT_EQ(h.NewMessages(), (Lines{"Password Error By ALICE on WKS1", "Password Error Count 4"}));

  // An administrator enables the account by hand: the next failure restarts.
  ASSERT_TRUE(h.lan.SetUserFlags("ALICE", 0));
  h.Fail("ALICE");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.NewMessages(),
            (Lines{"Password Error By ALICE on WKS1", "User Account ALICE Was Reset Externally"}));
  const WatchEntry& e = h.data().table[0];
  EXPECT_EQ(e.failureCount, 1u);
  EXPECT_EQ(e.disabledTime, 0u);
  EXPECT_EQ(h.counters().currentlyDisabled, 0u);
  EXPECT_EQ(h.counters().clearedExternally, 1u);
  EXPECT_EQ(h.counters().accountsTracked, 2u);
}

TEST(AuditTrail, UnknownAccountBecomesInactive) {
  MonitorHarness h;
  h.Fail("NOBODY");
  h.Fail("NOBODY");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.NewMessages(),
            (Lines{"Password Error By NOBODY on WKS1", "Password Error Count 1",
                   "User NOBODY not found to verify", "Password Error By NOBODY on WKS1",
                   "Password Error Count 2, Already Disabled"}));
  EXPECT_EQ(h.data().table[0].disabledTime, INACTIVE);
}

TEST(AuditTrail, AccountDisabledByHandIsInactiveAndNeverTouched) {
  MonitorHarness h({"/E=2"});
  h.lan.AddUser("BOB", lanserver::USER_PRIV_USER, lanserver::UF_ACCOUNTDISABLE);
  h.Fail("BOB");
  h.Fail("BOB");
  h.Fail("BOB");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.data().table[0].disabledTime, INACTIVE);
  EXPECT_EQ(h.lan.Calls(FakeLanServer::Op::kUserSetInfo), 0);
  EXPECT_EQ(h.lan.AlertCount(), 0u);
  EXPECT_EQ(h.Messages().back(), "Password Error Count 3, Already Disabled");
}

TEST(AuditTrail, GapLongerThanResetTimeRestartsTheCount) {
  MonitorHarness h({"/R=10"});
  h.lan.AddUser("ALICE");
  h.Fail("ALICE");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  h.clock.Advance(600);  // exactly the reset time: still counting
  h.Fail("ALICE");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.data().table[0].failureCount, 2u);
  h.clock.Advance(601);  // one second past it
  h.Fail("ALICE");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.Messages().back(), "Password Error Count 1");
  EXPECT_EQ(h.data().table[0].failureCount, 1u);
  EXPECT_EQ(h.counters().accountsTracked, 2u);
  EXPECT_EQ(h.counters().clearedByReset, 1u);
}

TEST(AuditTrail, MarkerIsNeverHandledTwice) {
  MonitorHarness h;
  h.lan.AddUser("ALICE");
  h.lan.AddUser("BOB");
  // Written before the start: never handled.
  h.Fail("ALICE");
  ASSERT_EQ(h.monitor->InitAuditMarker(), 0u);
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.counters().passwordFailures, 0u);

  h.Fail("ALICE");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.counters().passwordFailures, 1u);

  // Same time and type as the marker, another user: handled.
  ASSERT_TRUE(h.lan.AppendAudit(h.auditTime, lanserver::AE_BADPW, "BOB", "WKS1"));
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.counters().passwordFailures, 2u);
  // Same time, type, user and computer (letters' case ignored): a new
  // failure all the same, handled once.
  ASSERT_TRUE(h.lan.AppendAudit(h.auditTime, lanserver::AE_BADPW, "bob", "wks1"));
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.counters().passwordFailures, 3u);
  // Same time, other computer: handled.
  ASSERT_TRUE(h.lan.AppendAudit(h.auditTime, lanserver::AE_BADPW, "BOB", "WKS2"));
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.counters().passwordFailures, 4u);
}

// Two failures of bob from WKS1 in one second, a pass, and three more in
// that second: all five count, and the account is disabled at five.
TEST(AuditTrail, IdenticalFailuresOfOneSecondAcrossTwoPassesAllCount) {
  MonitorHarness h({"/E=5"});
  h.lan.AddUser("bob");
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(h.lan.AppendAudit(2000, lanserver::AE_BADPW, "bob", "WKS1"));
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(h.lan.AppendAudit(2000, lanserver::AE_BADPW, "bob", "WKS1"));
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.counters().passwordFailures, 5u);
  EXPECT_EQ(h.data().table[0].failureCount, 5u);
  EXPECT_TRUE(h.lan.IsDisabled("bob"));
}

// More new entries than one read holds: every one is counted.
TEST(AuditTrail, TenThousandFailuresInOnePeriodAllCount) {
  MonitorHarness h({"/E=100000"});
  for (int i = 0; i < 10; ++i) h.lan.AddUser(("USER" + std::to_string(i)).c_str());
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(h.lan.AppendAudit(3000 + static_cast<uint32_t>(i / 100), lanserver::AE_BADPW,
                                  ("USER" + std::to_string(i % 10)).c_str(), "WORKSTATION0001"));
  }
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.counters().passwordFailures, 10000u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(h.data().table[i].failureCount, 1000u);
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.counters().passwordFailures, 10000u);
}

TEST(AuditTrail, ClockSetBackAnHourStillCountsAndLogsOneLine) {
  MonitorHarness h({"/E=3"});
  h.lan.AddUser("bob");
  ASSERT_TRUE(h.lan.AppendAudit(9000, lanserver::AE_BADPW, "bob", "WKS1"));
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  h.NewMessages();
  ASSERT_TRUE(h.lan.AppendAudit(5400, lanserver::AE_BADPW, "bob", "WKS1"));
  ASSERT_TRUE(h.lan.AppendAudit(5401, lanserver::AE_BADPW, "bob", "WKS1"));
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.NewMessages(),
            (Lines{"Password Error By bob on WKS1", "Password Error Count 2",
                   "Password Error By bob on WKS1", "User Account bob Disabled, 3 Errors",
                   "Audit Log Clock Set Back 3600 Seconds, Older Entries Read As New"}));
}

// Only a handled type (password error, logon) can be the marker: with a
// start-up marker of another type, a later entry of that type in the same
// second is not taken for it, so the failure before it is still handled.
TEST(AuditTrail, MarkerOfAnotherTypeMatchesNoEntry) {
  MonitorHarness h;
  h.lan.AddUser("ALICE");
  ASSERT_TRUE(h.lan.AppendAudit(h.auditTime, 2, nullptr, nullptr));
  ASSERT_EQ(h.monitor->InitAuditMarker(), 0u);
  ASSERT_EQ(h.data().marker.markerType, 2u);
  ASSERT_TRUE(h.lan.AppendAudit(h.auditTime, lanserver::AE_BADPW, "ALICE", "WKS1"));
  ASSERT_TRUE(h.lan.AppendAudit(h.auditTime, 2, nullptr, nullptr));
  for (int pass = 0; pass < 3; ++pass) ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.counters().passwordFailures, 1u);
}

// An emptied trail no longer holds the marker: what is on it is new,
// whatever its time, and is handled once.
TEST(AuditTrail, EmptiedTrailIsReadAsNew) {
  MonitorHarness h;
  h.lan.AddUser("ALICE");
  h.Fail("ALICE");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  h.lan.ClearAudit();
  ASSERT_TRUE(h.lan.AppendAudit(10, lanserver::AE_BADPW, "ALICE", "WKS1"));
  h.NewMessages();
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.counters().passwordFailures, 2u);
  EXPECT_EQ(h.NewMessages().back(), "Audit Log Changed, 1 Entries Read As New");
  h.Fail("ALICE");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.counters().passwordFailures, 3u);
}

TEST(AuditTrail, OnlyPasswordErrorsCountAndOtherTypesArePassedOver) {
  MonitorHarness h;
  h.lan.AddUser("ALICE");
  ASSERT_TRUE(h.lan.AppendAudit(++h.auditTime, 2, "ALICE", "WKS1"));
  ASSERT_TRUE(h.lan.AppendAudit(++h.auditTime, 15, "ALICE", "WKS1"));
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.counters().passwordFailures, 0u);
  EXPECT_EQ(h.monitor->RecordsInUse(), 0u);
}

TEST(AuditTrail, ValidLogons) {
  struct Case {
    std::vector<std::string> args;
    bool watched;
    Lines lines;
    bool recordStays;
  };
  const Case cases[] = {
      {{}, true, {"User alice Errors Cleared By Logon From WKS9"}, false}, {{}, false, {}, false},
      {{"/V"}, false, {"User alice Logged On From WKS9"}, false},          {{"/N"}, true, {}, true},
      {{"/N", "/V"}, true, {"User alice Logged On From WKS9"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    MonitorHarness h(c.args);
    h.lan.AddUser("ALICE");
    if (c.watched) h.Fail("ALICE");
    ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
    h.NewMessages();
    h.Logon("alice", "WKS9");
    ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
    EXPECT_EQ(h.NewMessages(), c.lines);
    EXPECT_EQ(h.counters().validLogons, 1u);
    EXPECT_EQ(h.counters().clearedByLogon, c.watched && !c.recordStays ? 1u : 0u);
    EXPECT_EQ(h.monitor->RecordsInUse(), c.recordStays ? 1u : 0u);
  }
}

TEST(AuditTrail, EntriesWithoutNamesAreCountedOnce) {
  MonitorHarness h;
  h.lan.AddUser("ALICE");
  // A logon without a user and a failure without a computer: neither can
  // be matched by the names-present rule, so both must become the marker.
  ASSERT_TRUE(h.lan.AppendAudit(++h.auditTime, lanserver::AE_LOGON, nullptr, "WKS1"));
  ASSERT_TRUE(h.lan.AppendAudit(++h.auditTime, lanserver::AE_BADPW, "ALICE", nullptr));
  for (int pass = 0; pass < 4; ++pass) ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.counters().validLogons, 1u);
  EXPECT_EQ(h.counters().passwordFailures, 1u);
  EXPECT_EQ(h.data().table[0].failureCount, 1u);
  EXPECT_EQ(h.Messages().end()[-2], "Password Error By ALICE on ");

  ASSERT_TRUE(h.lan.AppendAudit(++h.auditTime, lanserver::AE_LOGON, nullptr, nullptr));
  for (int pass = 0; pass < 3; ++pass) ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.counters().validLogons, 2u);
}

TEST(AuditTrail, TableHoldsFiveHundredAccounts) {
  MonitorHarness h({"/E=100"});
  for (int i = 0; i < 501; ++i) {
    h.lan.AddUser("U" + std::to_string(i));
    h.Fail(("U" + std::to_string(i)).c_str());
  }
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.monitor->RecordsInUse(), 500u);
  EXPECT_STREQ(h.data().table[499].userName, "U499");
  EXPECT_EQ(h.Messages().end()[-2], "Password Error By U500 on WKS1");
  EXPECT_EQ(h.Messages().back(), "ERROR: Buffer Overflow");
  EXPECT_EQ(h.counters().passwordFailures, 501u);
  EXPECT_EQ(h.counters().accountsTracked, 500u);

  // A freed slot below used ones is the next one taken.
  h.Logon("u7");
  h.Fail("NEW");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_STREQ(h.data().table[7].userName, "NEW");
  EXPECT_EQ(h.monitor->RecordsInUse(), 500u);
}

// The domain takes bob, BOB and Bob for one account: so does the table.
TEST(AuditTrail, NamesDifferingInCaseShareOneRecord) {
  MonitorHarness h({"/E=3"});
  h.lan.AddUser("bob");
  h.NewMessages();
  h.Fail("bob", "WKS1");
  h.Fail("BOB", "WKS2");
  h.Fail("Bob", "WKS3");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.monitor->RecordsInUse(), 1u);
  EXPECT_STREQ(h.data().table[0].userName, "bob");       // the first spelling
  EXPECT_STREQ(h.data().table[0].computerName, "WKS1");  // the first failure's
  EXPECT_TRUE(h.lan.IsDisabled("bob"));
  // The log shows each name as its entry gives it.
  EXPECT_EQ(h.NewMessages(),
            (Lines{"Password Error By bob on WKS1", "Password Error Count 1",
                   "Password Error By BOB on WKS2", "Password Error Count 2",
                   "Password Error By Bob on WKS3", "User Account Bob Disabled, 3 Errors"}));
  // A logon in any spelling drops it.
  h.Logon("bOb");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.monitor->RecordsInUse(), 0u);
}

// 500 names that are no account fill the table; bob's failures still
// count, taking the slots of the least recently failed of them.
TEST(AuditTrail, TableFullOfJunkNamesStillDisablesARealAccount) {
  MonitorHarness h({"/E=3"});
  h.lan.AddUser("bob");
  for (int i = 0; i < 500; ++i) {
    h.Fail(("JUNK" + std::to_string(i)).c_str());
    h.clock.Advance(1);
  }
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  ASSERT_EQ(h.monitor->RecordsInUse(), 500u);
  h.NewMessages();
  for (int i = 0; i < 3; ++i) h.Fail("bob");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_TRUE(h.lan.IsDisabled("bob"));
  EXPECT_EQ(
      h.NewMessages(),
      (Lines{"Password Error By bob on WKS1", "Table Full: Record Of Inactive JUNK0 Given To bob",
             "Password Error Count 1", "Password Error By bob on WKS1", "Password Error Count 2",
             "Password Error By bob on WKS1", "User Account bob Disabled, 3 Errors"}));
  EXPECT_STREQ(h.data().table[0].userName, "bob");  // JUNK0 failed least recently
  EXPECT_EQ(h.monitor->RecordsInUse(), 500u);
  // Another junk name finds no room: no real account's record is given up.
  h.Fail("JUNK999");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.Messages().back(), "ERROR: Buffer Overflow");
}

TEST(AuditTrail, NameWithNewlineCannotForgeALogLine) {
  MonitorHarness h;
  h.lan.AddUser("ALICE");
  h.NewMessages();
  // 20 characters at most: the forged text rides in the computer name too.
  ASSERT_TRUE(h.lan.AppendAudit(++h.auditTime, lanserver::AE_BADPW, "X\r\nUser Account A",
                                "\nGravelock\x1b"));
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  const Lines lines = h.NewMessages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Password Error By X\\x0D\\x0AUser Account A on \\x0AGravelock\\x1B");
  EXPECT_EQ(lines[1], "Password Error Count 1");
  EXPECT_EQ(lines[2], "User X\\x0D\\x0AUser Account A not found to verify");
  // The record keeps the name as LAN Server gave it.
  EXPECT_STREQ(h.data().table[0].userName, "X\r\nUser Account A");
}

TEST(AuditTrail, BusyStoreIsNothingNewAndOtherErrorsAreLoggedOncePerRun) {
  MonitorHarness h;
  h.lan.AddUser("ALICE");
  h.Fail("ALICE");
  h.NewMessages();
  h.lan.FailNext(FakeLanServer::Op::kAuditRead, lanserver::NERR_NetworkBusy);
  EXPECT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.NewMessages(), Lines{});
  EXPECT_EQ(h.monitor->ProcessAuditTrail(), 0u);  // the failure is seen next time
  EXPECT_EQ(h.counters().passwordFailures, 1u);
  // A damaged page: logged at the first failed pass only, and the trail
  // is read again at every pass until it can be.
  h.Fail("ALICE");
  h.lan.FailNext(FakeLanServer::Op::kAuditRead, lanserver::NERR_InvalidDatabase, 3);
  h.NewMessages();
  for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.NewMessages(), Lines{"Error Reading Audit Log"});
  EXPECT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.NewMessages(), (Lines{"Password Error By ALICE on WKS1", "Password Error Count 2",
                                    "Audit Log Read Again"}));
  // A new run of failures is logged again.
  h.lan.FailNext(FakeLanServer::Op::kAuditRead, lanserver::NERR_InvalidDatabase);
  EXPECT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.NewMessages(), Lines{"Error Reading Audit Log"});
}

TEST(AuditTrail, UnreadableTrailAtStartClearsTheMarker) {
  MonitorHarness h;
  h.Fail("ALICE");
  ASSERT_EQ(h.monitor->InitAuditMarker(), 0u);
  EXPECT_NE(h.data().marker.markerTime, 0u);
  EXPECT_STREQ(h.data().marker.markerUser, "ALICE");
  h.lan.FailNext(FakeLanServer::Op::kAuditRead, lanserver::NERR_InvalidDatabase);
  EXPECT_EQ(h.monitor->InitAuditMarker(), 1u);
  EXPECT_EQ(h.data().marker.markerTime, 0u);
}

TEST(AuditTrail, LongComputerNameIsCutAndStillCounts) {
  MonitorHarness h;
  h.lan.AddUser("ALICE");
  // Built by hand: the layer's encoder refuses names this long.
  uint8_t entry[96] = {};
  const char computer[] = "AVERYLONGWORKSTATIONNAME";
  const char user[] = "ALICE";
  const uint16_t dataOffset = 12;
  const uint16_t computerAt = 4;
  const uint16_t userAt = static_cast<uint16_t>(4 + sizeof computer);
  uint16_t length = static_cast<uint16_t>(dataOffset + userAt + sizeof user + 2);
  length = static_cast<uint16_t>((length + 1) & ~1);
  platform::PutU16(entry, length);
  platform::PutU32(entry + 4, ++h.auditTime);
  platform::PutU16(entry + 8, lanserver::AE_BADPW);
  platform::PutU16(entry + 10, dataOffset);
  platform::PutU16(entry + 12, computerAt);
  platform::PutU16(entry + 14, userAt);
  std::memcpy(entry + 12 + computerAt, computer, sizeof computer);
  std::memcpy(entry + 12 + userAt, user, sizeof user);
  platform::PutU16(entry + length - 2, length);
  h.lan.AppendRawAudit(entry, length);
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.counters().passwordFailures, 1u);
  EXPECT_STREQ(h.data().table[0].computerName, "AVERYLONGWORKST");
}

}  // namespace
}  // namespace gravelock::service
