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
#include <memory>
#include <string>

#include "lanserver/testing/fake_lanserver.h"
#include "platform/events.h"
#include "platform/testing/fake_clock.h"
#include "protocol/message.h"
#include "service/activity_log.h"
#include "service/monitor.h"
#include "service/pipe_handler.h"
#include "service/testing/fake_check_timer.h"

namespace {

using namespace gravelock;

constexpr size_t kMaxMessage = 600;

class NoFiles final : public service::LogFileOpener {
 public:
  uint32_t Open(const std::string&, int*) override { return 5; }
};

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
  world->Reset();
  FuzzChannel channel(data, size);
  RunExecutor executor(*world->monitor);
  (void)service::ServeConnection(*world->monitor, channel, executor);

  // Whatever arrived, the table holds only terminated names.
  for (int i = 0; i < service::kWatchTableSize; ++i) {
    service::WatchEntry e;
    if (!world->monitor->CopyEntry(i, &e)) std::abort();
    if (strnlen(e.userName, sizeof(e.userName)) == sizeof(e.userName)) std::abort();
  }
  if (world->monitor->RecordsInUse() > static_cast<uint32_t>(service::kWatchTableSize)) {
    std::abort();
  }
  return 0;
}
