// Account events: their JSON line and environment, with names from
// outside kept on one line and quoted safely; and the monitor telling of
// each disable and enable, with who asked for a clear.
#include "service/account_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/testing/monitor_harness.h"
#include "service/unfamiliar_locks.h"

namespace gravelock::service {
namespace {

using testing::MonitorHarness;

// The computer name holds a quote, a backslash, a carriage return and a line feed. In JSON the
// quote gets a backslash, the raw backslash is doubled, and so is the one in each \xNN. The
// environment entry shows the same name without that second step.
TEST(AccountEvent, JsonAndEnvironmentHoldOutsideTextSafely) {
  AccountEvent e;
  e.kind = AccountEvent::Kind::kDisable;
  e.user = "bob";
  e.computer = "W\"\\\r\nBcc: x";
  e.address = "2001:db8::1";
  e.failures = 5;
  e.time = 1700000000;
  EXPECT_EQ(EventJson(e, "HOST1"),
            "{\"event\":\"disable\",\"user\":\"bob\",\"computer\":\"W\\\"\\\\\\\\x0D\\\\x0ABcc: "
            "x\",\"address\":\"2001:db8::1\",\"time\":1700000000,\"time_text\":\"2023-11-14T22:"
            "13:20Z\",\"host\":\"HOST1\",\"failures\":5}\n");
  EXPECT_EQ(EventEnvironment(e, "HOST1"),
            (std::vector<std::string>{"GRAVELOCK_EVENT=disable", "GRAVELOCK_USER=bob",
                                      "GRAVELOCK_COMPUTER=W\"\\\\x0D\\x0ABcc: x",
                                      "GRAVELOCK_ADDRESS=2001:db8::1", "GRAVELOCK_TIME=1700000000",
                                      "GRAVELOCK_TIME_TEXT=2023-11-14T22:13:20Z",
                                      "GRAVELOCK_HOST=HOST1", "GRAVELOCK_FAILURES=5"}));
  AccountEvent enable;
  enable.kind = AccountEvent::Kind::kEnable;
  enable.user = "bob";
  enable.time = 1700000000;
  enable.reason = "clear";
  // A local actor adds its uid and user but no subject or address. Empty texts such as computer
  // stay in the output as "", so those keys are there for each kind.
  enable.actor = Actor{Actor::Via::kLocalPipe, 0, "root", "", ""};
  EXPECT_EQ(EventJson(enable, "H"),
            "{\"event\":\"enable\",\"user\":\"bob\",\"computer\":\"\",\"address\":\"\","
            "\"time\":1700000000,\"time_text\":\"2023-11-14T22:13:20Z\",\"host\":\"H\","
            "\"reason\":\"clear\",\"actor\":\"root (uid 0), local pipe\",\"actor_via\":"
            "\"local\",\"actor_uid\":0,\"actor_user\":\"root\"}\n");
}

// A block concerns an address group and no single account, so user stays empty. The end is 7200
// seconds after the time, and until comes last in both forms.
TEST(AccountEvent, ASourceBlockNamesItsGroupAndItsEnd) {
  AccountEvent e;
  e.kind = AccountEvent::Kind::kSourceBlock;
  e.address = "2001:db8:1:2::/64";
  e.failures = 10;
  e.time = 1700000000;
  e.until = 1700007200;
  EXPECT_EQ(EventJson(e, "H"),
            "{\"event\":\"source_block\",\"user\":\"\",\"computer\":\"\",\"address\":"
            "\"2001:db8:1:2::/64\",\"time\":1700000000,\"time_text\":\"2023-11-14T22:13:20Z\","
            "\"host\":\"H\",\"failures\":10,\"until\":1700007200}\n");
  const std::vector<std::string> env = EventEnvironment(e, "H");
  EXPECT_EQ(env.front(), "GRAVELOCK_EVENT=source_block");
  EXPECT_EQ(env.back(), "GRAVELOCK_UNTIL=1700007200");
}

// The new kinds: a lock carries its failures and end, a release its reason.
TEST(AccountEvent, TheScopeAndReleaseKindsCarryTheirOwnFields) {
  struct Case {
    AccountEvent::Kind kind;
    const char* tail;  // the JSON after "host"
  };
  const Case cases[] = {
      {AccountEvent::Kind::kUnfamiliarLock, "\"failures\":3,\"until\":1700007200}\n"},
      {AccountEvent::Kind::kUnfamiliarRelease, "\"reason\":\"forgive\"}\n"},
      {AccountEvent::Kind::kSourceRelease, "\"reason\":\"forgive\"}\n"},
  };
  const char* names[] = {"unfamiliar_lock", "unfamiliar_release", "source_release"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(names[i]);
    // Every case gets failures, until and reason alike. The exact tails then prove that a release
    // leaves out failures and until, and that a lock leaves out its reason.
    AccountEvent e;
    e.kind = cases[i].kind;
    e.user = "alice";
    e.failures = 3;
    e.time = 1700000000;
    e.until = 1700007200;
    e.reason = "forgive";
    const std::string json = EventJson(e, "H");
    // rfind with position 0 matches only at the very start, so this checks the prefix, not just
    // that the text occurs somewhere.
    EXPECT_EQ(json.rfind(std::string("{\"event\":\"") + names[i] + "\",\"user\":\"alice\"", 0), 0u)
        << json;
    const std::string host = "\"host\":\"H\",";
    // The test must stop here if the host is missing: adding to npos would wrap round and cut the
    // tail at a wrong place.
    ASSERT_NE(json.find(host), std::string::npos) << json;
    EXPECT_EQ(json.substr(json.find(host) + host.size()), cases[i].tail);
    EXPECT_EQ(EventEnvironment(e, "H").front(), std::string("GRAVELOCK_EVENT=") + names[i]);
  }
}

struct Recorder final : AccountEventSink {
  bool AccountChanged(const AccountEvent& e) override {
    // The event is kept even when accept is false, so a test can look at one that the monitor was
    // told was dropped.
    events.push_back(e);
    return accept;
  }
  std::vector<AccountEvent> events;
  bool accept = true;
};

TEST(AccountEvent, TheMonitorTellsOfEachDisableAndEnable) {
  MonitorHarness h({"/E=2", "/F=10"});
  Recorder sink;
  h.monitor->SetEventSink(&sink);
  h.lan.AddUser("bob");
  h.lan.AddUser("carol");
  for (const char* user : {"bob", "bob", "carol", "carol"}) h.Fail(user, "WKS07");
  ASSERT_EQ(h.monitor->HandleWakeup(0, kCheckUserValue), LoopOutcome::kContinue);
  // Four failures but two events: with a limit of 2, the first failure of each user tells nothing.
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].kind, AccountEvent::Kind::kDisable);
  EXPECT_EQ(sink.events[0].user, "bob");
  EXPECT_EQ(sink.events[0].computer, "WKS07");
  EXPECT_EQ(sink.events[0].failures, 2u);
  EXPECT_EQ(sink.events[0].time, h.clock.Now());

