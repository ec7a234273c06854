// The client side of the message-mode pipe: open with the greeting
// handshake, and DosWaitNPipe over the server's busy lock.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"
#include "platform/pipe.h"
#include "platform/pipe_internal.h"

namespace gravelock::platform {
namespace {

// Longer than the server's longest hold of a waiting client (2500 ms), so
// a client that waits for its turn hears whether it got it.
constexpr int32_t kGreetingWaitMs = 3000;
constexpr int kWaitPollMs = 2;

// 0 with the greeting byte in *greeting; 231 when none came in time or the
// server closed first.
uint32_t ReadGreeting(int fd, uint8_t* greeting) {
  const pipe_internal::Deadline deadline(kGreetingWaitMs);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, deadline.RemainingMs());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ERROR_PIPE_BUSY;
    const ssize_t got = recv(fd, greeting, 1, MSG_DONTWAIT);
    if (got == 1) return NO_ERROR;
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return ERROR_PIPE_BUSY;  // end of file or a reset before the greeting
  }
}

}  // namespace

uint32_t PipeOpen(const std::string& path, PipeEnd* end) {
  end->Close();
  sockaddr_un addr;
  if (!pipe_internal::MakeAddress(path, &addr)) return ERROR_INVALID_PARAMETER;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return FromErrno(errno, ErrnoContext::kSocket);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    close(fd);
    // A full backlog means the server is not taking connections now.
    if (err == EAGAIN || err == EWOULDBLOCK) return ERROR_PIPE_BUSY;
    return FromErrno(err, ErrnoContext::kSocket);
  }
  uint8_t greeting = kGreetingBusy;
  if (ReadGreeting(fd, &greeting) != NO_ERROR || greeting != kGreetingConnected) {
    close(fd);
    return ERROR_PIPE_BUSY;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const uint32_t err = FromErrno(errno, ErrnoContext::kSocket);
    close(fd);
    return err;
  }
  *end = PipeEnd(fd);
  return NO_ERROR;
}

uint32_t PipeWait(const std::string& path, uint32_t timeoutMs) {
  const int32_t ms = timeoutMs > INT32_MAX ? INT32_MAX : static_cast<int32_t>(timeoutMs);
  const pipe_internal::Deadline deadline(ms);
  const std::string busyPath = pipe_internal::BusyPath(path);
  for (;;) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                 : FromErrno(errno, ErrnoContext::kSocket);
    }
    if (!S_ISSOCK(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    const int fd = open(busyPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      // No busy file beside the socket: nothing marks the instance taken;
      // the open that follows tells.
      if (errno == ENOENT) return NO_ERROR;
      return FromErrno(errno);
    }
    // A shared lock only conflicts with the server's exclusive one; it is
    // dropped at once so it never keeps the server from marking itself.
    const bool free = flock(fd, LOCK_SH | LOCK_NB) == 0;
    close(fd);
    if (free) return NO_ERROR;
    if (deadline.Passed()) return ERROR_PIPE_BUSY;
    poll(nullptr, 0, kWaitPollMs);
  }
}

}  // namespace gravelock::platform
