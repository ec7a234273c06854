// The pipe server's longer exchanges on a real socket: the two lists with
// their acknowledgements, changes carried out by the main thread, the one
// instance (busy, idle clients), and a change while another is pending.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/rundir.h"
#include "platform/testing/wait_for.h"
#include "protocol/message.h"
#include "service/management_pipe_server.h"
#include "service/testing/pipe_harness.h"
#include "service/testing/pipe_test_client.h"

namespace gravelock::service {
namespace {

using protocol::ManagementMessage;
using testing::PipeHarness;
using testing::TestClient;
using testing::WaitFor;

constexpr uint32_t kNow = 1700000000;  // the fake clock's start

class PipeExchangeTest : public ::testing::Test {
 protected:
  void Start(const std::function<void(ServiceSettings*)>& adjust = nullptr) {
    h_ = std::make_unique<PipeHarness>(adjust);
    ASSERT_TRUE(h_->ok());
    ASSERT_EQ(0u, platform::CurrentUserName(&me_));
    ASSERT_TRUE(h_->lan().AddUser(me_, lanserver::USER_PRIV_ADMIN));
    ASSERT_EQ(0u, h_->StartServer());
  }
  TestClient Connect() {
    TestClient c;
    EXPECT_EQ(0u, c.OpenWaiting(h_->pipePath()));
    return c;
  }
  void Authorise(TestClient& c) {
    ASSERT_EQ(protocol::RSP_AUTHORIZED, c.Request(protocol::CMD_AUTHORIZE, 0, me_.c_str()).value);
  }
  // The used slots' names, in table order.
  std::string Names() {
    std::string out;
    h_->loop().Run([&] {
      for (int i = 0; i < kWatchTableSize; ++i) {
        WatchEntry e;
        if (h_->monitor().CopyEntry(i, &e) && e.userName[0] != '\0') {
          out += std::string(e.userName) + ",";
        }
      }
    });
    return out;
  }

