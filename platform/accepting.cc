// Accepting with a back-off (see accepting.h).
#include "platform/accepting.h"

#include <poll.h>

#include <cerrno>

namespace gravelock::platform {

Accepted AcceptOrBackOff(int listenFd, int stopFd, int* fd, sockaddr* peer, socklen_t* peerLen) {
  *fd = accept4(listenFd, peer, peerLen, SOCK_CLOEXEC);
  if (*fd >= 0) return Accepted::kConnection;
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
    return Accepted::kNone;
  }
  // Only stopFd is polled: a connection still queued keeps listenFd readable, so waiting on that
  // too would end the pause at once.
  pollfd stop{stopFd, POLLIN, 0};
  return poll(&stop, 1, kAcceptBackoffMs) > 0 ? Accepted::kStop : Accepted::kNone;
}

void BackOffAfterPollError(int stopFd) {
  // This is the errno left by the caller's failed poll(), so nothing that may change errno can run
  // in between.
  if (errno == EINTR) return;
  pollfd stop{stopFd, POLLIN, 0};
  (void)poll(&stop, 1, kAcceptBackoffMs);
}

}  // namespace gravelock::platform
