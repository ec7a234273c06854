// The unfamiliar scope's locks through the management pipe on a real
// socket: the count of locked accounts, the list of every account
// followed with its lock's times, and the clears that end them, which only
// an administrator may ask for, logged with who asked and told to the
// notification sink.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/rundir.h"
#include "platform/testing/wait_for.h"
#include "protocol/message.h"
#include "service/account_event.h"
#include "service/testing/pipe_harness.h"
#include "service/testing/pipe_test_client.h"
#include "service/unfamiliar_locks.h"

namespace gravelock::service {
namespace {

using protocol::ManagementMessage;
using testing::PipeHarness;
using testing::TestClient;
using testing::WaitFor;

// Never asked here: the failures are counted straight into the locks.
struct NoFamiliar final : FamiliarCheck {
  bool IsFamiliar(const char*, const char*, uint32_t) override { return false; }
};

// Events from the main loop thread, read by the test.
class Events final : public AccountEventSink {
 public:
  bool AccountChanged(const AccountEvent& e) override {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(e);
    return true;
  }
  std::vector<AccountEvent> Taken() {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<AccountEvent> events_;
};

constexpr uint32_t kNow = 1'700'000'000;

class UnfamiliarRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = std::make_unique<PipeHarness>();  // forgive time 120 minutes
    ASSERT_TRUE(h_->ok());
    ASSERT_EQ(0u, platform::CurrentUserName(&me_));
    ASSERT_TRUE(h_->lan().AddUser(me_, lanserver::USER_PRIV_ADMIN));
    h_->monitor().SetUnfamiliarScope(&familiar_, &locks_);
    h_->monitor().SetEventSink(&events_);
    ASSERT_EQ(0u, h_->StartServer());
  }
  void TearDown() override { h_->monitor().SetEventSink(nullptr); }
  TestClient Connect() {
    TestClient c;
    EXPECT_EQ(0u, c.OpenWaiting(h_->pipePath()));
    return c;
  }
  // alice locked at kNow (limit 3), bob only counted.
  void LockAliceCountBob() {
    for (uint32_t i = 0; i < 3; ++i) (void)locks_.Fail("Alice", kNow - 2 + i, 3, 600);
    (void)locks_.Fail("bob", kNow + 5, 3, 600);
  }
  std::vector<protocol::UnfamiliarRecord> List(TestClient& c) {
    return testing::ReadList(c, protocol::CMD_LIST_UNFAMILIAR, protocol::DecodeUnfamiliarRecord);
  }
  std::string Names(TestClient& c) {
    std::string out;
    for (const protocol::UnfamiliarRecord& r : List(c)) out += std::string(r.userName) + ",";
    return out;
  }
  // line is in the log, followed by "Requested by <me>..." (after the
  // next line's 20-character time stamp).
  bool LoggedWithRequester(const std::string& line) {
    const std::string requested =
        "Requested by " + me_ + " (uid " + std::to_string(geteuid()) + "), local pipe\r\n";
    const std::string log = h_->Log();
    const size_t at = log.find(line + "\r\n");
    return at != std::string::npos &&
           log.compare(at + line.size() + 2 + 20, requested.size(), requested) == 0;
  }

