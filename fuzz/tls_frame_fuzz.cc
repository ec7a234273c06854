// libFuzzer harness for the network transport's frame reader and what
// it feeds: the input is the byte stream a client sends inside TLS, cut
// into reads of 1 to 64 bytes (the first input byte seeds the cuts), put
// together into 520-byte frames by platform::FrameReader exactly as the
// listener's relay does, and each frame served as one request of a
// connection through ServeConnection. The peer is relayed: the second
// input byte decides whether a certificate vouched for the administrator
// or for nobody (then no change may pass). Every reply must be one whole
// message; bytes left over that make no whole frame are never served.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/request_world.h"
#include "platform/frame_reader.h"
#include "protocol/message.h"
#include "service/monitor.h"
#include "service/pipe_handler.h"

namespace {

using namespace gravelock;

// The relay's side: frames cut out of the stream as the relay cuts them.
class StreamChannel final : public service::RequestChannel {
 public:
  StreamChannel(const uint8_t* data, size_t size, uint8_t seed, bool vouched)
      : data_(data), size_(size), seed_(seed), vouched_(vouched) {}

  uint32_t Write(const uint8_t*, size_t size) override {
    if (size != protocol::kMessageSize) std::abort();
    return 0;
  }
  uint32_t WaitUntilRead() override { return 0; }
  uint32_t Read(uint8_t* buf, size_t size, size_t* bytesRead, bool* truncated) override {
    *bytesRead = 0;
    *truncated = false;
    while (!reader_.complete()) {
      if (pos_ >= size_) return 0;  // the client closed; a partial frame is dropped
      seed_ = static_cast<uint8_t>(seed_ * 33 + 7);
      size_t chunk = 1 + seed_ % 64;
      if (chunk > size_ - pos_) chunk = size_ - pos_;
      if (chunk > reader_.room()) chunk = reader_.room();
      std::memcpy(reader_.space(), data_ + pos_, chunk);
      reader_.Commit(chunk);
      pos_ += chunk;
    }
    if (reader_.frameSize() != protocol::kMessageSize || size < reader_.frameSize()) std::abort();
    std::memcpy(buf, reader_.frame(), reader_.frameSize());
    *bytesRead = reader_.frameSize();
    reader_.Take();
    return 0;
  }
  uint32_t PeerUserName(std::string* name) override {
    if (!vouched_) return 5;
    *name = "ADMIN";
    return 0;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  uint8_t seed_;
  bool vouched_;
  platform::FrameReader reader_{protocol::kMessageSize};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::RequestWorld* world = new fuzz::RequestWorld();
  if (size < 2) return 0;
  world->Reset();
  const bool vouched = (data[1] & 1) != 0;
  StreamChannel channel(data + 2, size - 2, data[0], vouched);
  fuzz::RunExecutor executor(*world->monitor);
  const uint32_t limitBefore = world->monitor->data().settings.failureLimit;
  (void)service::ServeConnection(*world->monitor, channel, executor);

  // Nobody vouched for: nothing changed.
  if (!vouched && (world->monitor->data().settings.failureLimit != limitBefore ||
                   world->monitor->RecordsInUse() != 4)) {
    std::abort();
  }
  world->CheckNamesTerminated();
  return 0;
}
