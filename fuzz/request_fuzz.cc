// libFuzzer harness for the pipe server's request handling: the input is
// cut into messages of 0 to 600 bytes (each after a two-byte length) and
// served as one connection through ServeConnection, against a monitor on
// a fake clock and a fake LAN Server. The client may authorise (the peer
// is an administrator), so changes, lists and the executor are reached.
// Every reply must be one whole message; the table must stay consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/request_world.h"
#include "protocol/message.h"
#include "service/monitor.h"
#include "service/pipe_handler.h"

namespace {

using namespace gravelock;

constexpr size_t kMaxMessage = 600;

// The client's side, scripted by the input.
class FuzzChannel final : public service::RequestChannel {
 public:
  FuzzChannel(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint32_t Write(const uint8_t*, size_t size) override {
    if (size != protocol::kMessageSize) std::abort();
    ++replies_;
    return 0;
  }
  uint32_t WaitUntilRead() override { return 0; }
  uint32_t Read(uint8_t* buf, size_t size, size_t* bytesRead, bool* truncated) override {
    *bytesRead = 0;
    *truncated = false;
    if (pos_ + 2 > size_) return 0;  // the client closed
    size_t length = (data_[pos_] | (data_[pos_ + 1] << 8)) % (kMaxMessage + 1);
    pos_ += 2;
    if (length > size_ - pos_) length = size_ - pos_;
    const size_t copied = length < size ? length : size;
    std::memcpy(buf, data_ + pos_, copied);
    pos_ += length;
    *bytesRead = copied;
    *truncated = length > size;
    return 0;
  }
  uint32_t PeerUserName(std::string* name) override {
    *name = "ADMIN";
    return 0;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  size_t replies_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::RequestWorld* world = new fuzz::RequestWorld();
  world->Reset();
  FuzzChannel channel(data, size);
  fuzz::RunExecutor executor(*world->monitor);
  (void)service::ServeConnection(*world->monitor, channel, executor);

  world->CheckNamesTerminated();
  if (world->monitor->RecordsInUse() > static_cast<uint32_t>(service::kWatchTableSize)) {
    std::abort();
  }
  return 0;
}
