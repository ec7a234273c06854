// Accepting connections on a listening socket, from a thread that a stop
// descriptor ends: one connection at a time, with a short back-off while
// the process is out of descriptors or memory instead of a spin on a
// listen socket that stays readable.
#pragma once

#include <sys/socket.h>

namespace gravelock::platform {

// How long the accepting thread waits before it tries again after a
// failed accept() or poll().
constexpr int kAcceptBackoffMs = 5;

// What one AcceptOrBackOff gave.
enum class Accepted {
  kConnection,  // *fd is the new connection (close-on-exec)
  kNone,        // nothing this time: look at the listen socket again
  kStop,        // stopFd became readable while backing off
};

// Accepts one connection of listenFd into *fd, its peer's address into
// peer and *peerLen when given. A passing error (interrupted, nothing
// queued, a connection aborted before it was taken) gives kNone at once.
// Out of descriptors or memory, the connection stays in the backlog and
// kNone comes after kAcceptBackoffMs, or kStop as soon as stopFd is
// readable.
[[nodiscard]] Accepted AcceptOrBackOff(int listenFd, int stopFd, int* fd, sockaddr* peer = nullptr,
                                       socklen_t* peerLen = nullptr);

// After the accepting loop's poll() failed: waits kAcceptBackoffMs, less
// once stopFd is readable, unless the poll was only interrupted.
void BackOffAfterPollError(int stopFd);

}  // namespace gravelock::platform
