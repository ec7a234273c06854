// What keeping the state file costs an audit pass: a pass that finds one
// new failure in the real embedded store (on disk, in a temporary
// directory), as the main loop runs it (the pass and the state's hand-
// over), with the state kept and without. The write itself (temporary
// file, fsync, rename) runs on the writer's thread; between two passes the
// bench waits for it, as the watch period does, and shows its time too.
// Goal: the pass with the state kept within 2x of the pass without.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_service.h"
#include "lanserver/embedded/embedded_domain.h"
#include "platform/events.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/temp_dir.h"
#include "service/activity_log.h"
#include "service/monitor.h"
#include "service/state_file.h"
#include "service/testing/fake_check_timer.h"

namespace {

using namespace gravelock;
using bench::NowNs;

constexpr int kAccounts = 16;

struct Fixture {
  Fixture() : log(clock, opener, -1) {
    if (!dir.ok() || hevCheck.Create() != 0 || hevCommand.Create() != 0) return;
    std::string message;
    if (lanserver::EmbeddedDomain::Create(dir.Join("domain.db"), "CORP", "DC1", false, &lan,
                                          &message) != 0) {
      return;
    }
    for (int i = 0; i < kAccounts; ++i) {
      if (lan->AddAccount(User(i), lanserver::USER_PRIV_USER, 0) != 0) return;
    }
    monitor = std::make_unique<service::Monitor>(clock, *lan, timer, log, hevCheck, hevCommand);
    service::ServiceSettings s;
    s.failureLimit = 0xFFFFFFFFu;  // counting only: no account changes
    s.watchPeriod = 30000;
    s.fastPeriod = 5000;
    s.forgiveTime = 120;
    s.resetTime = 86400;
    std::strcpy(s.logLocation, "/dev/null");
    monitor->SetSettings(s);
    monitor->StartClock();
    if (monitor->OpenLogFile() != 0 || monitor->InitAuditMarker() != 0) return;
    writer = std::make_unique<service::StateWriter>(lan->ServiceStatePath());
    // Every account has its record: the steady state of an attack.
    for (int i = 0; i < kAccounts; ++i) Fail();
    (void)monitor->HandleWakeup(0, service::kAuditUserValue);
    ok = true;
  }
  static std::string User(int i) { return "USER" + std::to_string(i); }
  void Fail() {
    const std::string user = User(next++ % kAccounts);
    (void)lan->AppendAudit(++auditTime, lanserver::AE_BADPW, user.c_str(), "WKS01");
  }
  // One pass with one new failure, as the loop runs it; nanoseconds.
  double Pass() {
    Fail();
    const uint64_t t0 = NowNs();
    (void)monitor->HandleWakeup(0, service::kAuditUserValue);
    const uint64_t t = NowNs() - t0;
    clock.Advance(1);
    return static_cast<double>(t);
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
  std::unique_ptr<service::StateWriter> writer;
  uint32_t auditTime = 1000;
  int next = 0;
};

}  // namespace

int main() {
  const char* repsText = std::getenv("GRAVELOCK_BENCH_REPS");
  const int reps = repsText != nullptr && std::atoi(repsText) > 0 ? std::atoi(repsText) : 9;
  constexpr int kPasses = 100;
  Fixture f;
  if (!f.ok) {
    std::fprintf(stderr, "state_bench: cannot make the store\n");
    return 1;
  }
  std::vector<double> without, with, write;
  for (int r = 0; r < reps; ++r) {
    f.monitor->SetStateWriter(nullptr);
    double sum = 0;
    for (int i = 0; i < kPasses; ++i) sum += f.Pass();
    without.push_back(sum / kPasses);
    f.monitor->SetStateWriter(f.writer.get());
    sum = 0;
    double written = 0;
    for (int i = 0; i < kPasses; ++i) {
      sum += f.Pass();
      const uint64_t t0 = NowNs();
      (void)f.writer->Flush();
      written += static_cast<double>(NowNs() - t0);
    }
    with.push_back(sum / kPasses);
    write.push_back(written / kPasses);
  }
  std::printf(
      "state_bench: %d accounts watched, state file %s, medians of %d repetitions of %d passes\n",
      kAccounts, f.writer->path().c_str(), reps, kPasses);
  bench::PrintFigure("audit pass, one new failure, state kept", "us", bench::Median(with) / 1000,
                     "no state", bench::Median(without) / 1000, 2.0);
  bench::PrintFigure("the state's write after it (own thread)", "us", bench::Median(write) / 1000,
                     "the pass", bench::Median(with) / 1000, 0);
  return 0;
}
