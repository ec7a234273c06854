// What host_bench runs in: a private copy of /etc in a mount namespace of
// its own (so the real account look-up and the real usermod work on bench
// accounts, and the machine's files are never changed), the real accounts
// timed at each disable, a realistic sshd log, and the service core over
// the host backend and a text log.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lanserver/host/host_accounts.h"
#include "lanserver/host/host_backend.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/testing/temp_dir.h"
#include "service/activity_log.h"
#include "service/audit_waker.h"
#include "service/monitor.h"
#include "service/state_file.h"

namespace gravelock::bench {

using HostClock = std::chrono::steady_clock;

// The bench's own accounts in the private /etc: user000 ... user<N-1>.
constexpr int kBenchAccounts = 250;
std::string BenchAccount(int i);

// Enters a mount namespace of this process's own with a copy of /etc
// bound over /etc, holding kBenchAccounts more accounts with passwords.
// False with *why when it cannot (not root, no mount namespace).
bool EnterPrivateEtc(platform::TempDir* dir, std::string* why);

// The system's accounts, noting when each disable returned.
class TimedAccounts final : public lanserver::HostAccounts {
 public:
  explicit TimedAccounts(std::unique_ptr<lanserver::HostAccounts> real) : real_(std::move(real)) {}
  uint32_t Find(std::string_view name, lanserver::HostAccount* out) override {
    return real_->Find(name, out);
  }
  uint32_t FindFresh(std::string_view name, lanserver::HostAccount* out) override {
    return real_->FindFresh(name, out);
  }
  uint32_t Change(const std::string& name, const lanserver::AccountChange& change) override;
  std::vector<std::string> LocalNames() override { return real_->LocalNames(); }
  int64_t Today() override { return real_->Today(); }
  bool IsSystem(const std::string& name) override { return real_->IsSystem(name); }
  bool LockedAt(const std::string& name, HostClock::time_point* at);

 private:
  std::unique_ptr<lanserver::HostAccounts> real_;
  std::mutex m_;
  std::map<std::string, HostClock::time_point> locked_;
};

// A generated sshd log as syslog writes it: lines of an attacked host's
// auth.log (made-up names, root, the bench accounts' failures and logons,
// pam_unix and connection lines, other programs' lines). realFailures:
// failures for bench accounts are in the mix (else only root's).
std::string RealisticLog(int lines, bool realFailures, uint64_t seed);

// One failure line for user, as sshd writes it.
std::string FailureLine(const std::string& user);

// A systemd-journald of the bench's own, over tmpfs mounted on the
// journal's directories in the bench's mount namespace, so the system
// journal the backend opens holds only the bench's entries. Stopped (by
// its pid) and the mounts taken away when it goes.
class PrivateJournal {
 public:
  PrivateJournal() = default;
  ~PrivateJournal();
  PrivateJournal(const PrivateJournal&) = delete;
  PrivateJournal& operator=(const PrivateJournal&) = delete;
  bool Start(std::string* why);

 private:
  pid_t pid_ = -1;
  std::vector<std::string> mounted_;
};

// A process of the bench's own named comm (sshd: root's sshd as the
// journal's trusted fields say), made before any thread of the bench's:
// Send hands it one message to send to the journal. Ended when it goes.
class JournalWriter {
 public:
  explicit JournalWriter(const char* comm);
  ~JournalWriter();
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;
  void Send(const std::string& message);

 private:
  pid_t pid_ = -1;
  int pipe_ = -1;
};

// Another program (comm) that, while on, sends message to the journal every
// gap; made before any thread of the bench's. Ended by its pid when it goes.
class JournalFlood {
 public:
  JournalFlood(const char* comm, const std::string& message, std::chrono::microseconds gap);
  ~JournalFlood();
  JournalFlood(const JournalFlood&) = delete;
  JournalFlood& operator=(const JournalFlood&) = delete;
  void SetOn(bool on);
  uint64_t sent() const;

 private:
  struct Shared;
  pid_t pid_ = -1;
  Shared* shared_ = nullptr;
};

class RealTimer final : public service::CheckTimer {
 public:
  explicit RealTimer(platform::EventSem& e) : e_(e) {}
  uint32_t Start(uint32_t ms) override { return t_.Start(ms, &e_); }
  uint32_t Stop() override { return t_.Stop(); }

 private:
  platform::EventSem& e_;
  platform::RepeatingTimer t_;
};

// The service core over the host backend (real accounts) and a text log,
// its loop on a thread of its own.
class HostService {
 public:
  // stateFile: keep a state file as gravemon does (false: none, as a
  // service without a state directory). journal: sshd's messages from the
  // system journal (PrivateJournal) instead of the text log.
  explicit HostService(bool actAtOnce, bool stateFile = true, bool journal = false);
  ~HostService();
  void Append(const std::string& text);
  void Fail(const std::string& user) { Append(FailureLine(user)); }
  const std::string& logPath() const { return logPath_; }
  TimedAccounts& accounts() { return *accounts_; }

 private:
  platform::TempDir dir_;
  std::string logPath_;
  platform::SystemClock clock_;
  service::PlatformLogFileOpener opener_;
  service::ActivityLog log_;
  platform::EventSem hevCheck_, hevCommand_, hevAudit_;
  RealTimer timer_;
  platform::MuxWaitSem mux_;
  service::AuditWaker waker_;
  TimedAccounts* accounts_ = nullptr;
  std::unique_ptr<lanserver::HostBackend> backend_;
  // The state file, as the service keeps it (in the backend's state
  // directory): an intent waits for it before each disable.
  std::unique_ptr<service::StateWriter> state_;
  std::unique_ptr<service::Monitor> monitor_;
  std::thread loop_;
};

}  // namespace gravelock::bench
