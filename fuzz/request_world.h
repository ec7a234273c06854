// What the request harnesses (request_fuzz, tls_frame_fuzz) serve their
// connections against: a monitor on a fake clock and a fake LAN Server
// with a few records (watched, disabled, inactive, expired), no log file,
// and the main thread's part run in place of each poll's sleep.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lanserver/testing/fake_lanserver.h"
#include "platform/events.h"
#include "platform/testing/fake_clock.h"
#include "service/activity_log.h"
#include "service/monitor.h"
#include "service/pipe_handler.h"
#include "service/testing/fake_check_timer.h"
#include "service/unfamiliar_locks.h"

namespace gravelock::fuzz {

class NoFiles final : public service::LogFileOpener {
 public:
  uint32_t Open(const std::string&, int*) override { return 5; }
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

// No source is familiar: every failure with one counts toward the
// unfamiliar scope.
class NoneFamiliar final : public service::FamiliarCheck {
 public:
  bool IsFamiliar(const char*, const char*, uint32_t) override { return false; }
};

// Accounts ADMIN (administrator), BOB, CAROL and DAVE (both disabled).
// Reset() makes a new monitor with four records in use: BOB watched,
// CAROL disabled by the service, DAVE inactive, ERIN past the reset time;
// and under lock_scope = unfamiliar BOB locked for unfamiliar sources,
// FRANK only counted.
struct RequestWorld {
  platform::FakeClock clock;
  lanserver::FakeLanServer lan;
  service::testing::FakeCheckTimer timer;
  NoFiles files;
  service::ActivityLog log{clock, files, -1};
  platform::EventSem hevCheck;
  platform::EventSem hevCommand;
  NoneFamiliar familiar;
  service::UnfamiliarLocks unfamiliar;
  std::unique_ptr<service::Monitor> monitor;

  RequestWorld() {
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
    unfamiliar.Replace({{"bob", 5, now - 5, now - 30}, {"frank", 2, now - 20, 0}});
    monitor->SetUnfamiliarScope(&familiar, &unfamiliar);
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

  // Whatever arrived, the table holds only terminated names.
  void CheckNamesTerminated() {
    for (int i = 0; i < service::kWatchTableSize; ++i) {
      service::WatchEntry e;
      if (!monitor->CopyEntry(i, &e)) std::abort();
      if (strnlen(e.userName, sizeof(e.userName)) == sizeof(e.userName)) std::abort();
    }
  }
};

}  // namespace gravelock::fuzz
