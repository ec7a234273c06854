// The network connection's frames for the pipe thread (remote_channel.h).
#include "service/remote_channel.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/errors.h"
#include "platform/pipe_internal.h"
#include "protocol/message.h"

namespace gravelock::service {

using platform::pipe_internal::Deadline;

// Carries fixed-size frames between a caller's buffers and one TLS stream. Read and Write both go
// through Greet first, so the greeting byte precedes every frame whichever thread arrives first.
// Read collects bytes in in_ until a frame is complete, while also watching a second descriptor
// that ends the wait.
TlsFrameChannel::TlsFrameChannel(platform::TlsStream tls)
    : tls_(std::move(tls)), in_(protocol::kMessageSize) {}

TlsFrameChannel::~TlsFrameChannel() { tls_.Close(); }

uint32_t TlsFrameChannel::Greet(uint8_t greeting, int32_t timeoutMs) {
  // The flag is set and the byte written under one lock, so a second caller waits for that write
  // to end before it goes on to frames.
  std::lock_guard<std::mutex> lock(greetLock_);
  if (greeted_) return platform::NO_ERROR;
  greeted_ = true;
  return tls_.WriteAll(&greeting, 1, timeoutMs);
}

uint32_t TlsFrameChannel::Read(void* buf, size_t size, size_t* bytesRead, bool* truncated,
                               int32_t timeoutMs, int endFd) {
  *bytesRead = 0;
  if (truncated != nullptr) *truncated = false;
  if (uint32_t rc = Greet(platform::kGreetingConnected, timeoutMs); rc != platform::NO_ERROR) {
    return rc;
  }
  const Deadline deadline(timeoutMs);
  // Bytes of an unfinished frame stay in in_ when the deadline passes, so the next call carries on
  // with the same frame.
  while (!in_.complete()) {
    // Bytes TLS has already taken off the socket no longer make it readable, so polling for them
    // could wait in vain.
    if (!tls_.HasBuffered()) {
      // The client's bytes, or the pair's end shut down (the pipe closing).
      pollfd p[2] = {{tls_.fd(), POLLIN, 0}, {endFd, POLLIN, 0}};
      const int n = poll(p, 2, deadline.RemainingMs());
      if (n < 0) {
        if (errno == EINTR) continue;
        return platform::FromErrno(errno, platform::ErrnoContext::kSocket);
      }
      if (n == 0) return platform::ERROR_TIMEOUT;
      if (p[1].revents != 0) return platform::NO_ERROR;  // ended here: reads as closed
    }
    size_t got = 0;
    // The zero timeout leaves the waiting to the poll above, which also watches endFd.
    const uint32_t rc = tls_.ReadSome(in_.space(), in_.room(), &got, 0);
    if (rc == platform::ERROR_TIMEOUT) continue;  // a TLS record not yet whole
    if (rc != platform::NO_ERROR || got == 0) return platform::NO_ERROR;  // the client ended
    in_.Commit(got);
  }
  const size_t n = std::min(size, in_.frameSize());
  std::memcpy(buf, in_.frame(), n);
  in_.Take();
  *bytesRead = n;
  if (truncated != nullptr) *truncated = n < protocol::kMessageSize;
  return platform::NO_ERROR;
}

uint32_t TlsFrameChannel::Write(const void* buf, size_t size, int32_t timeoutMs) {
  if (uint32_t rc = Greet(platform::kGreetingConnected, timeoutMs); rc != platform::NO_ERROR) {
    return rc;
  }
  // The service writes whole messages; on the wire a frame is always 520
  // bytes.
  uint8_t frame[protocol::kMessageSize] = {};
  // A message of 100 bytes goes out with 420 zero bytes behind it; one longer than a frame is cut.
  std::memcpy(frame, buf, std::min(size, sizeof frame));
  const uint32_t rc = tls_.WriteAll(frame, sizeof frame, timeoutMs);
  return rc == platform::ERROR_TIMEOUT || rc == platform::NO_ERROR ? rc
                                                                   : platform::ERROR_BROKEN_PIPE;
}

uint32_t TlsFrameChannel::ResetBuffer(int32_t timeoutMs) { return tls_.Drain(timeoutMs); }

}  // namespace gravelock::service
