// The client end against a real pipe server: name rules, open results,
// the console's wait-and-retry, and one message each way.
#include "protocol/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "platform/named_sem.h"
#include "platform/pipe.h"
#include "platform/rundir.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::protocol {
namespace {

// Opens management pipes against servers that live inside the test process, with sockets below a
// temporary directory named in GRAVELOCK_RUNDIR. The cases go from resolving names, through opens
// that fail, to a whole exchange and then to what a second client gets while the one instance is
// taken. Where a server answers, its side runs on another thread, because it has to accept the
// client that the test body opens meanwhile. PipeServer threads hand back their outcome through a
// future, so a failed step there shows up as a wrong value in the test body.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

class ClientTest : public testing::Test {
 protected:
  // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs without its PIPE
  // directory.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(0u, platform::EnsureDirectory(dir_.Join("PIPE"), 0755));
  }
  std::string PipePath() const { return dir_.Join("PIPE/GMANAGE"); }

  // Must stay ahead of env_, whose initializer reads dir_.path(): members are built in declaration
  // order and destroyed in reverse.
  platform::TempDir dir_;
  platform::ScopedEnv env_{"GRAVELOCK_RUNDIR", dir_.path()};
};

TEST_F(ClientTest, PipeNameRules) {
  const std::string self = platform::ComputerName();
  // With an empty name, the "own computer" rows below would turn into the row with the empty host,
  // which expects kRemote instead of kLocal.
  ASSERT_FALSE(self.empty());
  struct Case {
    std::string name;
    uint32_t rc;
    PipeTarget::Kind kind;
    std::string path;  // kLocal
    std::string host;  // kRemote
  };
  // The row with self + "X" shows that the host is compared whole, not as a prefix, and the
  // Lower(self) row that case does not matter. Rows with code 3 carry {} as kind only to fill the
  // column.
  const Case cases[] = {
      {"\\PIPE\\GMANAGE", 0, PipeTarget::Kind::kLocal, PipePath(), ""},
      {"\\\\" + self + "\\PIPE\\GMANAGE", 0, PipeTarget::Kind::kLocal, PipePath(), ""},
      {"\\\\" + Lower(self) + "\\PIPE\\GMANAGE", 0, PipeTarget::Kind::kLocal, PipePath(), ""},
      {"\\\\" + self + "X\\PIPE\\GMANAGE", 0, PipeTarget::Kind::kRemote, "", self + "X"},
      {"\\\\SRV\\PIPE\\GMANAGE", 0, PipeTarget::Kind::kRemote, "", "SRV"},
      {"\\\\\\PIPE\\GMANAGE", 0, PipeTarget::Kind::kRemote, "", ""},
      {"SRV\\PIPE\\GMANAGE", 3, {}, "", ""},
      {"PIPE\\GMANAGE", 3, {}, "", ""},
      {"\\PIPEGMANAGE", 3, {}, "", ""},
      {"", 3, {}, "", ""},
      {"\\\\" + self, 3, {}, "", ""},
      {"\\\\" + self + "\\SEM32\\GRVKDB", 3, {}, "", ""},
      // A local name never leaves the pipe directory.
      {"\\\\" + self + "\\PIPE\\..\\..\\PIPE\\GMANAGE", 3, {}, "", ""},
      {"\\PIPE\\.\\GMANAGE", 3, {}, "", ""},
      {"\\PIPE\\../GMANAGE", 3, {}, "", ""},
      {"\\PIPE\\", 3, {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new target for each row keeps a value from the previous name from satisfying this one.
    PipeTarget target;
    ASSERT_EQ(c.rc, ResolvePipeName(c.name, &target));
    if (c.rc != 0) continue;
    EXPECT_EQ(c.kind, target.kind);
    if (c.kind == PipeTarget::Kind::kLocal) {
      EXPECT_EQ(c.path, target.path);
    } else {
      EXPECT_EQ(c.host, target.host);
      EXPECT_EQ("\\PIPE\\GMANAGE", target.pipeName);
    }
  }
}

TEST_F(ClientTest, OpenFailsWithTheCodeOfTheName) {
  struct Case {
    std::string name;
    OpenRetry retry;
    uint32_t rc;
  };
  const Case cases[] = {
      {"\\PIPE\\GMANAGE", OpenRetry::kNone, 3},     // nobody listening
      {"\\PIPE\\GMANAGE", OpenRetry::kConsole, 3},  // and every wait fails
      {"\\\\ELSEWHERE\\PIPE\\GMANAGE", OpenRetry::kNone, 53},
      {"\\\\ELSEWHERE\\PIPE\\GMANAGE", OpenRetry::kConsole, 53},
      {"SRV\\PIPE\\GMANAGE", OpenRetry::kNone, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagementPipe pipe;
    EXPECT_EQ(c.rc, OpenManagementPipe(c.name, c.retry, &pipe));
    EXPECT_FALSE(pipe.open());
    // After a failed open the pipe object can still be handed on: SetMessageMode answers 6 instead
    // of reporting success.
    EXPECT_EQ(6u, SetMessageMode(&pipe));
  }
}

TEST_F(ClientTest, SendsAndReceivesOneWholeMessage) {
  platform::PipeServer server;
  // Create comes before both the thread and the client's open, which would otherwise find no
  // socket and get 3.
  ASSERT_EQ(0u, server.Create(PipePath()));
  // Returns the name of the step that failed, or the text received, so one comparison with "ADMIN"
  // covers the whole server side.
  auto served = std::async(std::launch::async, [&] {
    platform::PipeEnd end;
    if (server.Connect(&end) != 0) return std::string("connect");
    // Larger than a message, so a count of exactly 520 comes from the message and not from the
    // buffer's end.
    uint8_t buf[600];
    size_t got = 0;
    if (end.Read(buf, sizeof(buf), &got) != 0 || got != kMessageSize) return std::string("read");
    ManagementMessage in;
    Decode(buf, got, &in);
    char name[32];
    ReadText(in, name, sizeof(name));
    ManagementMessage out;
    out.code = in.code;
    // 4100 is 0x1004, the value of RSP_AUTHORIZED.
    out.value = 4100;
    WireMessage wire;
    Encode(out, &wire);
    if (end.Write(wire.data(), wire.size()) != 0) return std::string("write");
    // A short reply: the rest of the client's record reads as zero.
    const uint8_t shortReply[] = {7, 0, 0, 0, 9};
    if (end.ResetBuffer() != 0 || end.Write(shortReply, sizeof(shortReply)) != 0) {
      return std::string("short");
    }
    (void)end.ResetBuffer();
    server.Disconnect(&end);
    return std::string(name);
  });

  ManagementPipe pipe;
  ASSERT_EQ(0u, OpenManagementPipe("\\\\" + platform::ComputerName() + "\\PIPE\\GMANAGE",
                                   OpenRetry::kNone, &pipe));
  EXPECT_EQ(0u, SetMessageMode(&pipe));
  ManagementMessage request;
  request.code = CMD_AUTHORIZE;
  WriteText(&request, "ADMIN");
  ASSERT_EQ(0u, SendManagementMessage(&pipe, request, true));

  ManagementMessage reply;
  size_t got = 0;
  ASSERT_EQ(0u, ReceiveManagementMessage(&pipe, &reply, &got));
  EXPECT_EQ(kMessageSize, got);
  EXPECT_EQ(CMD_AUTHORIZE, reply.code);
  EXPECT_EQ(4100u, reply.value);

  // The first reply's data was all zero, so without this fill the check of data[0] would pass even
  // if the short reply left data untouched. Its five bytes hold the whole code, 7, and only the
  // lowest byte of value, 9.
  reply.data.fill(0xEE);
  ASSERT_EQ(0u, ReceiveManagementMessage(&pipe, &reply, &got));
  EXPECT_EQ(5u, got);
  EXPECT_EQ(7u, reply.code);
  EXPECT_EQ(9u, reply.value);
  EXPECT_EQ(0, reply.data[0]);

  // The server disconnects: a 0-byte read.
  ASSERT_EQ(0u, ReceiveManagementMessage(&pipe, &reply, &got));
  EXPECT_EQ(0u, got);
  EXPECT_EQ("ADMIN", served.get());
  CloseManagementPipe(&pipe);
  EXPECT_FALSE(pipe.open());
  server.Close();
}

TEST_F(ClientTest, ToolGetsBusyAtOnceWhileConsoleWaitsForTheInstance) {
  platform::PipeServer server;
  ASSERT_EQ(0u, server.Create(PipePath()));

  // The first client holds the instance.
  ManagementPipe first;
  // Keeps the server thread, and with it the only instance, with the first client until the test
  // decides otherwise.
  std::promise<void> release;
  auto served = std::async(std::launch::async, [&] {
    platform::PipeEnd end;
    if (server.Connect(&end) != 0) return 1;
    release.get_future().wait();
    server.Disconnect(&end);
    // The console's connection comes next.
    platform::PipeEnd next;
    if (server.Connect(&next) != 0) return 2;
    server.Disconnect(&next);
    return 0;
  });
  // Has to succeed before the tool tries, or the tool could take the free instance itself.
  ASSERT_EQ(0u, OpenManagementPipe("\\PIPE\\GMANAGE", OpenRetry::kNone, &first));

  ManagementPipe tool;
  EXPECT_EQ(231u, OpenManagementPipe("\\PIPE\\GMANAGE", OpenRetry::kNone, &tool));

  auto console = std::async(std::launch::async, [&] {
    ManagementPipe pipe;
    return OpenManagementPipe("\\PIPE\\GMANAGE", OpenRetry::kConsole, &pipe);
  });
  // Still waiting while the instance is taken.
  EXPECT_EQ(std::future_status::timeout, console.wait_for(std::chrono::milliseconds(700)));
  // Comes after the 700 ms check, which outlasts one 500 ms wait and so shows that the console
  // goes on after a wait has failed. The server then drops the first client and accepts again,
  // which lets the console in.
  release.set_value();
  EXPECT_EQ(0u, console.get());
  EXPECT_EQ(0, served.get());
  server.Close();
}

TEST_F(ClientTest, ConsoleStopsWaitingOnceAskedToStop) {
  platform::PipeServer server;
  ASSERT_EQ(0u, server.Create(PipePath()));
  ManagementPipe first;
  std::promise<void> release;
  auto served = std::async(std::launch::async, [&] {
    platform::PipeEnd end;
    if (server.Connect(&end) != 0) return 1;
    release.get_future().wait();
    server.Disconnect(&end);
    return 0;
  });
  ASSERT_EQ(0u, OpenManagementPipe("\\PIPE\\GMANAGE", OpenRetry::kNone, &first));

  // The instance stays taken, so the console would wait 20 times 500 ms;
  // asked to stop, it begins no further wait.
  std::atomic<bool> stop{false};
  const auto begin = std::chrono::steady_clock::now();
  auto console = std::async(std::launch::async, [&] {
    ManagementPipe pipe;
    return OpenManagementPipe("\\PIPE\\GMANAGE", OpenRetry::kConsole, &pipe, nullptr, &stop);
  });
  EXPECT_EQ(std::future_status::timeout, console.wait_for(std::chrono::milliseconds(300)));
  // Set about 300 ms in, while the first 500 ms wait is still running.
  stop = true;
  EXPECT_EQ(95u, console.get());
  // All 20 waits would take 10 seconds, so a bound of 3 tells a console that stopped from one that
  // waited to the end.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  // Only now is the instance freed, so the 95 above cannot stem from a change on the server's
  // side.
  release.set_value();
  EXPECT_EQ(0, served.get());
  server.Close();
}

// A listener that turns every client away with the busy greeting and
// counts them; the counter moves before the greeting goes out.
class BusyListener {
 public:
  explicit BusyListener(const std::string& path) {
    listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // The chain stops at the first failure and the thread starts only when every step worked, so
    // Loop never sees a missing descriptor.
    ok_ = listenFd_ >= 0 && pipe2(stop_, O_CLOEXEC) == 0 &&
          bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          listen(listenFd_, 64) == 0;
    if (ok_) thread_ = std::thread([this] { Loop(); });
  }
  ~BusyListener() {
    // A constructor that failed left no thread, and then there is nobody to wake. Otherwise the
    // byte ends the poll in Loop, and the join comes before the descriptors are closed under it.
    if (thread_.joinable()) {
      [[maybe_unused]] ssize_t n = write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {listenFd_, stop_[0], stop_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  bool ok() const { return ok_; }
  int accepted() const { return accepted_.load(); }

 private:
  void Loop() {
    for (;;) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // The stop pipe is looked at before accept4, so clients still queued at shutdown are neither
      // greeted nor counted.
      if (poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Counting after the send would let a client return with the greeting and the test read
      // accepted() one too low.
      ++accepted_;
      const uint8_t busy = platform::kGreetingBusy;
      [[maybe_unused]] ssize_t n = send(fd, &busy, 1, MSG_NOSIGNAL);
      close(fd);
    }
  }
  int listenFd_ = -1;
  int stop_[2] = {-1, -1};
  bool ok_ = false;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST_F(ClientTest, ConsoleOpensOnceMoreAfterItsFirstSuccessfulWaitOnly) {
  BusyListener listener(PipePath());
  ASSERT_TRUE(listener.ok());

  // No busy mark beside the socket: the first wait succeeds at once, the
  // open after it is busy again, and that open's code is the answer.
  ManagementPipe pipe;
  EXPECT_EQ(231u, OpenManagementPipe("\\PIPE\\GMANAGE", OpenRetry::kConsole, &pipe));
  // Counts add up over the test: two opens by the console, one by the tool, and one by the console
  // whose waits fail make 4.
  EXPECT_EQ(2, listener.accepted());
  EXPECT_FALSE(pipe.open());
  // The tools try once.
  EXPECT_EQ(231u, OpenManagementPipe("\\PIPE\\GMANAGE", OpenRetry::kNone, &pipe));
  EXPECT_EQ(3, listener.accepted());

  // Every wait fails (the busy mark cannot be looked at): no further open,
  // and the answer is the last wait's code, not the open's.
  const std::string busyPath = PipePath() + ".busy";
  // A link to itself fails every lookup that follows it, whatever rights the test runs with.
  ASSERT_EQ(0, symlink(busyPath.c_str(), busyPath.c_str()));  // a loop
  const uint32_t waitRc = platform::PipeWait(PipePath(), kConsoleWaitMs);
  ASSERT_NE(0u, waitRc);
  // If the wait's code were 231 too, the next check could not tell it from the open's code.
  ASSERT_NE(231u, waitRc);
  EXPECT_EQ(waitRc, OpenManagementPipe("\\PIPE\\GMANAGE", OpenRetry::kConsole, &pipe));
  EXPECT_EQ(4, listener.accepted());
  EXPECT_FALSE(pipe.open());
}

}  // namespace
}  // namespace gravelock::protocol
