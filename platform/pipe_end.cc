// One end of a message-mode pipe connection: whole-message reads and
// writes with an optional idle time-out, and DosResetBuffer.
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/errors.h"
#include "platform/pipe.h"
#include "platform/pipe_internal.h"

namespace gravelock::platform {

using pipe_internal::Deadline;

namespace pipe_internal {

bool MakeAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

}  // namespace pipe_internal

int32_t PipeIdleTimeoutMs() {
  constexpr int32_t kDefaultSeconds = 60;
  constexpr long kMaxSeconds = 24L * 3600L;
  const char* text = std::getenv("GRAVELOCK_PIPE_IDLE");
  long seconds = kDefaultSeconds;
  if (text != nullptr && *text != '\0') {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno == 0 && end != text && *end == '\0' && v > 0)
      seconds = v > kMaxSeconds ? kMaxSeconds : v;
  }
  return static_cast<int32_t>(seconds * 1000);
}

PipeEnd::PipeEnd(int fd) : fd_(fd) {
  // The kernel raises a value this small to its minimum (about 4.5 KiB):
  // room for a few messages, and one unread 520-byte message already keeps
  // the end from counting as writable.
  if (fd_ >= 0) {
    const int smallest = 1;
    (void)setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
  }
}

PipeEnd::PipeEnd(PipeEnd&& other) noexcept
    : fd_(other.fd_),
      idleMs_(other.idleMs_),
      receiveTimeoutMs_(other.receiveTimeoutMs_),
      relayed_(other.relayed_),
      relayedClient_(std::move(other.relayedClient_)) {
  other.fd_ = -1;
  other.relayed_ = false;
}

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    idleMs_ = other.idleMs_;
    receiveTimeoutMs_ = other.receiveTimeoutMs_;
    relayed_ = other.relayed_;
    relayedClient_ = std::move(other.relayedClient_);
    other.fd_ = -1;
    other.relayed_ = false;
  }
  return *this;
}

PipeEnd::~PipeEnd() { Close(); }

void PipeEnd::Shutdown() {
  if (fd_ >= 0) (void)shutdown(fd_, SHUT_RDWR);
}

void PipeEnd::Close() {
  // A relayed client's own transport ends first, so its relay, which
  // waits for the pair to close, finds it ended.
  relayedClient_ = RelayedClient{};
  relayed_ = false;
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

uint32_t PipeEnd::Read(void* buf, size_t size, size_t* bytesRead, bool* truncated) {
  *bytesRead = 0;
  if (truncated != nullptr) *truncated = false;
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  if (relayedClient_.channel) {
    return relayedClient_.channel->Read(buf, size, bytesRead, truncated, idleMs_, fd_);
  }
  const Deadline deadline(idleMs_);
  // The wait happens in recv itself, with the idle time as the socket's
  // receive time-out: one system call a message where poll and recv took
  // two. The time-out is set again only when it changes (and for the rest
  // after an interruption).
  int32_t wantMs = idleMs_;
  for (;;) {
    if (wantMs != receiveTimeoutMs_) {
      timeval tv{};  // zero: no time-out
      if (wantMs >= 0) {
        const int32_t ms = wantMs > 0 ? wantMs : 1;
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
      }
      if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        return FromErrno(errno, ErrnoContext::kSocket);
      }
      receiveTimeoutMs_ = wantMs;
    }
    // MSG_TRUNC makes recv report the message's real length, so a message
    // longer than the buffer is seen, not silently cut.
    const ssize_t got = recv(fd_, buf, size, MSG_TRUNC);
    if (got < 0) {
      const int err = errno;
      // A signal meant for someone else must not end a client's exchange.
      if (err != EINTR && err != EAGAIN && err != EWOULDBLOCK) {
        return FromErrno(err, ErrnoContext::kSocket);
      }
      if (deadline.Passed()) return ERROR_TIMEOUT;
      const int left = deadline.RemainingMs();
      if (err != EINTR) {
        // A descriptor that does not block, or a time-out that ended a
        // little early: wait for the rest in poll.
        pollfd p{fd_, POLLIN, 0};
        const int n = poll(&p, 1, left);
        if (n == 0) return ERROR_TIMEOUT;
        if (n < 0 && errno != EINTR) return FromErrno(errno, ErrnoContext::kSocket);
        continue;
      }
      wantMs = left < 0 ? -1 : left;
      continue;
    }
    const size_t length = static_cast<size_t>(got);
    if (length > size) {
      *bytesRead = size;
      if (truncated != nullptr) *truncated = true;
    } else {
      *bytesRead = length;
    }
    return NO_ERROR;
  }
}

uint32_t PipeEnd::Write(const void* buf, size_t size) {
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  if (relayedClient_.channel) return relayedClient_.channel->Write(buf, size, idleMs_);
  const Deadline deadline(idleMs_);
  for (;;) {
    // A message socket sends the whole message or nothing.
    const ssize_t sent = send(fd_, buf, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return NO_ERROR;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return FromErrno(errno, ErrnoContext::kSocket);
    pollfd p{fd_, POLLOUT, 0};
    const int n = poll(&p, 1, deadline.RemainingMs());
    if (n < 0 && errno != EINTR) return FromErrno(errno, ErrnoContext::kSocket);
    if (n == 0) return ERROR_TIMEOUT;
  }
}

uint32_t PipeEnd::ResetBuffer() {
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  if (relayedClient_.channel) return relayedClient_.channel->ResetBuffer(idleMs_);
  const Deadline deadline(idleMs_);
  // Set once a wake-up came while the peer still had not read: the kernel
  // does not hold this end unwritable for what is queued (a small message),
  // so looking again must not turn into a spin.
  bool noWakeUp = false;
  for (;;) {
    // SIOCOUTQ counts what this end sent and the peer has not yet taken in.
    int queued = 0;
    if (ioctl(fd_, SIOCOUTQ, &queued) != 0) return FromErrno(errno, ErrnoContext::kSocket);
    if (queued <= 0) return NO_ERROR;
    if (deadline.Passed()) return ERROR_TIMEOUT;
    pollfd p{fd_, static_cast<short>(noWakeUp ? 0 : POLLOUT), 0};
    const int remaining = deadline.RemainingMs();
    const int n =
        poll(&p, 1, noWakeUp ? (remaining < 0 || remaining > 1 ? 1 : remaining) : remaining);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno, ErrnoContext::kSocket);
    }
    if ((p.revents & (POLLHUP | POLLERR)) != 0) {
      if (ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued <= 0) return NO_ERROR;
      return ERROR_BROKEN_PIPE;
    }
    if ((p.revents & POLLOUT) != 0) {
      if (ioctl(fd_, SIOCOUTQ, &queued) != 0) return FromErrno(errno, ErrnoContext::kSocket);
      if (queued <= 0) return NO_ERROR;
      noWakeUp = true;
    }
  }
}

uint32_t PipeEnd::PeerUid(uint32_t* uid) const {
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  // The process at the other end of a relayed end is the service itself.
  if (relayed_) return ERROR_ACCESS_DENIED;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return FromErrno(errno, ErrnoContext::kSocket);
  }
  // No identity, no answer: a caller must never authorise on a guess.
  if (len != sizeof cred) return ERROR_UNEXP_NET_ERR;
  *uid = static_cast<uint32_t>(cred.uid);
  return NO_ERROR;
}

}  // namespace gravelock::platform
