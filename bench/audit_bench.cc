// The speed of one audit pass over a full 32,768-byte trail of password
// errors (every entry new, and nothing new), per entry, beside a plain
// copy of 32,768 bytes: the ratio shows how close a pass comes to the
// memory limit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "lanserver/audit_entry.h"
#include "lanserver/lanserver.h"
#include "lanserver/null_lanserver.h"
#include "platform/events.h"
#include "platform/testing/fake_clock.h"
#include "service/activity_log.h"
#include "service/monitor.h"
#include "service/testing/fake_check_timer.h"

namespace {

using namespace gravelock;

constexpr uint32_t kTrailBytes = service::kAuditBufferSize;

// Hands out one fixed trail, newest entry first; every account exists.
class TrailLanServer final : public lanserver::NullLanServer {
 public:
  TrailLanServer() : NullLanServer(lanserver::NERR_Success) {}
  std::vector<uint8_t> trail;
  uint32_t NetAuditRead(const char*, lanserver::AuditHandle*, uint32_t, uint8_t* buf,
                        uint32_t bufSize, uint32_t* bytesRead, uint32_t* total) override {
    const uint32_t n = static_cast<uint32_t>(trail.size()) < bufSize
                           ? static_cast<uint32_t>(trail.size())
                           : bufSize;
    std::memcpy(buf, trail.data(), n);
    *bytesRead = n;
    if (total != nullptr) *total = n;
    return 0;
  }
  uint32_t NetUserGetInfo(const char*, const char*, uint16_t, uint8_t* buf, uint32_t bufSize,
                          uint32_t* total) override {
    *total = lanserver::kUserInfo2Size;
    if (buf == nullptr || bufSize < lanserver::kUserInfo2Size) return lanserver::NERR_BufTooSmall;
    std::memset(buf, 0, bufSize);
    return 0;
  }
  // Setting flags and raising alerts succeed (the null answer 0).
};

struct Fixture {
  Fixture() : log(clock, opener, -1) {
    (void)hevCheck.Create();
    (void)hevCommand.Create();
    // Fill the trail with password errors of 16 accounts, newest first,
    // until the next entry would not fit.
    std::vector<uint8_t> oldestFirst;
    uint8_t entry[lanserver::kMaxAuditEntrySize];
    char user[16];
    for (uint32_t i = 0;; ++i) {
      std::snprintf(user, sizeof user, "USER%02u", i % 16);
      size_t n = 0;
      if (lanserver::EncodeAuditEntry(1000 + i, lanserver::AE_BADPW, "WKS01", user, entry,
                                      sizeof entry, &n) != 0 ||
          oldestFirst.size() + n > kTrailBytes) {
        break;
      }
      starts.push_back(static_cast<uint32_t>(oldestFirst.size()));
      oldestFirst.insert(oldestFirst.end(), entry, entry + n);
    }
    entries = starts.size();
    // Reverse the order of whole entries: newest first.
    for (size_t k = starts.size(); k-- > 0;) {
      const uint32_t end =
          k + 1 < starts.size() ? starts[k + 1] : static_cast<uint32_t>(oldestFirst.size());
      lan.trail.insert(lan.trail.end(), oldestFirst.begin() + starts[k], oldestFirst.begin() + end);
    }
    oldest = service::AuditMarker{1000, lanserver::AE_BADPW, "", "WKS01"};
    std::snprintf(oldest.markerUser, sizeof oldest.markerUser, "USER%02u", 0u);
    newest = service::AuditMarker{static_cast<uint32_t>(1000 + entries - 1), lanserver::AE_BADPW,
                                  "", "WKS01"};
    std::snprintf(newest.markerUser, sizeof newest.markerUser, "USER%02u",
                  static_cast<unsigned>((entries - 1) % 16));
    monitor = std::make_unique<service::Monitor>(clock, lan, timer, log, hevCheck, hevCommand);
    service::ServiceSettings s;
    s.failureLimit = 0xFFFFFFFFu;  // counting only: no account calls in the pass
    s.watchPeriod = 30000;
    s.fastPeriod = 5000;
    s.forgiveTime = 120;
    s.resetTime = 86400;
    std::strcpy(s.logLocation, "/dev/null");
    monitor->SetSettings(s);
    (void)monitor->OpenLogFile();
    // Records for all 16 accounts exist, so a pass is the steady state.
    monitor->data().marker = oldest;
    (void)monitor->ProcessAuditTrail();
  }

  platform::FakeClock clock;
  TrailLanServer lan;
  service::testing::FakeCheckTimer timer;
  service::PlatformLogFileOpener opener;
  service::ActivityLog log;
  platform::EventSem hevCheck;
  platform::EventSem hevCommand;
  std::unique_ptr<service::Monitor> monitor;
  std::vector<uint32_t> starts;
  size_t entries = 0;
  service::AuditMarker oldest;
  service::AuditMarker newest;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void SetCounters(benchmark::State& state, size_t entries) {
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["ns_per_entry"] = benchmark::Counter(
      static_cast<double>(entries) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTrailBytes);
}

// Every entry after the marker (the oldest) is new: handled, counted and
// logged (two lines each, to /dev/null).
void BM_AuditPassAllNew(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    f.monitor->data().marker = f.oldest;
    benchmark::DoNotOptimize(f.monitor->ProcessAuditTrail());
  }
  SetCounters(state, f.entries);
}
BENCHMARK(BM_AuditPassAllNew);

// The marker is the newest entry: one read, one look, nothing handled.
void BM_AuditPassNothingNew(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    f.monitor->data().marker = f.newest;
    benchmark::DoNotOptimize(f.monitor->ProcessAuditTrail());
  }
  SetCounters(state, f.entries);
}
BENCHMARK(BM_AuditPassNothingNew);

void BM_Memcpy32K(benchmark::State& state) {
  static std::vector<uint8_t> from(kTrailBytes, 0x5A);
  static std::vector<uint8_t> to(kTrailBytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kTrailBytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  SetCounters(state, Shared().entries);
}
BENCHMARK(BM_Memcpy32K);

}  // namespace

BENCHMARK_MAIN();