  NoFamiliar familiar_;
  UnfamiliarLocks locks_;
  Events events_;
  std::unique_ptr<PipeHarness> h_;
  std::string me_;
};

TEST_F(UnfamiliarRequestsTest, LocksAreCountedAndListedWithTheirTimesUntilTheyEnd) {
  TestClient c = Connect();
  EXPECT_EQ(0u, c.Request(protocol::CMD_GET_UNFAMILIAR_LOCKED).value);
  EXPECT_EQ("", Names(c));

  LockAliceCountBob();
  const ManagementMessage count = c.Request(protocol::CMD_GET_UNFAMILIAR_LOCKED);
  EXPECT_EQ(protocol::CMD_GET_UNFAMILIAR_LOCKED, count.code);
  EXPECT_EQ(1u, count.value);  // the locked ones; bob is only counted
  const std::vector<protocol::UnfamiliarRecord> list = List(c);
  ASSERT_EQ(2u, list.size());
  EXPECT_STREQ("alice", list[0].userName);
  EXPECT_EQ(3u, list[0].failureCount);
  EXPECT_EQ(kNow, list[0].lastFailure);
  EXPECT_EQ(kNow, list[0].lockedAt);
  EXPECT_EQ(kNow + 120 * 60, list[0].until);
  EXPECT_STREQ("bob", list[1].userName);
  EXPECT_EQ(1u, list[1].failureCount);
  EXPECT_EQ(0u, list[1].lockedAt);
  EXPECT_EQ(0u, list[1].until);

  // Its forgive time over, alice's lock is gone from both answers.
  ASSERT_EQ(1u, locks_.Expire(kNow + 120 * 60, 120 * 60, 86400).size());
  EXPECT_EQ(0u, c.Request(protocol::CMD_GET_UNFAMILIAR_LOCKED).value);
  EXPECT_EQ("bob,", Names(c));
}

// The account's clear is an administrator's change: refused to a client
// that is not authorised and to one whose account is no administrator;
// then it ends the unfamiliar-scope lock too (any spelling of the name),
// logged with who asked, and the release is told with its actor.
TEST_F(UnfamiliarRequestsTest, AnAccountsClearEndsItsUnfamiliarLockForAnAdministratorOnly) {
  LockAliceCountBob();
  TestClient c = Connect();
  EXPECT_EQ(protocol::RSP_DENIED, c.Request(protocol::CMD_CLEAR_USER, 0, "alice").code);
  ASSERT_TRUE(h_->lan().SetUserPriv(me_, lanserver::USER_PRIV_USER));
  EXPECT_EQ(protocol::RSP_NOT_AUTHORIZED, c.Request(protocol::CMD_AUTHORIZE, 0, me_.c_str()).value);
  EXPECT_EQ(protocol::RSP_DENIED, c.Request(protocol::CMD_CLEAR_USER, 0, "alice").code);
  EXPECT_EQ(1u, c.Request(protocol::CMD_GET_UNFAMILIAR_LOCKED).value);

  ASSERT_TRUE(h_->lan().SetUserPriv(me_, lanserver::USER_PRIV_ADMIN));
  ASSERT_EQ(protocol::RSP_AUTHORIZED, c.Request(protocol::CMD_AUTHORIZE, 0, me_.c_str()).value);
  EXPECT_EQ(protocol::RSP_EXECUTED, c.Request(protocol::CMD_CLEAR_USER, 0, "ALICE").code);
  EXPECT_EQ(0u, c.Request(protocol::CMD_GET_UNFAMILIAR_LOCKED).value);
  EXPECT_EQ("bob,", Names(c));
  EXPECT_FALSE(locks_.IsLocked("alice"));

  EXPECT_TRUE(WaitFor([&] {
    return LoggedWithRequester("User ALICE Cleared For Unfamiliar Sources By Remote Command");
  })) << h_->Log();
  EXPECT_NE(std::string::npos, h_->Log().find("User Account alice Enabled For Unfamiliar Sources"));
  // No whole-account record: its line is not written.
  EXPECT_EQ(std::string::npos, h_->Log().find("User ALICE Cleared By Remote Command"));
  const std::vector<AccountEvent> events = events_.Taken();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(AccountEvent::Kind::kUnfamiliarRelease, events[0].kind);
  EXPECT_EQ("alice", events[0].user);
  EXPECT_EQ("clear", events[0].reason);
  EXPECT_EQ(me_, events[0].actor.user);

  // bob only counted: his clear forgets the count, and no release is told.
  EXPECT_EQ(protocol::RSP_EXECUTED, c.Request(protocol::CMD_CLEAR_USER, 0, "bob").code);
  EXPECT_EQ("", Names(c));
  EXPECT_EQ(1u, events_.Taken().size());
}

// Clearing all failures ends every unfamiliar-scope lock and count too.
TEST_F(UnfamiliarRequestsTest, ClearingAllFailuresEndsEveryUnfamiliarLock) {
  LockAliceCountBob();
  TestClient c = Connect();
  EXPECT_EQ(protocol::RSP_DENIED, c.Request(protocol::CMD_CLEAR_ALL).code);
  EXPECT_EQ("alice,bob,", Names(c));
  ASSERT_EQ(protocol::RSP_AUTHORIZED, c.Request(protocol::CMD_AUTHORIZE, 0, me_.c_str()).value);
  EXPECT_EQ(protocol::RSP_EXECUTED, c.Request(protocol::CMD_CLEAR_ALL).code);
  EXPECT_EQ("", Names(c));
  EXPECT_TRUE(WaitFor([&] { return LoggedWithRequester("Remote Cleared All Failures"); }))
      << h_->Log();
  EXPECT_NE(std::string::npos, h_->Log().find("User Account alice Enabled For Unfamiliar Sources"));
  const std::vector<AccountEvent> events = events_.Taken();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(AccountEvent::Kind::kUnfamiliarRelease, events[0].kind);
  EXPECT_EQ("alice", events[0].user);
}

}  // namespace
}  // namespace gravelock::service
