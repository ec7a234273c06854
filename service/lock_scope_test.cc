// The failure rule under lock_scope = unfamiliar: failures from sources
// the account never logged on from count toward a lock of unfamiliar
// sources only, and a logon does not clear it; failures from a familiar
// source, or without one, count toward the whole account as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lanserver/audit_entry.h"
#include "service/familiar_sources.h"
#include "service/testing/monitor_harness.h"
#include "service/unfamiliar_locks.h"

namespace gravelock::service {
namespace {

using testing::MonitorHarness;
using Lines = std::vector<std::string>;

struct Familiar final : FamiliarCheck {
  bool IsFamiliar(const char* user, const char* source, uint32_t now) override {
    return sources.IsFamiliar(user, source, now);
  }
  FamiliarSources sources;
};

class LockScope : public ::testing::Test {
 protected:
  void SetUp() override {
    h.lan.AddUser("alice");
    h.monitor->SetUnfamiliarScope(&familiar, &locks);
    ASSERT_TRUE(familiar.sources.Record("alice", "127.0.0.3", h.clock.Now()));
    ASSERT_TRUE(familiar.sources.Record("alice", "2001:db8:1:2::9", h.clock.Now()));
    h.NewMessages();
  }
  // As the host backend writes them: the source as the computer name, and
  // the whole address beside it when it does not fit.
  void Entry(uint16_t type, const char* computer, const char* address = nullptr) {
    ASSERT_TRUE(h.lan.AppendAudit(++h.auditTime, type, "alice", computer, address));
  }
  Lines Pass() {
    EXPECT_EQ(h.monitor->ProcessAuditTrail(), 0u);
    return h.NewMessages();
  }

  MonitorHarness h{{"/E=3"}};
  Familiar familiar;
  UnfamiliarLocks locks;
};

TEST_F(LockScope, UnfamiliarFailuresLockOnlyUnfamiliarSources) {
  for (int i = 0; i < 3; ++i) Entry(lanserver::AE_BADPW, "127.0.0.2");
  Entry(lanserver::AE_BADPW, "2001:db8:1:3::", "2001:db8:1:3::7");  // another /64
  EXPECT_EQ(Pass(),
            (Lines{"Password Error By alice on 127.0.0.2", "Unfamiliar Source Error Count 1",
                   "Password Error By alice on 127.0.0.2", "Unfamiliar Source Error Count 2",
                   "Password Error By alice on 127.0.0.2",
                   "User Account alice Locked For Unfamiliar Sources, 3 Errors",
                   "Password Error By alice on 2001:db8:1:3::",
                   "Unfamiliar Source Error Count 4, Already Locked"}));
  EXPECT_TRUE(locks.IsLocked("alice"));
  // The account itself is untouched: its owner goes on from a familiar source.
  EXPECT_FALSE(h.lan.IsDisabled("alice"));
  EXPECT_EQ(h.data().table[0].userName[0], '\0');
  EXPECT_EQ(h.counters().passwordFailures, 4u);
  EXPECT_EQ(h.counters().totalDisabled, 0u);
  // A logon from the familiar source does not clear the unfamiliar count.
  Entry(lanserver::AE_LOGON, "127.0.0.3");
  (void)Pass();
  EXPECT_TRUE(locks.IsLocked("alice"));
  ASSERT_EQ(locks.Snapshot().size(), 1u);
  EXPECT_EQ(locks.Snapshot()[0].count, 4u);
}

TEST_F(LockScope, FamiliarOrUnknownSourceFailuresLockTheWholeAccount) {
  Entry(lanserver::AE_BADPW, "127.0.0.2");  // one unfamiliar failure among them
  Entry(lanserver::AE_BADPW, "127.0.0.3");
  Entry(lanserver::AE_BADPW, nullptr);  // no source: counted as ever
  // The whole address decides, not the cut computer name: the same /64.
  Entry(lanserver::AE_BADPW, "2001:db8:1:2::", "2001:db8:1:2::7");
  EXPECT_EQ(Pass(),
            (Lines{"Password Error By alice on 127.0.0.2", "Unfamiliar Source Error Count 1",
                   "Password Error By alice on 127.0.0.3", "Password Error Count 1",
                   "Password Error By alice on ", "Password Error Count 2",
                   "Password Error By alice on 2001:db8:1:2::",
                   "User Account alice Disabled, 3 Errors"}));
  EXPECT_TRUE(h.lan.IsDisabled("alice"));
  EXPECT_FALSE(locks.IsLocked("alice"));
}

TEST(LockScopeAccount, WithoutTheScopeEveryFailureCountsTowardTheAccount) {
  MonitorHarness h({"/E=2"});
  h.lan.AddUser("alice");
  h.NewMessages();
  ASSERT_TRUE(h.lan.AppendAudit(++h.auditTime, lanserver::AE_BADPW, "alice", "WKS1", "127.0.0.2"));
  ASSERT_TRUE(h.lan.AppendAudit(++h.auditTime, lanserver::AE_BADPW, "alice", "WKS1", "127.0.0.2"));
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(h.NewMessages(),
            (Lines{"Password Error By alice on WKS1", "Password Error Count 1",
                   "Password Error By alice on WKS1", "User Account alice Disabled, 2 Errors"}));
}

}  // namespace
}  // namespace gravelock::service