  std::unique_ptr<PipeHarness> h_;
  std::string me_;
};

// The names of one list's records, each followed by a comma.
std::string ReadList(TestClient& c, uint32_t request, uint32_t* count) {
  std::string names;
  for (const protocol::WatchRecord& r :
       testing::ReadList(c, request, protocol::DecodeWatchRecord, count)) {
    names += std::string(r.userName) + ",";
  }
  return names;
}

TEST_F(PipeExchangeTest, ListsOfNoneOneAndAFullTable) {
  Start();
  TestClient c = Connect();
  uint32_t count = 99;
  EXPECT_EQ("", ReadList(c, protocol::CMD_LIST_WATCHED, &count));
  EXPECT_EQ(0u, count);

  h_->SetEntry(42, "ALICE", 3, kNow - 10, 0, "WKS7");
  ASSERT_EQ(0u, c.Send(protocol::CMD_LIST_WATCHED));
  ManagementMessage m;
  ASSERT_EQ(0u, c.Receive(&m));
  EXPECT_EQ(protocol::CMD_LIST_WATCHED, m.code);
  EXPECT_EQ(1u, m.value);
  std::vector<uint8_t> record(52, 0);
  std::memcpy(record.data(), "ALICE", 5);
  const uint32_t words[] = {3, kNow - 10, 0};
  for (int w = 0; w < 3; ++w) {
    for (int b = 0; b < 4; ++b) record[24 + 4 * w + b] = static_cast<uint8_t>(words[w] >> (8 * b));
  }
  std::memcpy(record.data() + 36, "WKS7", 4);
  EXPECT_EQ(0, std::memcmp(record.data(), m.data.data(), 52));
  for (size_t i = 52; i < protocol::kDataSize; ++i) ASSERT_EQ(0, m.data[i]) << i;
  ASSERT_EQ(0u, c.Send(protocol::CMD_ACK));
  ASSERT_EQ(0u, c.Receive(&m));
  EXPECT_EQ(protocol::RSP_LIST_WATCHED_END, m.code);
  EXPECT_EQ(1u, m.value);

  for (int i = 0; i < kWatchTableSize; ++i) {
    h_->SetEntry(i, ("U" + std::to_string(i)).c_str(), 1, kNow, 0);
  }
  std::string expected;
  for (int i = 0; i < kWatchTableSize; ++i) expected += "U" + std::to_string(i) + ",";
  EXPECT_EQ(expected, ReadList(c, protocol::CMD_LIST_WATCHED, &count));
  EXPECT_EQ(500u, count);
  // The connection goes on after a list.
  EXPECT_EQ(500u, c.Request(protocol::CMD_GET_RECORDS_IN_USE).value);
}

TEST_F(PipeExchangeTest, DisabledListHoldsOnlyRecordsTheServiceDisabled) {
  Start();
  TestClient c = Connect();
  h_->SetEntry(0, "WATCHING", 2, kNow, 0);
  h_->SetEntry(1, "INACTIVE", 2, kNow, INACTIVE);
  uint32_t count = 99;
  EXPECT_EQ("", ReadList(c, protocol::CMD_LIST_DISABLED, &count));
  EXPECT_EQ(0u, count);

  h_->SetEntry(5, "DISABLED", 5, kNow, kNow - 60);
  h_->SetEntry(9, "RELEASE", 5, kNow, RELEASE_PENDING);
  EXPECT_EQ("DISABLED,RELEASE,", ReadList(c, protocol::CMD_LIST_DISABLED, &count));
  EXPECT_EQ(2u, count);
}

TEST_F(PipeExchangeTest, AnswerOtherThanAckEndsTheListAtOnce) {
  Start();
  for (int i = 0; i < 3; ++i) h_->SetEntry(i, ("U" + std::to_string(i)).c_str(), 5, kNow, kNow);
  TestClient c = Connect();
  for (uint32_t list : {protocol::CMD_LIST_WATCHED, protocol::CMD_LIST_DISABLED}) {
    SCOPED_TRACE(list);
    ASSERT_EQ(0u, c.Send(list));
    ManagementMessage m;
    ASSERT_EQ(0u, c.Receive(&m));
    EXPECT_EQ(list, m.code);
    ASSERT_EQ(0u, c.Send(protocol::CMD_GET_FAILURE_LIMIT));  // not an ACK
    ASSERT_EQ(0u, c.Receive(&m));
    EXPECT_EQ(list + 2, m.code);
    EXPECT_EQ(1u, m.value);
  }
  // Only the watched list beeps.
  EXPECT_EQ("880 200\n", h_->Beeps());
  EXPECT_EQ(5u, c.Request(protocol::CMD_GET_FAILURE_LIMIT).value);
}

TEST_F(PipeExchangeTest, ClientDyingInAListLeavesTheServiceServing) {
  Start();
  for (int i = 0; i < 3; ++i) h_->SetEntry(i, ("U" + std::to_string(i)).c_str(), 1, kNow, 0);
  {
    TestClient c = Connect();
    ASSERT_EQ(0u, c.Send(protocol::CMD_LIST_WATCHED));
    ManagementMessage m;
    ASSERT_EQ(0u, c.Receive(&m));
  }
  TestClient d = Connect();
  uint32_t count = 0;
  EXPECT_EQ("U0,U1,U2,", ReadList(d, protocol::CMD_LIST_WATCHED, &count));
}

TEST_F(PipeExchangeTest, LoweringTheLimitDisablesExactlyTheAccountsAtOrAboveTheNewLimit) {
  Start();
  for (const char* u : {"AT3", "AT4", "AT2", "OLD3"}) ASSERT_TRUE(h_->lan().AddUser(u));
  h_->SetEntry(0, "AT3", 3, kNow - 60, 0);
  h_->SetEntry(1, "AT4", 4, kNow - 60, 0);
  h_->SetEntry(2, "AT2", 2, kNow - 60, 0);
  h_->SetEntry(3, "OLD3", 3, kNow - 86400 - 1, 0);  // older than the reset time
  TestClient c = Connect();
  Authorise(c);
  EXPECT_EQ(protocol::RSP_EXECUTED, c.Request(protocol::CMD_SET_FAILURE_LIMIT, 3).code);
  EXPECT_TRUE(h_->lan().IsDisabled("AT3"));
  EXPECT_TRUE(h_->lan().IsDisabled("AT4"));
  EXPECT_FALSE(h_->lan().IsDisabled("AT2"));
  EXPECT_FALSE(h_->lan().IsDisabled("OLD3"));
  EXPECT_EQ("AT3,AT4,AT2,", Names());
  EXPECT_EQ(2u, c.Request(protocol::CMD_GET_CURRENTLY_DISABLED).value);
  EXPECT_EQ(1u, c.Request(protocol::CMD_GET_CLEARED_BY_RESET).value);
  const std::string log = h_->Log();
  EXPECT_NE(std::string::npos, log.find("Remote: Errors  = 3 Password Failures\r\n"));
  EXPECT_NE(std::string::npos, log.find("User Account AT3 Disabled, 3 Errors\r\n"));
  EXPECT_NE(std::string::npos, log.find("User Account AT4 Disabled, 4 Errors\r\n"));
  EXPECT_EQ(std::string::npos, log.find("User Account AT2"));
}

TEST_F(PipeExchangeTest, ClearUserIgnoresCaseAndNeverClearsAnotherAccount) {
  Start();
  ASSERT_TRUE(h_->lan().AddUser("CAROL", lanserver::USER_PRIV_USER, lanserver::UF_ACCOUNTDISABLE));
  h_->SetEntry(0, "BOB", 2, kNow, 0);
  h_->SetEntry(1, "CAROL", 5, kNow, kNow - 60);
  const std::string longName = "BOB" + std::string(60, 'B');
  h_->SetEntry(2, longName.substr(0, 23).c_str(), 1, kNow, 0);
  TestClient c = Connect();
  Authorise(c);

  // Longer than the service's field holds: no account has such a name.
  EXPECT_EQ(protocol::RSP_EXECUTED, c.Request(protocol::CMD_CLEAR_USER, 0, longName.c_str()).code);
  EXPECT_EQ(protocol::RSP_EXECUTED,
            c.Request(protocol::CMD_CLEAR_USER, 0, longName.substr(0, 49).c_str()).code);
  EXPECT_EQ("BOB,CAROL," + longName.substr(0, 23) + ",", Names());

  EXPECT_EQ(protocol::RSP_EXECUTED, c.Request(protocol::CMD_CLEAR_USER, 0, "bob").code);
  EXPECT_EQ(protocol::RSP_EXECUTED, c.Request(protocol::CMD_CLEAR_USER, 0, "Carol").code);
  EXPECT_TRUE(WaitFor([&] { return Names() == longName.substr(0, 23) + ","; }));
  EXPECT_FALSE(h_->lan().IsDisabled("CAROL"));
  EXPECT_EQ(protocol::RSP_EXECUTED, c.Request(protocol::CMD_CLEAR_USER, 0, "NOSUCH").code);

  const std::string log = h_->Log();
  EXPECT_NE(std::string::npos, log.find("User bob Cleared By Remote Command\r\n"));
  EXPECT_NE(std::string::npos, log.find("User Carol Cleared By Remote Command\r\n"));
  EXPECT_EQ(std::string::npos, log.find("NOSUCH"));
  EXPECT_EQ(std::string::npos, log.find("BBBB"));
}

// A record's whole source address goes with it in the list, after the
// 52 bytes the layout fixes.
TEST_F(PipeExchangeTest, ListedRecordsCarryTheirWholeSourceAddress) {
  Start();
  h_->SetEntry(3, "ALICE", 2, kNow, 0, "2001:d~370:7334");
  h_->loop().Run([&] {
    std::lock_guard<std::mutex> lock(h_->monitor().data().tableLock);
    std::snprintf(h_->monitor().data().sourceAddress[3], kSourceAddressSize, "%s",
                  "2001:db8:85a3::8a2e:370:7334");
  });
  TestClient c = Connect();
  ASSERT_EQ(0u, c.Send(protocol::CMD_LIST_WATCHED));
  ManagementMessage m;
  ASSERT_EQ(0u, c.Receive(&m));
  protocol::WatchRecord r;
  protocol::DecodeWatchRecord(m, &r);
  EXPECT_STREQ(r.computerName, "2001:d~370:7334");
  EXPECT_STREQ(r.sourceAddress, "2001:db8:85a3::8a2e:370:7334");
  ASSERT_EQ(0u, c.Send(protocol::CMD_ACK));
  ASSERT_EQ(0u, c.Receive(&m));
  EXPECT_EQ(protocol::RSP_LIST_WATCHED_END, m.code);
}

// Every change a local client asks for is logged with its own line, then
// who asked: the user and uid the kernel gives for the socket's peer.
TEST_F(PipeExchangeTest, EveryChangeIsFollowedByWhoAskedForIt) {
  Start();
  h_->SetEntry(0, "BOB", 2, kNow, 0);
  TestClient c = Connect();
  Authorise(c);
  struct Case {
    uint32_t code;
    uint32_t value;
    const char* name;
    const char* line;
  };
  const Case cases[] = {
      {protocol::CMD_SET_FAILURE_LIMIT, 7, nullptr, "Remote: Errors  = 7 Password Failures"},
      {protocol::CMD_SET_RESET_TIME, 30, nullptr, "Remote: Reset   = 30 Minutes"},
      {protocol::CMD_SET_FORGIVE_TIME, 15, nullptr, "Remote: Forgive = 15 Minutes"},
      {protocol::CMD_SET_NO_CLEAR_ON_LOGON, 1, nullptr,
       "Remote: Not Clearing Failures On Successfull Access"},
      {protocol::CMD_SET_LOG_VALID_LOGONS, 1, nullptr, "Remote: Logging All Logons"},
      {protocol::CMD_SET_WATCH_PERIOD, 20000, nullptr, "Remote: Watch   = 20 Seconds"},
      {protocol::CMD_SET_NO_ALERTS, 1, nullptr, "Remote: Admin Alerts Disabled"},
      {protocol::CMD_CLEAR_USER, 0, "bob", "User bob Cleared By Remote Command"},
      {protocol::CMD_CLEAR_ALL, 0, nullptr, "Remote Cleared All Failures"},
  };
  const std::string requested =
      "Requested by " + me_ + " (uid " + std::to_string(geteuid()) + "), local pipe\r\n";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    EXPECT_EQ(protocol::RSP_EXECUTED, c.Request(k.code, k.value, k.name).code);
    // The main thread may answer before it writes the lines.
    const auto followed = [&] {
      const std::string log = h_->Log();
      const size_t at = log.find(std::string(k.line) + "\r\n");
      if (at == std::string::npos) return false;
      // The next line, after its 20-character time stamp.
      const size_t next = at + std::strlen(k.line) + 2 + 20;
      return log.compare(next, requested.size(), requested) == 0;
    };
    EXPECT_TRUE(WaitFor(followed)) << h_->Log();
  }
}

TEST_F(PipeExchangeTest, ClearAllKeepsInactiveRecordsAndZeroesTheCounters) {
  Start();
  ASSERT_TRUE(h_->lan().AddUser("GONE", lanserver::USER_PRIV_USER, lanserver::UF_ACCOUNTDISABLE));
  h_->SetEntry(0, "WATCH", 2, kNow, 0);
  h_->SetEntry(1, "KEPT", 2, kNow, INACTIVE);
  h_->SetEntry(2, "GONE", 5, kNow, kNow - 60);
  h_->loop().Run([&] {
    ServiceData& d = h_->monitor().data();
    std::lock_guard<std::mutex> lock(d.tableLock);
    d.counters = ServiceCounters{1, 11, 12, 13, 14, 15, 16, 17, 18, 1};
  });
  h_->clock().Advance(3600);
  TestClient c = Connect();
  Authorise(c);
  EXPECT_EQ(protocol::RSP_EXECUTED, c.Request(protocol::CMD_CLEAR_ALL).code);
  EXPECT_EQ("KEPT,", Names());
  EXPECT_FALSE(h_->lan().IsDisabled("GONE"));
  ManagementMessage s = c.Request(protocol::CMD_GET_STATISTICS);
  protocol::StatisticsBlock b;
  protocol::DecodeStatistics(s, &b);
  EXPECT_EQ(kNow + 3600, b.startTime);
  EXPECT_EQ(1u, b.recordsInUse);
  for (uint32_t v :
       {b.accountsTracked, b.clearedByReset, b.forgiveTimeouts, b.clearedByLogon, b.validLogons,
        b.passwordFailures, b.clearedExternally, b.totalDisabled, b.currentlyDisabled}) {
    EXPECT_EQ(0u, v);
  }
  EXPECT_NE(std::string::npos, h_->Log().find("Remote Cleared All Failures\r\n"));
}

TEST_F(PipeExchangeTest, WatchPeriodChangeWaitsForTheEndOfTheFastPeriod) {
  Start();
  ASSERT_TRUE(h_->lan().AddUser("EVE"));
  h_->loop().Run([&] { h_->monitor().RecordPasswordFailure("EVE", "WKS1"); });
  ASSERT_EQ(std::vector<uint32_t>{5000}, h_->timer().periods());
  TestClient c = Connect();
  Authorise(c);
  EXPECT_EQ(1u, c.Request(protocol::CMD_GET_FAST_CHECK).value);
  EXPECT_EQ(protocol::RSP_EXECUTED, c.Request(protocol::CMD_SET_WATCH_PERIOD, 20000).code);
  EXPECT_EQ(std::vector<uint32_t>{5000}, h_->timer().periods());  // still fast
  EXPECT_EQ(1u, c.Request(protocol::CMD_GET_FAST_CHECK).value);
  EXPECT_EQ(20000u, c.Request(protocol::CMD_GET_WATCH_PERIOD).value);
  EXPECT_NE(std::string::npos, h_->Log().find("Remote: Watch   = 20 Seconds\r\n"));
}

TEST_F(PipeExchangeTest, SecondClientIsBusyWhileTheFirstIsServed) {
  Start();
  TestClient first = Connect();
  EXPECT_EQ(protocol::CMD_GET_VERSION, first.Request(protocol::CMD_GET_VERSION).code);
  // However many come: each is told busy, and the served client is unaffected.
  for (int i = 0; i < 200; ++i) {
    TestClient other;
    ASSERT_EQ(231u, other.Open(h_->pipePath())) << i;
  }
  EXPECT_EQ(protocol::CMD_GET_VERSION, first.Request(protocol::CMD_GET_VERSION).code);
  first.Close();
  TestClient third;
  EXPECT_EQ(0u, third.OpenWaiting(h_->pipePath()));
  EXPECT_EQ(protocol::CMD_GET_VERSION, third.Request(protocol::CMD_GET_VERSION).code);
}

// A raw connect to the pipe, without the client's open: the socket, or -1.
int RawConnect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

constexpr int kNoGreeting = -1;
// The open greeting on fd, or kNoGreeting when none came within ms.
int Greeting(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return kNoGreeting;
  uint8_t b = 0;
  return recv(fd, &b, 1, 0) == 1 ? b : kNoGreeting;
}

double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// How many descriptors this process has open (the service under test
// runs in it).
int OpenDescriptors() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST_F(PipeExchangeTest, FloodAndOutOfDescriptorsNeverDisturbTheServedClient) {
  Start();
  for (int i = 0; i < kWatchTableSize; ++i) {
    h_->SetEntry(i, ("U" + std::to_string(i)).c_str(), 1, kNow, 0);
  }
  TestClient served = Connect();
  const int descriptorsBefore = OpenDescriptors();

  // A flood of concurrent connects while the served client reads a full
  // list: every newcomer is told busy by the greeting, none waits for it.
  std::atomic<int> notBusy{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 8; ++t) {
    flood.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        const int fd = RawConnect(h_->pipePath());
        if (fd < 0 || Greeting(fd, 5000) != platform::kGreetingBusy) ++notBusy;
        if (fd >= 0) close(fd);
      }
    });
  }
  uint32_t count = 0;
  std::string expected;
  for (int i = 0; i < kWatchTableSize; ++i) expected += "U" + std::to_string(i) + ",";
  EXPECT_EQ(expected, ReadList(served, protocol::CMD_LIST_WATCHED, &count));
  EXPECT_EQ(500u, count);
  for (std::thread& t : flood) t.join();
  EXPECT_EQ(0, notBusy.load());
  // The helper closes each greeted connection on its own time; one still
  // open would free a descriptor below the limit set next.
  EXPECT_TRUE(platform::WaitFor([&] { return OpenDescriptors() <= descriptorsBefore; }));

  // Out of descriptors: the service cannot take new connections. They
  // wait in the backlog, the helper does not spin on the failing accept,
  // and the served client goes on.
  std::vector<int> waiting;
  for (int i = 0; i < 10; ++i) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    waiting.push_back(fd);
  }
  const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  close(probe);
  rlimit old{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", h_->pipePath().c_str());
  int connected = 0;
  for (int fd : waiting) {
    connected += connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 1 : 0;
  }
  const double cpuBefore = CpuMs();
  const int greeting = Greeting(waiting[0], 300);
  const ManagementMessage stats = served.Request(protocol::CMD_GET_STATISTICS);
  const double cpuUsed = CpuMs() - cpuBefore;
  setrlimit(RLIMIT_NOFILE, &old);

  EXPECT_EQ(10, connected);
  EXPECT_EQ(kNoGreeting, greeting);
  EXPECT_EQ(protocol::CMD_GET_STATISTICS, stats.code);
  EXPECT_EQ(500u, stats.data[4] | (stats.data[5] << 8));  // recordsInUse
  // A helper spinning on the failing accept would use the whole 300 ms.
  EXPECT_LT(cpuUsed, 150.0);

  // With descriptors back, the waiting clients are told busy, and once the
  // served client leaves the next one gets through.
  for (int fd : waiting) {
    EXPECT_EQ(platform::kGreetingBusy, Greeting(fd, 5000));
    close(fd);
  }
  EXPECT_EQ(500u, served.Request(protocol::CMD_GET_RECORDS_IN_USE).value);
  served.Close();
  TestClient next = Connect();
  EXPECT_EQ(500u, next.Request(protocol::CMD_GET_RECORDS_IN_USE).value);
}

