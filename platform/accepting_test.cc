// Accepting one connection with a back-off.
#include "platform/accepting.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

namespace gravelock::platform {
namespace {

struct Fds {
  socklen_t addrLen = 0;  // the auto-bound name's length, for connect()
  int listen = -1;
  int stop = -1;
  ~Fds() {
    if (listen >= 0) close(listen);
    if (stop >= 0) close(stop);
  }
};

// A listening socket in the abstract namespace, not blocking, and a stop
// event not yet signalled.
void Open(Fds* f, sockaddr_un* addr) {
  f->listen = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(f->listen, 0);
  *addr = sockaddr_un{};
  addr->sun_family = AF_UNIX;
  ASSERT_EQ(bind(f->listen, reinterpret_cast<sockaddr*>(addr), sizeof(sa_family_t)), 0);
  f->addrLen = sizeof *addr;
  ASSERT_EQ(getsockname(f->listen, reinterpret_cast<sockaddr*>(addr), &f->addrLen), 0);
  ASSERT_EQ(listen(f->listen, 4), 0);
  f->stop = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(f->stop, 0);
}

TEST(Accepting, TakesAQueuedConnectionAndNothingElse) {
  Fds f;
  sockaddr_un addr{};
  ASSERT_NO_FATAL_FAILURE(Open(&f, &addr));
  int fd = -7;
  EXPECT_EQ(AcceptOrBackOff(f.listen, f.stop, &fd), Accepted::kNone);  // nothing queued
  const int client = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), f.addrLen), 0);
  ASSERT_EQ(AcceptOrBackOff(f.listen, f.stop, &fd), Accepted::kConnection);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(client, "x", 1), 1);
  char got = 0;
  EXPECT_EQ(read(fd, &got, 1), 1);
  EXPECT_EQ(got, 'x');
  close(fd);
  close(client);
}

TEST(Accepting, AnErrorThatStaysBacksOffUntilStopped) {
  Fds f;
  sockaddr_un addr{};
  ASSERT_NO_FATAL_FAILURE(Open(&f, &addr));
  // A descriptor that is no socket fails every time, as a full descriptor
  // table does: the call waits before the loop looks again.
  int fd = -7;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(AcceptOrBackOff(f.stop, f.stop, &fd), Accepted::kNone);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kAcceptBackoffMs));
  EXPECT_LT(fd, 0);
  const uint64_t one = 1;
  ASSERT_EQ(write(f.stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  EXPECT_EQ(AcceptOrBackOff(f.stop, f.stop, &fd), Accepted::kStop);
}

}  // namespace
}  // namespace gravelock::platform
