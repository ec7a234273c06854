// One audit pass of the service against the real embedded store holding
// a trail of about 32 KiB of password errors: with nothing new (the
// marker at the newest entry) against a 32 KiB memcpy
// between page-aligned buffers, the same after the
// store's files were written (what every pass cost before a pass with
// nothing written since was answered without reading the store), and a
// pass that handles every entry, per entry, with TZ unset (as for a
// service) against TZ=UTC. Medians of the repetitions
// (GRAVELOCK_BENCH_REPS, default 9).
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_service.h"
#include "lanserver/audit_entry.h"
#include "lanserver/embedded/embedded_domain.h"
#include "lanserver/lanserver.h"
#include "platform/events.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/temp_dir.h"
#include "service/activity_log.h"
#include "service/monitor.h"
#include "service/testing/fake_check_timer.h"

namespace {

using namespace gravelock;
using bench::NowNs;

constexpr uint32_t kTrailBytes = service::kAuditBufferSize;

struct Fixture {
  Fixture() : log(clock, opener, -1) {
    bool& ok = this->ok;
    (void)hevCheck.Create();
    (void)hevCommand.Create();
    // A store whose trail holds password errors of 16 accounts, as many
    // as fit into one read.
    std::unique_ptr<lanserver::EmbeddedDomain> store;
    ok = dir.ok() && lanserver::EmbeddedDomain::Create(dir.Join("domain.db"), "DOMAIN", "DC1",
                                                       true, &store, nullptr) == 0;
    char user[16];
    uint32_t bytes = 0;
    for (uint32_t i = 0; ok; ++i) {
      std::snprintf(user, sizeof user, "USER%02u", i % 16);
      const uint32_t n = lanserver::AuditEntrySize("WKS01", user);
      if (bytes + n > kTrailBytes) break;
      ok = store->AppendAudit(1000 + i, lanserver::AE_BADPW, user, "WKS01") == 0;
      bytes += n;
      ++entries;
    }
    lan = std::move(store);
    if (!ok) return;
    oldest = service::AuditMarker{1000, lanserver::AE_BADPW, "", "WKS01"};
    std::snprintf(oldest.markerUser, sizeof oldest.markerUser, "USER%02u", 0u);
    newest = service::AuditMarker{static_cast<uint32_t>(1000 + entries - 1), lanserver::AE_BADPW,
                                  "", "WKS01"};
    std::snprintf(newest.markerUser, sizeof newest.markerUser, "USER%02u",
                  static_cast<unsigned>((entries - 1) % 16));
    monitor = std::make_unique<service::Monitor>(clock, *lan, timer, log, hevCheck, hevCommand);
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

  bool ok = false;
  platform::TempDir dir;
  platform::FakeClock clock;
  std::unique_ptr<lanserver::EmbeddedDomain> lan;
  service::testing::FakeCheckTimer timer;
  service::PlatformLogFileOpener opener;
  service::ActivityLog log;
  platform::EventSem hevCheck;
  platform::EventSem hevCommand;
  std::unique_ptr<service::Monitor> monitor;
  size_t entries = 0;
  service::AuditMarker oldest;
  service::AuditMarker newest;
};

template <typename Step>
double PerCallNs(int calls, Step step) {
  const uint64_t t0 = NowNs();
  for (int i = 0; i < calls; ++i) step();
  return static_cast<double>(NowNs() - t0) / calls;
}

}  // namespace

int main() {
  const int reps = bench::Repetitions(9);
  Fixture f;
  if (!f.ok) {
    std::fprintf(stderr, "audit_bench: cannot make the store\n");
    return 1;
  }
  const std::string wal = f.lan->path() + "-wal";
  bench::PageBuffer from(kTrailBytes, 0x5A), to(kTrailBytes);
  std::vector<double> nothingNew, written, copy, allNewLocal, allNewUtc;
  auto nothingNewPass = [&] {
    f.monitor->data().marker = f.newest;
    (void)f.monitor->ProcessAuditTrail();
  };
  auto allNewPass = [&] {
    f.monitor->data().marker = f.oldest;
    (void)f.monitor->ProcessAuditTrail();
  };
  const char* zone = std::getenv("TZ");
  const std::optional<std::string> savedZone =
      zone != nullptr ? std::optional<std::string>(zone) : std::nullopt;
  for (int i = 0; i < 3; ++i) nothingNewPass();
  for (int r = 0; r < reps; ++r) {
    nothingNew.push_back(PerCallNs(20000, nothingNewPass));
    uint64_t spent = 0;
    for (int i = 0; i < 100; ++i) {
      (void)utime(wal.c_str(), nullptr);
      const uint64_t t0 = NowNs();
      nothingNewPass();
      spent += NowNs() - t0;
    }
    written.push_back(static_cast<double>(spent) / 100);
    // A read keeps its answer only once the store has been quiet for a
    // moment (a writer's entries show a little after its -wal write), as
    // between two passes of the service.
    usleep(1200000);
    copy.push_back(PerCallNs(20000, [&] {
      std::memcpy(to.data(), from.data(), kTrailBytes);
      asm volatile("" : : "r"(to.data()) : "memory");
    }));
    unsetenv("TZ");
    allNewLocal.push_back(PerCallNs(20, allNewPass) / static_cast<double>(f.entries - 1));
    setenv("TZ", "UTC", 1);
    allNewUtc.push_back(PerCallNs(20, allNewPass) / static_cast<double>(f.entries - 1));
  }
  if (savedZone) {
    setenv("TZ", savedZone->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  std::printf("audit_bench: a trail of %zu entries in the real store, medians of %d repetitions\n",
              f.entries, reps);
  bench::PrintFigure("audit pass, nothing new", "us", bench::Median(nothingNew) / 1000,
                     "32 KiB memcpy", bench::Median(copy) / 1000, 3.0);
  bench::PrintFigure("audit pass, nothing new, store written", "us", bench::Median(written) / 1000,
                     "32 KiB memcpy", bench::Median(copy) / 1000, 0);
  bench::PrintFigure("audit pass, every entry new, TZ unset", "us/entry",
                     bench::Median(allNewLocal) / 1000, "TZ=UTC", bench::Median(allNewUtc) / 1000,
                     1.5);
  return 0;
}