TEST_F(PipeExchangeTest, StalledClientsAreEndedAfterTheIdleTimeWhileTheMainLoopWorks) {
  platform::ScopedEnv idle("GRAVELOCK_PIPE_IDLE", "1");
  Start();
  ASSERT_TRUE(h_->lan().AddUser("EVE"));
  h_->SetEntry(0, "U0", 1, kNow, 0);

  // Holds the instance and sends nothing.
  TestClient silent = Connect();
  TestClient other;
  EXPECT_EQ(231u, other.Open(h_->pipePath()));
  // The main thread goes on protecting accounts meanwhile.
  h_->loop().Run([&] { h_->monitor().RecordPasswordFailure("EVE", "WKS1"); });
  const std::string logBefore = h_->Log();
  EXPECT_TRUE(silent.EndedByServer());

  // Stops acknowledging in a list.
  TestClient stalled = Connect();
  ASSERT_EQ(0u, stalled.Send(protocol::CMD_LIST_WATCHED));
  ManagementMessage m;
  ASSERT_EQ(0u, stalled.Receive(&m));
  EXPECT_EQ(protocol::CMD_LIST_WATCHED, m.code);
  EXPECT_TRUE(stalled.EndedByServer());  // no end record

  TestClient next = Connect();
  EXPECT_EQ(1u, next.Request(protocol::CMD_GET_PASSWORD_FAILURES).value);
  EXPECT_EQ(logBefore, h_->Log());  // ending them wrote nothing
}

