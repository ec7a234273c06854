// A network connection's frames straight between the pipe thread and TLS:
// the served end (platform::PipeEnd) reads and writes through this in
// place of its socket pair, so each request and its reply go through no
// relaying thread. The bytes are those of the local socket: the one-byte
// greeting first, then whole 520-byte frames, each its own TLS record.
// Built into libgrvkremote.so.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/frame_reader.h"
#include "platform/pipe.h"
#include "platform/tls.h"

namespace gravelock::service {

class TlsFrameChannel final : public platform::FrameChannel {
 public:
  // Takes the established stream; closes it when the last owner lets go.
  explicit TlsFrameChannel(platform::TlsStream tls);
  ~TlsFrameChannel() override;

  // Writes the greeting once; later calls (and the frames' own first
  // read or write, which greet as connected) find it written. Either
  // thread: the listener's with what the pipe answered, the pipe thread's
  // when it gets there first.
  [[nodiscard]] uint32_t Greet(uint8_t greeting, int32_t timeoutMs);

  [[nodiscard]] uint32_t Read(void* buf, size_t size, size_t* bytesRead, bool* truncated,
                              int32_t timeoutMs, int endFd) override;
  [[nodiscard]] uint32_t Write(const void* buf, size_t size, int32_t timeoutMs) override;
  [[nodiscard]] uint32_t ResetBuffer(int32_t timeoutMs) override;

 private:
  std::mutex greetLock_;
  bool greeted_ = false;  // guarded by greetLock_; once true, only the pipe thread uses tls_
  platform::TlsStream tls_;
  platform::FrameReader in_;
};

}  // namespace gravelock::service
