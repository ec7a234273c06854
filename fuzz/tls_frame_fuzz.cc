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
#include <memory>
#include <string>

#include "lanserver/testing/fake_lanserver.h"
#include "platform/events.h"
#include "platform/testing/fake_clock.h"
#include "platform/frame_reader.h"
#include "protocol/message.h"
#include "service/activity_log.h"
#include "service/monitor.h"
#include "service/pipe_handler.h"
#include "service/testing/fake_check_timer.h"

namespace {

using namespace gravelock;


class NoFiles final : public service::LogFileOpener {
 public:
  uint32_t Open(const std::string&, int*) override { return 5; }
};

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

// The main thread's part, run in place of each poll's sleep.
class RunExecutor final : public service::PollWait {
 public:
  explicit RunExecutor(service::Monitor& monitor) : monitor_(monitor) {}
  void Sleep(uint32_t) override {
    if (monitor_.PendingCommand() > 0) (void)monitor_.HandleCommand();
  }

 private:
  service::Monitor& monitor_;
};

struct World {
  platform::FakeClock clock;
  lanserver::FakeLanServer lan;
  service::testing::FakeCheckTimer timer;
  NoFiles files;
  service::ActivityLog log{clock, files, -1};
  platform::EventSem hevCheck;
  platform::EventSem hevCommand;
  std::unique_ptr<service::Monitor> monitor;

  World() {
    if (hevCheck.Create() != 0 || hevCommand.Create() != 0) std::abort();
    lan.AddUser("ADMIN", lanserver::USER_PRIV_ADMIN);
    lan.AddUser("BOB");
    lan.AddUser("CAROL", lanserver::USER_PRIV_USER, lanserver::UF_ACCOUNTDISABLE);
    lan.AddUser("DAVE", lanserver::USER_PRIV_USER, lanserver::UF_ACCOUNTDISABLE);
  }

  void Reset() {
    timer.Forget();
    monitor = std::make_unique<service::Monitor>(clock, lan, timer, log, hevCheck, hevCommand);
    (void)hevCommand.Reset();
    service::ServiceSettings s;
    s.failureLimit = 5;
    s.watchPeriod = 30000;
    s.forgiveTime = 120;
    s.fastPeriod = service::kFastPeriodMs;
    s.resetTime = 86400;
    std::strcpy(s.logLocation, "GraveMON.LOG");
    monitor->SetSettings(s);
    monitor->StartClock();
    const uint32_t now = clock.Now();
    Put(0, "BOB", 3, now - 10, 0);
    Put(1, "CAROL", 5, now - 10, now - 60);
    Put(2, "DAVE", 5, now - 10, service::INACTIVE);
    Put(499, "ERIN", 4, now - 90000, 0);
  }

  void Put(int slot, const char* user, uint32_t count, uint32_t last, uint32_t disabled) {
    service::WatchEntry& e = monitor->data().table[slot];
    e = service::WatchEntry{};
    std::strcpy(e.userName, user);
    e.failureCount = count;
    e.lastFailure = last;
    e.disabledTime = disabled;
    std::strcpy(e.computerName, "WKS1");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  if (size < 2) return 0;
  world->Reset();
  const bool vouched = (data[1] & 1) != 0;
  StreamChannel channel(data + 2, size - 2, data[0], vouched);
  RunExecutor executor(*world->monitor);
  const uint32_t limitBefore = world->monitor->data().settings.failureLimit;
  (void)service::ServeConnection(*world->monitor, channel, executor);

  // Nobody vouched for: nothing changed.
  if (!vouched && (world->monitor->data().settings.failureLimit != limitBefore ||
                   world->monitor->RecordsInUse() != 4)) {
    std::abort();
  }
  for (int i = 0; i < service::kWatchTableSize; ++i) {
    service::WatchEntry e;
    if (!world->monitor->CopyEntry(i, &e)) std::abort();
    if (strnlen(e.userName, sizeof(e.userName)) == sizeof(e.userName)) std::abort();
  }
  return 0;
}
