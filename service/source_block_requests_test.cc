// The source blocks through the management pipe on a real socket: the
// count, the list with its acknowledgements, and the clear, which an
// administrator asks for, the main thread carries out and the log says
// who asked for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/rundir.h"
#include "platform/testing/wait_for.h"
#include "protocol/message.h"
#include "service/account_event.h"
#include "service/source_blocks.h"
#include "service/testing/pipe_harness.h"
#include "service/testing/pipe_test_client.h"

namespace gravelock::service {
namespace {

using protocol::ManagementMessage;
using testing::PipeHarness;
using testing::TestClient;
using testing::WaitFor;

// The blocks as the PAM listener keeps them: real SourceBlocks, guarded,
// so the pipe thread and the main thread may both ask.
class KeptBlocks final : public SourceBlockControl {
 public:
  KeptBlocks() : blocks_(2, {}) { blocks_.SetTimes(600, 7200); }
  void Block(const std::string& source, uint32_t now) {
    std::lock_guard<std::mutex> guard(mutex_);
    (void)blocks_.RecordFailure(source, "a", now);
    ASSERT_TRUE(blocks_.RecordFailure(source, "b", now)) << source;
  }
  std::vector<SourceBlocks::Block> BlockedSources() override {
    std::lock_guard<std::mutex> guard(mutex_);
    return blocks_.Blocks();
  }
  bool ClearSource(const std::string& source, std::string* group) override {
    std::lock_guard<std::mutex> guard(mutex_);
    return blocks_.ClearSource(source, group);
  }
  std::vector<SourceBlocks::Block> ClearAllSources() override {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<SourceBlocks::Block> ended = blocks_.Blocks();
    blocks_.ClearAll();
    return ended;
  }

 private:
  std::mutex mutex_;
  SourceBlocks blocks_;
};

class SourceBlockRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = std::make_unique<PipeHarness>();
    ASSERT_TRUE(h_->ok());
    ASSERT_EQ(0u, platform::CurrentUserName(&me_));
    ASSERT_TRUE(h_->lan().AddUser(me_, lanserver::USER_PRIV_ADMIN));
    h_->monitor().SetSourceBlocks(&kept_);
    ASSERT_EQ(0u, h_->StartServer());
  }
  TestClient Connect() {
    TestClient c;
    EXPECT_EQ(0u, c.OpenWaiting(h_->pipePath()));
    return c;
  }
  std::vector<protocol::BlockRecord> List(TestClient& c) {
    return testing::ReadList(c, protocol::CMD_LIST_BLOCKED_SOURCES, protocol::DecodeBlockRecord);
  }
  std::string Groups(TestClient& c) {
    std::string out;
    for (const protocol::BlockRecord& r : List(c)) out += std::string(r.group) + ",";
    return out;
  }

  KeptBlocks kept_;
  std::unique_ptr<PipeHarness> h_;
  std::string me_;
};

TEST_F(SourceBlockRequestsTest, BlocksAreCountedAndListedWithTheirTimes) {
  TestClient c = Connect();
  EXPECT_EQ(0u, c.Request(protocol::CMD_GET_BLOCKED_SOURCES).value);
  EXPECT_EQ("", Groups(c));

  kept_.Block("192.0.2.7", 1000);
  kept_.Block("2001:db8:1:2::9", 1050);
  const ManagementMessage count = c.Request(protocol::CMD_GET_BLOCKED_SOURCES);
  EXPECT_EQ(protocol::CMD_GET_BLOCKED_SOURCES, count.code);
  EXPECT_EQ(2u, count.value);
  const std::vector<protocol::BlockRecord> list = List(c);
  ASSERT_EQ(2u, list.size());
  EXPECT_STREQ("192.0.2.7", list[0].group);
  EXPECT_EQ(1000u, list[0].since);
  EXPECT_EQ(1000u + 7200, list[0].until);
  EXPECT_EQ(2u, list[0].accounts);
  EXPECT_STREQ("2001:db8:1:2::/64", list[1].group);
  EXPECT_EQ(1050u, list[1].since);
}

