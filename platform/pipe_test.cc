// The message-mode pipe: handshake, one served instance, busy and missing
// pipes, waits, idle time-out, peer identity and the server's own close.
#include "platform/pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <future>
#include <string>
#include <thread>

#include "platform/errors.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A connected client socket that has not looked at its greeting yet.
int RawConnect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

constexpr int kTimedOut = -1;
constexpr int kEndOfFile = -2;

// The next byte from fd, kEndOfFile, or kTimedOut after ms.
int ReadByte(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return kTimedOut;
  uint8_t b = 0;
  const ssize_t n = recv(fd, &b, 1, 0);
  return n == 1 ? b : kEndOfFile;
}

std::string Text(const char* buf, size_t n) { return std::string(buf, n); }

class PipeTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_.Join("PIPE/GMANAGE");
    ASSERT_EQ(server_.Create(path_), NO_ERROR);
  }

  // Serves one connection on a thread; the future tells Connect's code.
  std::future<uint32_t> ConnectAsync(PipeEnd* end) {
    return std::async(std::launch::async, [this, end] { return server_.Connect(end); });
  }

  // Opens a client while the server's Connect runs; both must succeed.
  void OpenServed(PipeEnd* serverEnd, PipeEnd* clientEnd) {
    auto connected = ConnectAsync(serverEnd);
    ASSERT_EQ(PipeOpen(path_, clientEnd), NO_ERROR);
    ASSERT_EQ(connected.get(), NO_ERROR);
  }

  TempDir dir_;
  std::string path_;
  PipeServer server_;
};

