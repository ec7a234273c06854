// The notifications systemd receives, read from a notify socket of the
// test's own (the protocol systemd listens with: datagrams on $NOTIFY_SOCKET).
#include "service/systemd_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "platform/testing/temp_dir.h"

namespace gravelock::service {
namespace {

// Stands in for systemd's end of the socket. Datagrams wait in the kernel until they are read, so
// a test can send several on one thread and then read them in order. It is declared after the
// TempDir, so it closes before the directory goes.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds into a zeroed address, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~NotifySocket() { close(fd_); }
  // The next datagram, or nullopt when none is waiting.
  std::optional<std::string> Next() {
    char buffer[512];
    // MSG_DONTWAIT makes an empty queue return -1 at once instead of blocking the test. Each recv
    // takes one datagram, so two notifications never run together.
    const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
};

TEST(SystemdNotify, ReadyAliveAndStoppingReachTheNotifySocket) {
  platform::TempDir dir;
  NotifySocket socket(dir.Join("notify"));
  platform::ScopedEnv notify("NOTIFY_SOCKET", dir.Join("notify"));
  platform::ScopedEnv usec("WATCHDOG_USEC", std::string("150000000"));
  platform::ScopedEnv pid("WATCHDOG_PID", std::to_string(getpid()));
  // Made after the variables are set: the constructor reads the watchdog ones once, while
  // NOTIFY_SOCKET is read again at every send.
  SystemdNotifier notifier;
  notifier.Ready();
  notifier.Alive();
  notifier.Stopping();
  EXPECT_EQ(socket.Next(), "READY=1\nSTATUS=Watching the audit trail");
  EXPECT_EQ(socket.Next(), "WATCHDOG=1");
  EXPECT_EQ(socket.Next(), "STOPPING=1");
  // Nothing is left, so each call sent exactly one datagram.
  EXPECT_EQ(socket.Next(), std::nullopt);
}

// systemd may name an abstract socket ("@name").
TEST(SystemdNotify, AnAbstractNotifySocketIsReachedToo) {
  // The process id keeps test runs going on at the same time from binding the same abstract name.
  const std::string name = "gravelock-notify-test-" + std::to_string(getpid());
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Byte 0 stays zero, which marks the name as abstract.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // Every byte within the length is part of an abstract name, so passing sizeof addr would bind a
  // different one. For a 26-byte name both sides count 27 bytes after the offset: here 1 + 26, in
  // Notify the length of "@name".
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            0);
  platform::ScopedEnv notify("NOTIFY_SOCKET", "@" + name);
  SystemdNotifier notifier;
  notifier.Ready();
  char buffer[512];
  const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)),
            "READY=1\nSTATUS=Watching the audit trail");
}

TEST(SystemdNotify, NoWatchdogPingsUnlessTheUnitAsksForThem) {
  platform::TempDir dir;
  NotifySocket socket(dir.Join("notify"));
  platform::ScopedEnv notify("NOTIFY_SOCKET", dir.Join("notify"));
  platform::ScopedEnv usec("WATCHDOG_USEC", std::nullopt);
  {
    SystemdNotifier notifier;
    notifier.Alive();
  }
  {
    // The watchdog is another process's.
    platform::ScopedEnv otherUsec("WATCHDOG_USEC", std::string("150000000"));
    // WATCHDOG_USEC alone would turn the pings on; the process id that is not ours turns them off.
    platform::ScopedEnv otherPid("WATCHDOG_PID", std::to_string(getpid() + 1));
    SystemdNotifier notifier;
    notifier.Alive();
  }
  // Both notifiers would have sent to this socket, so one empty read covers both cases.
  EXPECT_EQ(socket.Next(), std::nullopt);
}

TEST(SystemdNotify, OutsideSystemdNothingIsSent) {
  platform::TempDir dir;
  NotifySocket socket(dir.Join("notify"));
  platform::ScopedEnv notify("NOTIFY_SOCKET", std::nullopt);
  // Asks for the watchdog, so it is the absent NOTIFY_SOCKET that has to keep Alive quiet.
  platform::ScopedEnv usec("WATCHDOG_USEC", std::string("150000000"));
  SystemdNotifier notifier;
  notifier.Ready();
  notifier.Alive();
  notifier.Stopping();
  EXPECT_EQ(socket.Next(), std::nullopt);
}

}  // namespace
}  // namespace gravelock::service