  // A clear asked for by root enables bob: the event says who asked.
  const Actor root{Actor::Via::kLocalPipe, 0, "root", "", ""};
  // The command is only handed over here; the wake-up with kCommandUserValue carries it out. The
  // actor travels with it and comes back in the enable event.
  ASSERT_EQ(
      h.monitor->HandOffCommand(static_cast<int32_t>(protocol::CMD_CLEAR_USER), 0, "bob", root),
      0u);
  ASSERT_EQ(h.monitor->HandleWakeup(0, kCommandUserValue), LoopOutcome::kContinue);
  ASSERT_EQ(sink.events.size(), 3u);
  EXPECT_EQ(sink.events[2].kind, AccountEvent::Kind::kEnable);
  EXPECT_EQ(sink.events[2].user, "bob");
  EXPECT_EQ(sink.events[2].reason, "clear");
  EXPECT_EQ(sink.events[2].actor.user, "root");

  // carol's forgive time ends: enabled by nobody's asking. The sink drops
  // it, and the wake-up says so once.
  sink.accept = false;
  // Eleven minutes pass the ten of "/F=10". Only carol is due, as the clear has already released
  // bob.
  h.clock.Advance(11 * 60);
  ASSERT_EQ(h.monitor->HandleWakeup(0, kCheckUserValue), LoopOutcome::kContinue);
  ASSERT_EQ(sink.events.size(), 4u);
  EXPECT_EQ(sink.events[3].user, "carol");
  EXPECT_EQ(sink.events[3].reason, "forgive");
  EXPECT_EQ(sink.events[3].actor.via, Actor::Via::kUnknown);
  const std::vector<std::string> lines = h.Messages();
  // The whole log is searched, so exactly one such line also means that the earlier, accepted
  // events reported no drop.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Notify: 1 Events Dropped, Queue Full"), 1);
  h.monitor->SetEventSink(nullptr);
}

// lock_scope = unfamiliar: the lock at the limit is told with the source
// of the failure that made it and when it ends; the failures before and
// after it are not.
TEST(AccountEvent, TheMonitorTellsOfAnUnfamiliarScopeLock) {
  // Answers no for every source, so each failure below counts as coming from an unfamiliar one.
  struct NoneFamiliar final : FamiliarCheck {
    bool IsFamiliar(const char*, const char*, uint32_t) override { return false; }
  } familiar;
  UnfamiliarLocks locks;
  MonitorHarness h({"/E=2", "/F=10"});
  Recorder sink;
  h.monitor->SetEventSink(&sink);
  h.monitor->SetUnfamiliarScope(&familiar, &locks);
  h.lan.AddUser("bob");
  // The second failure reaches the limit and makes the lock. The third comes while it holds and
  // must not tell a second event, nor raise the failures reported above 2.
  for (int i = 0; i < 3; ++i) h.Fail("bob", "192.0.2.9");
  ASSERT_EQ(h.monitor->HandleWakeup(0, kCheckUserValue), LoopOutcome::kContinue);
  ASSERT_EQ(sink.events.size(), 1u);
  const AccountEvent& e = sink.events[0];
  EXPECT_EQ(e.kind, AccountEvent::Kind::kUnfamiliarLock);
  EXPECT_EQ(e.user, "bob");
  EXPECT_EQ(e.computer, "192.0.2.9");
  EXPECT_EQ(e.failures, 2u);
  EXPECT_EQ(e.time, h.clock.Now());
  EXPECT_EQ(e.until, h.clock.Now() + 10 * 60);
  // The lock refuses unfamiliar sources only; the account itself stays enabled in the LAN Server.
  EXPECT_FALSE(h.lan.IsDisabled("bob"));
  // The sink is declared after the harness and so is destroyed first; the monitor must let go of
  // it before that.
  h.monitor->SetEventSink(nullptr);
}

}  // namespace
}  // namespace gravelock::service