TEST_F(PipeTest, SocketFileIsWorldWritableAndBusyFileReadable) {
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(stat((path_ + ".busy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0444, 0444u);
}

TEST_F(PipeTest, MessagesKeepTheirBoundaries) {
  PipeEnd serverEnd, client;
  OpenServed(&serverEnd, &client);
  for (const char* m : {"a", "bc", "def"}) ASSERT_EQ(client.Write(m, std::strlen(m)), NO_ERROR);
  char buf[520];
  size_t n = 0;
  bool truncated = true;
  for (const char* m : {"a", "bc", "def"}) {
    ASSERT_EQ(serverEnd.Read(buf, sizeof buf, &n, &truncated), NO_ERROR);
    EXPECT_EQ(Text(buf, n), m);
    EXPECT_FALSE(truncated);
  }
  // A message longer than the buffer is cut, flagged, and does not spill
  // into the next read.
  const std::string longer(600, 'x');
  ASSERT_EQ(client.Write(longer.data(), longer.size()), NO_ERROR);
  ASSERT_EQ(client.Write("next", 4), NO_ERROR);
  ASSERT_EQ(serverEnd.Read(buf, sizeof buf, &n, &truncated), NO_ERROR);
  EXPECT_EQ(n, sizeof buf);
  EXPECT_TRUE(truncated);
  ASSERT_EQ(serverEnd.Read(buf, sizeof buf, &n, &truncated), NO_ERROR);
  EXPECT_EQ(Text(buf, n), "next");
  EXPECT_FALSE(truncated);

  ASSERT_EQ(serverEnd.Write("reply", 5), NO_ERROR);
  ASSERT_EQ(client.Read(buf, sizeof buf, &n), NO_ERROR);
  EXPECT_EQ(Text(buf, n), "reply");

  uint32_t uid = 12345;
  ASSERT_EQ(serverEnd.PeerUid(&uid), NO_ERROR);
  EXPECT_EQ(uid, geteuid());

  // The client closes: the server reads 0 bytes successfully, then writes
  // see the broken pipe.
  client.Close();
  ASSERT_EQ(serverEnd.Read(buf, sizeof buf, &n), NO_ERROR);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(serverEnd.Write("x", 1), ERROR_BROKEN_PIPE);
  server_.Disconnect(&serverEnd);
  EXPECT_FALSE(serverEnd.open());
}

TEST_F(PipeTest, ShutdownWakesABlockedReadAndKeepsTheEndOpen) {
  PipeEnd serverEnd, client;
  OpenServed(&serverEnd, &client);
  auto read = std::async(std::launch::async, [&serverEnd] {
    char buf[16];
    size_t n = 99;
    const uint32_t rc = serverEnd.Read(buf, sizeof buf, &n);
    return std::make_pair(rc, n);
  });
  // The read is blocked (no idle time-out set) until the shutdown.
  EXPECT_EQ(read.wait_for(milliseconds(50)), std::future_status::timeout);
  serverEnd.Shutdown();
  ASSERT_EQ(read.wait_for(milliseconds(5000)), std::future_status::ready);
  EXPECT_EQ(read.get(), std::make_pair(NO_ERROR, size_t{0}));
  EXPECT_TRUE(serverEnd.open());  // closing is still Disconnect's job
  char buf[16];
  size_t n = 99;
  ASSERT_EQ(client.Read(buf, sizeof buf, &n), NO_ERROR);
  EXPECT_EQ(n, 0u);  // the client sees its peer gone
  server_.Disconnect(&serverEnd);
  serverEnd.Shutdown();  // nothing for a closed end
  EXPECT_FALSE(serverEnd.open());
}

TEST_F(PipeTest, SecondClientIsBusyAtOnceAndGetsThroughAfterDisconnect) {
  PipeEnd served, first;
  OpenServed(&served, &first);

  PipeEnd second;
  const auto start = steady_clock::now();
  EXPECT_EQ(PipeOpen(path_, &second), ERROR_PIPE_BUSY);
  // Answered by the helper, not by the 1000 ms greeting time-out.
  EXPECT_LT(steady_clock::now() - start, milliseconds(900));
  EXPECT_FALSE(second.open());
  EXPECT_EQ(PipeWait(path_, 0), ERROR_PIPE_BUSY);
  EXPECT_EQ(PipeWait(path_, 30), ERROR_PIPE_BUSY);

  // A waiter sees the instance come free when the first client is let go.
  auto waited = std::async(std::launch::async, [this] { return PipeWait(path_, 10000); });
  server_.Disconnect(&served);
  EXPECT_EQ(waited.get(), NO_ERROR);
  EXPECT_EQ(PipeWait(path_, 0), NO_ERROR);

  PipeEnd served2;
  OpenServed(&served2, &second);
  ASSERT_EQ(second.Write("hello", 5), NO_ERROR);
  char buf[16];
  size_t n = 0;
  ASSERT_EQ(served2.Read(buf, sizeof buf, &n), NO_ERROR);
  EXPECT_EQ(Text(buf, n), "hello");
  server_.Disconnect(&served2);
}

TEST_F(PipeTest, ClientArrivingBetweenDisconnectAndConnectIsQueued) {
  PipeEnd served, first;
  OpenServed(&served, &first);
  server_.Disconnect(&served);
  first.Close();

  // Both connect before the server calls Connect again: the first waits
  // for its turn, the second is turned away as busy.
  const int queued = RawConnect(path_);
  ASSERT_GE(queued, 0);
  const int turnedAway = RawConnect(path_);
  ASSERT_GE(turnedAway, 0);
  EXPECT_EQ(ReadByte(turnedAway, 5000), kGreetingBusy);
  EXPECT_EQ(ReadByte(turnedAway, 5000), kEndOfFile);
  close(turnedAway);

  PipeEnd next;
  ASSERT_EQ(server_.Connect(&next), NO_ERROR);
  EXPECT_EQ(ReadByte(queued, 5000), kGreetingConnected);
  ASSERT_EQ(send(queued, "q", 1, MSG_NOSIGNAL), 1);
  char buf[4];
  size_t n = 0;
  ASSERT_EQ(next.Read(buf, sizeof buf, &n), NO_ERROR);
  EXPECT_EQ(Text(buf, n), "q");
  close(queued);
  server_.Disconnect(&next);
}

TEST_F(PipeTest, MissingPipeGivesPathNotFound) {
  PipeEnd end;
  EXPECT_EQ(PipeOpen(dir_.Join("PIPE/NOSUCH"), &end), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(PipeOpen(dir_.Join("NODIR/GMANAGE"), &end), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(PipeWait(dir_.Join("PIPE/NOSUCH"), 0), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(PipeWait(dir_.Join("PIPE/NOSUCH"), 20), ERROR_PATH_NOT_FOUND);
  // Once the server has closed, its socket file is gone and the name is
  // missing again.
  server_.Close();
  struct stat st;
  EXPECT_NE(lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(PipeOpen(path_, &end), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(PipeWait(path_, 0), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(end.open());
}

TEST_F(PipeTest, StaleSocketFileWithoutListenerIsPathNotFound) {
  server_.Close();
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);  // the socket file stays behind, as after a crash
  PipeEnd end;
  EXPECT_EQ(PipeOpen(path_, &end), ERROR_PATH_NOT_FOUND);

  // A new server removes the leftover and serves.
  ASSERT_EQ(server_.Create(path_), NO_ERROR);
  PipeEnd served;
  OpenServed(&served, &end);
  server_.Disconnect(&served);
}

TEST_F(PipeTest, CloseWakesABlockedConnectWithInterrupt) {
  PipeEnd end;
  auto waiting = ConnectAsync(&end);
  server_.Close();
  EXPECT_EQ(waiting.get(), ERROR_INTERRUPT);
  EXPECT_FALSE(end.open());
  struct stat st;
  EXPECT_NE(lstat(path_.c_str(), &st), 0);
  EXPECT_NE(lstat((path_ + ".busy").c_str(), &st), 0);
  EXPECT_EQ(server_.Connect(&end), ERROR_INTERRUPT);
}

TEST_F(PipeTest, CloseEndsAServedConnection) {
  PipeEnd served, client;
  OpenServed(&served, &client);
  auto reading = std::async(std::launch::async, [&served] {
    char buf[8];
    size_t n = 99;
    const uint32_t rc = served.Read(buf, sizeof buf, &n);
    return rc == NO_ERROR ? static_cast<int>(n) : -static_cast<int>(rc);
  });
  server_.Close();
  EXPECT_EQ(reading.get(), 0);  // end of file: the pipe thread ends the connection
  char buf[8];
  size_t n = 99;
  EXPECT_EQ(client.Read(buf, sizeof buf, &n), NO_ERROR);
  EXPECT_EQ(n, 0u);
  server_.Disconnect(&served);
}

TEST_F(PipeTest, IdleTimeoutEndsAStalledConnection) {
  ScopedEnv idle("GRAVELOCK_PIPE_IDLE", "1");
  EXPECT_EQ(PipeIdleTimeoutMs(), 1000);
  PipeEnd served, staller;
  OpenServed(&served, &staller);
  // The client sends nothing: the read gives up after the idle time.
  const auto start = steady_clock::now();
  char buf[520];
  size_t n = 0;
  EXPECT_EQ(served.Read(buf, sizeof buf, &n), ERROR_TIMEOUT);
  EXPECT_GE(steady_clock::now() - start, milliseconds(990));
  // The client does not read a reply: the reset-buffer wait gives up too.
  ASSERT_EQ(served.Write("reply", 5), NO_ERROR);
  EXPECT_EQ(served.ResetBuffer(), ERROR_TIMEOUT);
  server_.Disconnect(&served);

  // The instance is free for the next client.
  PipeEnd next, nextClient;
  OpenServed(&next, &nextClient);
  server_.Disconnect(&next);
}

TEST_F(PipeTest, ResetBufferReturnsOnceThePeerHasRead) {
  PipeEnd served, client;
  OpenServed(&served, &client);
  // Nothing written: returns at once.
  EXPECT_EQ(served.ResetBuffer(), NO_ERROR);
  ASSERT_EQ(served.Write("reply", 5), NO_ERROR);
  auto reset = std::async(std::launch::async, [&served] { return served.ResetBuffer(); });
  char buf[8];
  size_t n = 0;
  ASSERT_EQ(client.Read(buf, sizeof buf, &n), NO_ERROR);
  EXPECT_EQ(reset.get(), NO_ERROR);
  // The client's end has no idle time-out by default, and its own writes
  // are waited for in the same way.
  ASSERT_EQ(client.Write("req", 3), NO_ERROR);
  auto clientReset = std::async(std::launch::async, [&client] { return client.ResetBuffer(); });
  ASSERT_EQ(served.Read(buf, sizeof buf, &n), NO_ERROR);
  EXPECT_EQ(clientReset.get(), NO_ERROR);
  server_.Disconnect(&served);
}

// The wait sleeps until the kernel reports the peer's read: the waiting
// thread is woken about once, however long the peer takes, instead of
// looking again every millisecond.
TEST_F(PipeTest, ResetBufferSleepsUntilThePeerReadsAMessage) {
  PipeEnd served, client;
  OpenServed(&served, &client);
  for (PipeEnd* writer : {&served, &client}) {
    PipeEnd* reader = writer == &served ? &client : &served;
    SCOPED_TRACE(writer == &served ? "service end" : "client end");
    const std::string message(520, 'm');
    ASSERT_EQ(writer->Write(message.data(), message.size()), NO_ERROR);
    auto reset = std::async(std::launch::async, [writer] {
      rusage before{}, after{};
      getrusage(RUSAGE_THREAD, &before);
      const uint32_t rc = writer->ResetBuffer();
      getrusage(RUSAGE_THREAD, &after);
      return std::make_pair(rc, after.ru_nvcsw - before.ru_nvcsw);
    });
    std::this_thread::sleep_for(milliseconds(200));
    char buf[600];
    size_t n = 0;
    ASSERT_EQ(reader->Read(buf, sizeof buf, &n), NO_ERROR);
    EXPECT_EQ(n, message.size());
    const auto [rc, sleeps] = reset.get();
    EXPECT_EQ(rc, NO_ERROR);
    EXPECT_LE(sleeps, 3) << "the wait woke up " << sleeps << " times in 200 ms";
  }
  server_.Disconnect(&served);
}

void IgnoreSignal(int) {}

// A signal for the process interrupts the wait inside a read; the read
// goes on for the rest of its idle time and then gives the message, or
// the time-out, never an error.
TEST_F(PipeTest, ReadCarriesOnAcrossSignals) {
  struct sigaction action {};
  action.sa_handler = IgnoreSignal;  // no SA_RESTART: every wait is cut short
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  PipeEnd served, client;
  OpenServed(&served, &client);
  served.SetIdleTimeout(2000);
  const pthread_t reader = pthread_self();
  std::atomic<bool> done{false};
  std::thread signaller([&] {
    while (!done.load()) {
      pthread_kill(reader, SIGUSR1);
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  std::thread writer([&] {
    std::this_thread::sleep_for(milliseconds(300));
    (void)client.Write("late", 4);
  });
  char buf[16];
  size_t n = 0;
  EXPECT_EQ(served.Read(buf, sizeof buf, &n), NO_ERROR);
  EXPECT_EQ(std::string(buf, n), "late");
  writer.join();
  served.SetIdleTimeout(300);
  const auto start = steady_clock::now();
  EXPECT_EQ(served.Read(buf, sizeof buf, &n), ERROR_TIMEOUT);
  EXPECT_GE(steady_clock::now() - start, milliseconds(290));
  done = true;
  signaller.join();
  sigaction(SIGUSR1, &old, nullptr);
  server_.Disconnect(&served);
}

TEST_F(PipeTest, PeerUidOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  // The client runs as nobody, who must reach the socket through the test
  // directory.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  PipeEnd served;
  std::atomic<uint32_t> peer{0};
  auto serving = std::async(std::launch::async, [&] {
    uint32_t rc = server_.Connect(&served);
    if (rc != NO_ERROR) return rc;
    uint32_t uid = 0;
    rc = served.PeerUid(&uid);
    peer = uid;
    char buf[8];
    size_t n = 0;
    if (rc == NO_ERROR) rc = served.Read(buf, sizeof buf, &n);
    if (rc == NO_ERROR) rc = served.Write("ok", 2);
    return rc;
  });
  const std::string path = path_;
  // The child makes only system calls (no allocation), as a forked child of
  // a threaded process must.
  const int childRc = RunInChild(
      [&path] {
        PipeEnd end;
        if (PipeOpen(path, &end) != NO_ERROR) return 10;
        if (end.Write("hi", 2) != NO_ERROR) return 11;
        char buf[8];
        size_t n = 0;
        if (end.Read(buf, sizeof buf, &n) != NO_ERROR || n != 2) return 12;
        return 0;
      },
      /*asNobody=*/true);
  EXPECT_EQ(childRc, 0);
  EXPECT_EQ(serving.get(), NO_ERROR);
  EXPECT_EQ(peer.load(), kNobodyUid);
  server_.Disconnect(&served);
}

TEST_F(PipeTest, OutOfDescriptorsNeitherSpinsNorDisturbsTheServedClient) {
  PipeEnd served, client;
  OpenServed(&served, &client);
  const int newcomer = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(newcomer, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);

  // From here no new descriptor can be made in this process, so the
  // server's accept fails with EMFILE.
  const int probe = open("/dev/null", O_RDONLY);
  ASSERT_GE(probe, 0);
  close(probe);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  const int connected = connect(newcomer, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  timespec cpu0{}, cpu1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  // The newcomer gets no greeting while accept keeps failing.
  const int greeting = ReadByte(newcomer, 300);
  // The served client goes on as before.
  const uint32_t writeRc = client.Write("ping", 4);
  char buf[8];
  size_t n = 0;
  const uint32_t readRc = served.Read(buf, sizeof buf, &n);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  setrlimit(RLIMIT_NOFILE, &old);

  ASSERT_EQ(connected, 0);
  EXPECT_EQ(greeting, kTimedOut);
  EXPECT_EQ(writeRc, NO_ERROR);
  EXPECT_EQ(readRc, NO_ERROR);
  EXPECT_EQ(Text(buf, n), "ping");
  const double cpuMs = (cpu1.tv_sec - cpu0.tv_sec) * 1e3 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
  // A helper spinning on the failing accept would use the whole 300 ms.
  EXPECT_LT(cpuMs, 150.0);

  // With descriptors back, the waiting newcomer is answered: busy.
  EXPECT_EQ(ReadByte(newcomer, 5000), kGreetingBusy);
  close(newcomer);
  server_.Disconnect(&served);
}

}  // namespace
}  // namespace gravelock::platform