TEST_F(PipeExchangeTest, AccountsAreDisabledWhileAClientStallsInAList) {
  Start();  // the default idle time: the stall outlasts this test
  ASSERT_TRUE(h_->lan().AddUser("EVE"));
  h_->SetEntry(0, "U0", 1, kNow, 0);
  h_->SetEntry(1, "U1", 1, kNow, 0);

  TestClient stalled = Connect();
  ASSERT_EQ(0u, stalled.Send(protocol::CMD_LIST_WATCHED));
  ManagementMessage m;
  ASSERT_EQ(0u, stalled.Receive(&m));
  ASSERT_EQ(protocol::CMD_LIST_WATCHED, m.code);
  // The service now waits for the acknowledgement; others are busy.
  TestClient other;
  EXPECT_EQ(231u, other.Open(h_->pipePath()));

  // Meanwhile the main thread counts failures and disables the account.
  auto injected = std::async(std::launch::async, [&] {
    h_->loop().Run([&] {
      for (int i = 0; i < 5; ++i) h_->monitor().RecordPasswordFailure("EVE", "WKS1");
    });
  });
  ASSERT_EQ(std::future_status::ready, injected.wait_for(std::chrono::seconds(10)));
  EXPECT_TRUE(h_->lan().IsDisabled("EVE"));
  EXPECT_NE(std::string::npos, h_->Log().find("User Account EVE Disabled, 5 Errors\r\n"));

  // The list goes on from where it stood, and shows the new record.
  std::string names;
  for (uint32_t n = 2;; ++n) {
    ASSERT_EQ(0u, stalled.Send(protocol::CMD_ACK));
    ASSERT_EQ(0u, stalled.Receive(&m));
    if (m.code == protocol::RSP_LIST_WATCHED_END) {
      EXPECT_EQ(3u, m.value);
      break;
    }
    EXPECT_EQ(protocol::RSP_LIST_WATCHED_NEXT, m.code);
    EXPECT_EQ(n, m.value);
    protocol::WatchRecord r;
    protocol::DecodeWatchRecord(m, &r);
    names += std::string(r.userName) + ",";
  }
  EXPECT_EQ("U1,EVE,", names);
  stalled.Close();
  TestClient next = Connect();
  EXPECT_EQ(1u, next.Request(protocol::CMD_GET_CURRENTLY_DISABLED).value);
}