// A clear is an administrator's change: refused before authorisation;
// then it ends the one block it names (by its group or an address of it),
// logged with who asked; a source not blocked clears nothing and is not
// logged.
TEST_F(SourceBlockRequestsTest, AnAdministratorClearsOneBlockAndIsNamedInTheLog) {
  kept_.Block("192.0.2.7", 1000);
  kept_.Block("2001:db8:1:2::9", 1000);
  TestClient c = Connect();
  EXPECT_EQ(protocol::RSP_DENIED, c.Request(protocol::CMD_CLEAR_SOURCE, 0, "192.0.2.7").code);
  EXPECT_EQ("192.0.2.7,2001:db8:1:2::/64,", Groups(c));

  ASSERT_EQ(protocol::RSP_AUTHORIZED, c.Request(protocol::CMD_AUTHORIZE, 0, me_.c_str()).value);
  EXPECT_EQ(protocol::RSP_EXECUTED, c.Request(protocol::CMD_CLEAR_SOURCE, 0, "198.51.100.1").code);
  EXPECT_EQ(protocol::RSP_EXECUTED,
            c.Request(protocol::CMD_CLEAR_SOURCE, 0, "2001:db8:1:2:ffff::1").code);
  EXPECT_EQ("192.0.2.7,", Groups(c));

  const std::string line = "Source 2001:db8:1:2::/64 Cleared By Remote Command\r\n";
  const std::string requested =
      "Requested by " + me_ + " (uid " + std::to_string(geteuid()) + "), local pipe\r\n";
  const auto followed = [&] {
    const std::string log = h_->Log();
    const size_t at = log.find(line);
    // The next line, after its 20-character time stamp.
    return at != std::string::npos &&
           log.compare(at + line.size() + 20, requested.size(), requested) == 0;
  };
  EXPECT_TRUE(WaitFor(followed)) << h_->Log();
  EXPECT_EQ(std::string::npos, h_->Log().find("198.51.100.1"));
}

// The clear of every block: an administrator's change too; it ends them
// all, logged once with how many and who asked, and each release is told.
TEST_F(SourceBlockRequestsTest, AnAdministratorClearsEveryBlockAndEachReleaseIsTold) {
  struct Events final : AccountEventSink {
    bool AccountChanged(const AccountEvent& e) override {
      std::lock_guard<std::mutex> guard(mutex);
      groups.push_back(e.kind == AccountEvent::Kind::kSourceRelease
                           ? e.address + "/" + e.reason + "/" + e.actor.user
                           : "other");
      return true;
    }
    std::mutex mutex;
    std::vector<std::string> groups;
  } events;
  h_->monitor().SetEventSink(&events);
  kept_.Block("192.0.2.7", 1000);
  kept_.Block("2001:db8:1:2::9", 1000);
  TestClient c = Connect();
  EXPECT_EQ(protocol::RSP_DENIED, c.Request(protocol::CMD_CLEAR_ALL_SOURCES).code);
  EXPECT_EQ(2u, c.Request(protocol::CMD_GET_BLOCKED_SOURCES).value);

  ASSERT_EQ(protocol::RSP_AUTHORIZED, c.Request(protocol::CMD_AUTHORIZE, 0, me_.c_str()).value);
  EXPECT_EQ(protocol::RSP_EXECUTED, c.Request(protocol::CMD_CLEAR_ALL_SOURCES).code);
  EXPECT_EQ("", Groups(c));
  const std::string line = "Remote Cleared All Source Blocks, 2 Sources\r\n";
  const std::string requested =
      "Requested by " + me_ + " (uid " + std::to_string(geteuid()) + "), local pipe\r\n";
  EXPECT_TRUE(WaitFor([&] {
    const std::string log = h_->Log();
    const size_t at = log.find(line);
    return at != std::string::npos &&
           log.compare(at + line.size() + 20, requested.size(), requested) == 0;
  })) << h_->Log();
  {
    std::lock_guard<std::mutex> guard(events.mutex);
    EXPECT_EQ(events.groups, (std::vector<std::string>{"192.0.2.7/clear/" + me_,
                                                       "2001:db8:1:2::/64/clear/" + me_}));
  }
  // With none blocked it is still a clear, logged as one.
  EXPECT_EQ(protocol::RSP_EXECUTED, c.Request(protocol::CMD_CLEAR_ALL_SOURCES).code);
  EXPECT_TRUE(WaitFor([&] {
    return h_->Log().find("Remote Cleared All Source Blocks, 0 Sources") != std::string::npos;
  }));
  h_->monitor().SetEventSink(nullptr);
}

}  // namespace
}  // namespace gravelock::service
