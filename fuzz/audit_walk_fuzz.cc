// Fuzzes the audit pass: the input is a marker (time, type) and the bytes
// a trail read returns; the whole pass runs over them, failure rule and
// account actions included, against a LAN Server that hands them out.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lanserver/lanserver.h"
#include "lanserver/null_lanserver.h"
#include "platform/coding.h"
#include "platform/events.h"
#include "platform/testing/fake_clock.h"
#include "service/activity_log.h"
#include "service/monitor.h"
#include "service/testing/fake_check_timer.h"

namespace {

using namespace gravelock;

class BytesLanServer final : public lanserver::NullLanServer {
 public:
  BytesLanServer() : NullLanServer(lanserver::NERR_Success) {}
  const uint8_t* trail = nullptr;
  uint32_t trailSize = 0;

  uint32_t NetAuditRead(const char*, lanserver::AuditHandle*, uint32_t, uint8_t* buf,
                        uint32_t bufSize, uint32_t* bytesRead, uint32_t* total) override {
    const uint32_t n = trailSize < bufSize ? trailSize : bufSize;
    std::memcpy(buf, trail, n);
    *bytesRead = n;
    if (total != nullptr) *total = trailSize;
    return 0;
  }
  // Every account exists, enabled, as a plain user.
  uint32_t NetUserGetInfo(const char*, const char*, uint16_t, uint8_t* buf, uint32_t bufSize,
                          uint32_t* total) override {
    *total = lanserver::kUserInfo2Size;
    if (buf == nullptr || bufSize < lanserver::kUserInfo2Size) return lanserver::NERR_BufTooSmall;
    std::memset(buf, 0, lanserver::kUserInfo2Size);
    platform::PutU16(buf + lanserver::kUserInfo2Priv, lanserver::USER_PRIV_USER);
    return 0;
  }
  // Setting flags and raising alerts succeed (the null answer 0).
};

class NoFiles final : public service::LogFileOpener {
 public:
  uint32_t Open(const std::string&, int*) override { return 5; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  static platform::FakeClock clock;
  static BytesLanServer lan;
  static service::testing::FakeCheckTimer timer;
  static NoFiles files;
  static service::ActivityLog log(clock, files, -1);
  static platform::EventSem hevCheck;
  static platform::EventSem hevCommand;
  static service::Monitor* monitor = [] {
    (void)hevCheck.Create();
    (void)hevCommand.Create();
    auto* m = new service::Monitor(clock, lan, timer, log, hevCheck, hevCommand);
    service::ServiceSettings s;
    s.failureLimit = 3;
    s.watchPeriod = 30000;
    s.fastPeriod = 5000;
    s.forgiveTime = 1;
    s.resetTime = 600;
    m->SetSettings(s);
    return m;
  }();

  // A fresh table and marker for every input.
  service::ServiceData& d = monitor->data();
  for (service::WatchEntry& e : d.table) e = service::WatchEntry{};
  d.counters = service::ServiceCounters{};
  d.marker = service::AuditMarker{};
  d.marker.markerTime = platform::GetU32(data);
  d.marker.markerType = platform::GetU16(data + 4);
  d.fastSince = 0;
  timer.Forget();

  lan.trail = data + 6;
  lan.trailSize = static_cast<uint32_t>(size - 6);
  (void)monitor->ProcessAuditTrail();
  clock.Advance(7);
  (void)monitor->ProcessAuditTrail();  // the same bytes again: the marker moved
  (void)monitor->InitAuditMarker();
  return 0;
}