TEST_F(PipeExchangeTest, ChangeWhileAnotherIsPendingIsRefusedAndNeverMixed) {
  Start();
  h_->SetEntry(0, "BOB", 2, kNow, 0);
  TestClient c = Connect();
  Authorise(c);

  h_->loop().Hold();  // the main thread is busy (a slow LAN Server call)
  EXPECT_EQ(protocol::RSP_DELAYED, c.Request(protocol::CMD_SET_FAILURE_LIMIT, 7).code);
  // The hand-off fields belong to the pending request.
  EXPECT_EQ(protocol::RSP_DENIED, c.Request(protocol::CMD_CLEAR_USER, 0, "BOB").code);
  EXPECT_EQ(protocol::RSP_DENIED, c.Request(protocol::CMD_SET_FAILURE_LIMIT, 9).code);
  EXPECT_EQ(5u, c.Request(protocol::CMD_GET_FAILURE_LIMIT).value);
  h_->loop().Release();

  // The delayed change is carried out later, with its own argument.
  EXPECT_TRUE(WaitFor([&] { return c.Request(protocol::CMD_GET_FAILURE_LIMIT).value == 7; }));
  EXPECT_TRUE(WaitFor([&] { return h_->monitor().PendingCommand() == 0; }));
  EXPECT_EQ("BOB,", Names());
  // And the next change goes through again.
  EXPECT_EQ(protocol::RSP_EXECUTED, c.Request(protocol::CMD_CLEAR_USER, 0, "BOB").code);
  EXPECT_EQ("", Names());
  EXPECT_EQ(std::string::npos, h_->Log().find("= 9 Password"));
}

TEST_F(PipeExchangeTest, ReplyWriteFailureBeepsAndTheServiceGoesOn) {
  Start();
  {
    TestClient c = Connect();
    Authorise(c);
    h_->loop().Hold();  // the answer comes only after the polls
    ASSERT_EQ(0u, c.Send(protocol::CMD_SET_NO_ALERTS, 1));
    c.Close();  // gone before its reply is written
    EXPECT_TRUE(WaitFor([&] { return h_->Beeps() == "400 400\n"; }));
    h_->loop().Release();
  }
  // The handed-over change is still carried out, and the next client served.
  TestClient d = Connect();
  EXPECT_TRUE(WaitFor([&] { return d.Request(protocol::CMD_GET_SETTINGS).data[36] == 1; }));
}

}  // namespace
}  // namespace gravelock::service
