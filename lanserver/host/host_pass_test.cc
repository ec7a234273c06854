// How much one pass of the host backend takes: each account is looked up
// once, a flood is taken in passes of bounded work, in the order written,
// and a line is read whole wherever the reads of the file end.
#include <gtest/gtest.h>
#include <poll.h>

#include <fstream>
#include <string>
#include <vector>

#include "lanserver/audit_entry.h"
#include "lanserver/host/host_backend.h"
#include "lanserver/host/testing/fake_host_accounts.h"
#include "platform/coding.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::lanserver {
namespace {

std::string Failure(const std::string& user, const std::string& from = "10.0.0.7") {
  return "Jan  5 12:00:00 h sshd[10]: Failed password for " + user + " from " + from +
         " port 5 ssh2\n";
}

class HostPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_.Join("auth.log");
    std::ofstream(log_).flush();
    for (const char* name : {"alice", "bob", "carol"}) {
      HostAccount a;
      a.name = name;
      a.uid = 1000;
      a.local = true;
      shared_.accounts[name] = a;
    }
    HostSettings s;
    s.auditSource = "file";
    s.auditLog = log_;
    s.stateDirectory = dir_.Join("state");
    HostBackend::Parts parts;
    parts.accounts = std::make_unique<FakeHostAccounts>(&shared_);
    parts.computer = "HOSTPC";
    parts.user = "root";
    std::string message;
    ASSERT_EQ(HostBackend::Open(s, std::move(parts), true, &backend_, &message), 0u) << message;
  }
  void Write(const std::string& text) { std::ofstream(log_, std::ios::app) << text; }
  // One pass: the users of the new entries, oldest first.
  std::vector<std::string> Pass() {
    AuditHandle h;
    std::vector<uint8_t> buf(65536);
    std::vector<std::string> newestFirst;
    uint32_t newest = 0;
    for (bool done = false; !done;) {
      uint32_t n = 0;
      EXPECT_EQ(backend_->NetAuditRead(nullptr, &h, LOGFLAGS_BACKWARD, buf.data(), buf.size(), &n,
                                       nullptr),
                0u);
      done = n == 0;
      for (uint32_t at = 0; at < n && !done; at += platform::GetU16(buf.data() + at)) {
        AuditEntryView v;
        EXPECT_EQ(ParseAuditEntry(buf.data() + at, n - at, &v), 0u);
        done = v.time <= seenUpTo_;
        if (!done) newestFirst.emplace_back(v.user);
        newest = std::max(newest, v.time);
      }
    }
    seenUpTo_ = std::max(seenUpTo_, newest);
    return std::vector<std::string>(newestFirst.rbegin(), newestFirst.rend());
  }
  bool MoreWaiting() {
    pollfd p{backend_->AuditReadinessFd(), POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

  platform::TempDir dir_;
  std::string log_;
  FakeHostAccounts::Shared shared_;
  std::unique_ptr<HostBackend> backend_;
  uint32_t seenUpTo_ = 0;
};

TEST_F(HostPassTest, EachAccountIsLookedUpOnceAPass) {
  std::string text;
  for (int i = 0; i < 4; ++i) text += Failure("alice");
  text += "Jan  5 12:00:00 h sshd[10]: Accepted publickey for alice from 10.0.0.7 port 6 ssh2\n";
  for (int i = 0; i < 3; ++i) text += Failure("bob");
  for (int i = 0; i < 2; ++i) text += Failure("nosuchname");
  Write(text);
  EXPECT_EQ(Pass().size(), 8u);
  EXPECT_EQ(shared_.finds, 3);  // alice, bob, nosuchname
  EXPECT_EQ(backend_->figures().invalidUserFailures, 2u);
  Write(Failure("alice") + Failure("alice"));
  EXPECT_EQ(Pass().size(), 2u);
  EXPECT_EQ(shared_.finds, 4);  // and again in the next pass: a change by hand is seen
}

// A pass makes at most kMaxEntriesPerPass entries; the message that would
// go past it (a repeat, here) starts the next pass, and nothing is lost or
// reordered. Failures for made-up names make no entries and use none of it.
TEST_F(HostPassTest, AFloodIsTakenInBoundedPassesInTheOrderWritten) {
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    text +=
        "Jan  5 12:00:00 h sshd[10]: Failed password for invalid user x from 1.2.3.4 port 1 "
        "ssh2\n";
  }
  for (size_t i = 0; i + 2 < kMaxEntriesPerPass; ++i) text += Failure("alice");
  text +=
      "Jan  5 12:00:00 h sshd[10]: message repeated 5 times: [ Failed password for bob from "
      "10.0.0.7 port 5 ssh2]\n";
  text += Failure("carol");
  Write(text);
  const std::vector<std::string> first = Pass();
  ASSERT_EQ(first.size(), kMaxEntriesPerPass - 2);
  EXPECT_EQ(first.back(), "alice");
  EXPECT_TRUE(MoreWaiting());
  EXPECT_EQ(Pass(), (std::vector<std::string>{"bob", "bob", "bob", "bob", "bob", "carol"}));
  EXPECT_FALSE(MoreWaiting());
  EXPECT_EQ(backend_->figures().invalidUserFailures, 1000u);
  EXPECT_EQ(backend_->figures().failures, kMaxEntriesPerPass + 4);
}

// A pass reads at most kMaxReadPerPass messages, events or not.
TEST_F(HostPassTest, APassReadsABoundedNumberOfMessages) {
  std::string text;
  for (size_t i = 0; i < kMaxReadPerPass; ++i) {
    text += "Jan  5 12:00:00 h sshd[10]: Connection closed by 1.2.3.4 port 1 [preauth]\n";
  }
  Write(text + Failure("alice"));
  EXPECT_TRUE(Pass().empty());
  EXPECT_TRUE(MoreWaiting());
  EXPECT_EQ(Pass(), std::vector<std::string>{"alice"});
}

// The file is read 64 KiB at a time: a line across the end of a read is
// read whole, wherever it is cut.
TEST_F(HostPassTest, ALineAcrossTwoReadsIsReadWhole) {
  const std::string filler = "Jan  5 12:00:00 h cron[1]: nothing\n";  // 35 bytes
  for (size_t cut : {size_t{1}, size_t{20}, Failure("bob").size() - 1}) {
    SCOPED_TRACE(cut);
    // The last pass read to the end of the file; the next reads from
    // there, so its first read ends 64 KiB on, `cut` bytes into bob's line.
    const size_t fill = 65536 - cut;
    std::string text(fill % filler.size(), '\n');
    for (size_t i = 0; i < fill / filler.size(); ++i) text += filler;
    Write(text + Failure("bob", "10.1.2." + std::to_string(cut)) + Failure("carol"));
    const std::vector<std::string> seen = Pass();
    EXPECT_EQ(seen, (std::vector<std::string>{"bob", "carol"}));
  }
}

}  // namespace
}  // namespace gravelock::lanserver
