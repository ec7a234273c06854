// The host backend's figures, one line each with its ratio or goal:
// - the sshd-message parser's lines per second on a generated auth log of
//   1,000,000 mixed lines, against a bare memchr line split of the same
//   buffer in the same run (goal: within 4x);
// - the time from a failure line being written to the account being
//   locked, acting at once (goal: median under 50 ms);
// - the extra guesses an attacker writing 100 failures a second gets past
//   the limit of 3: acting at once (goal 0) and timer only (watch period
//   10 s) beside it.
// The service core, the host backend and a text log run in this process;
// the accounts are in memory, so no real account is touched.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lanserver/host/auth_log.h"
#include "lanserver/host/host_backend.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/testing/temp_dir.h"
#include "service/activity_log.h"
#include "service/audit_waker.h"
#include "service/monitor.h"

namespace {

using namespace gravelock;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <typename F>
double MedianSeconds(int runs, F f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    t.push_back(Seconds(Clock::now() - start));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void ParserBench() {
  const char* kinds[] = {
      "Failed password for alice from 10.0.%d.%d port 50122 ssh2",
      "Failed password for invalid user admin%d from 10.1.%d.1 port 2201 ssh2",
      "Accepted publickey for bob from 192.168.%d.%d port 40000 ssh2: ED25519 SHA256:abcdef",
      "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
      "rhost=10.0.%d.%d  user=alice",
      "message repeated 2 times: [ Failed password for carol from 10.2.%d.%d port 1 ssh2]",
      "Connection closed by authenticating user alice 10.0.%d.%d port 5 [preauth]",
  };
  std::string buf;
  char msg[256];
  for (int i = 0; i < 1000000; ++i) {
    std::snprintf(msg, sizeof msg, kinds[i % 6], i % 250, (i / 250) % 250);
    if (i % 10 == 9) {
      buf += "Jan  5 12:34:56 host CRON[99]: (root) CMD (run-parts /etc/cron.hourly)\n";
    } else {
      buf += "Jan  5 12:34:56 host sshd[1234]: ";
      buf += msg;
      buf += '\n';
    }
  }
  volatile size_t sink = 0;
  const double bare = MedianSeconds(5, [&] {
    size_t lines = 0, pos = 0;
    while (pos < buf.size()) {
      const void* nl = std::memchr(buf.data() + pos, '\n', buf.size() - pos);
      const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - buf.data()) : buf.size();
      lines += end - pos > 0;
      pos = end + 1;
    }
    sink = sink + lines;
  });
  size_t events = 0;
  const double parsed = MedianSeconds(5, [&] {
    size_t pos = 0, n = 0;
    while (pos < buf.size()) {
      const void* nl = std::memchr(buf.data() + pos, '\n', buf.size() - pos);
      const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - buf.data()) : buf.size();
      std::string_view m;
      if (lanserver::SshdMessageOfLine(std::string_view(buf.data() + pos, end - pos), &m)) {
        n += lanserver::ParseSshdMessage(m).kind != lanserver::AuthKind::kNone;
      }
      pos = end + 1;
    }
    events = n;
  });
  std::printf("parser: %.1f M lines/s (%zu events in 1,000,000 lines), bare memchr split %.1f M "
              "lines/s, ratio %.2fx (goal within 4x)\n",
              1.0 / parsed, events, 1.0 / bare, parsed / bare);
}

// In-memory accounts that note when each was disabled.
class TimedAccounts final : public lanserver::HostAccounts {
 public:
  uint32_t Find(std::string_view name, lanserver::HostAccount* out) override {
    std::lock_guard<std::mutex> g(m_);
    *out = lanserver::HostAccount{};
    out->name = std::string(name);
    out->uid = 1000;
    out->local = true;
    out->locked = locked_.count(out->name) != 0;
    return 0;
  }
  uint32_t Disable(const std::string& name) override {
    std::lock_guard<std::mutex> g(m_);
    locked_[name] = Clock::now();
    return 0;
  }
  uint32_t Enable(const std::string& name, int64_t) override {
    std::lock_guard<std::mutex> g(m_);
    locked_.erase(name);
    return 0;
  }
  std::vector<std::string> LocalNames() override { return {}; }
  int64_t Today() override { return 20000; }
  bool IsSystem(const std::string&) override { return false; }
  bool LockedAt(const std::string& name, Clock::time_point* at) {
    std::lock_guard<std::mutex> g(m_);
    auto it = locked_.find(name);
    if (it == locked_.end()) return false;
    *at = it->second;
    return true;
  }

 private:
  std::mutex m_;
  std::map<std::string, Clock::time_point> locked_;
};

class NoAlerts final : public lanserver::AlertSink {
 public:
  uint32_t Raise(const uint8_t*, uint32_t, const std::string&) override { return 0; }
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

// The service core over the host backend and a text log, its loop on a
// thread of its own.
struct Service {
  explicit Service(bool actAtOnce) : log_(clock_, opener_, -1), timer_(hevCheck_) {
    logPath_ = dir_.Join("auth.log");
    std::ofstream(logPath_).flush();
    lanserver::HostSettings hs;
    hs.auditSource = "file";
    hs.auditLog = logPath_;
    hs.stateDirectory = dir_.Join("state");
    lanserver::HostBackend::Parts parts;
    auto accounts = std::make_unique<TimedAccounts>();
    accounts_ = accounts.get();
    parts.accounts = std::move(accounts);
    parts.alerts = std::make_unique<NoAlerts>();
    parts.computer = "BENCH";
    parts.user = "root";
    std::string message;
    if (lanserver::HostBackend::Open(hs, std::move(parts), true, &backend_, &message) != 0) {
      std::fprintf(stderr, "host_bench: %s\n", message.c_str());
      std::exit(1);
    }
    (void)hevCheck_.Create();
    (void)hevCommand_.Create();
    (void)hevAudit_.Create();
    monitor_ = std::make_unique<service::Monitor>(clock_, *backend_, timer_, log_, hevCheck_,
                                                  hevCommand_);
    service::ServiceSettings s;
    s.failureLimit = 3;
    s.watchPeriod = 10000;
    s.fastPeriod = 5000;
    s.forgiveTime = 120;
    s.resetTime = 86400;
    std::strcpy(s.logLocation, "/dev/null");
    monitor_->SetSettings(s);
    monitor_->StartClock();
    (void)monitor_->OpenLogFile();
    (void)monitor_->InitAuditMarker();
    (void)timer_.Start(s.watchPeriod);
    std::vector<platform::MuxWaitSem::Record> records = {
        {&hevCommand_, service::kCommandUserValue}, {&hevCheck_, service::kCheckUserValue}};
    if (actAtOnce) {
      records.push_back({&hevAudit_, service::kAuditUserValue});
      (void)waker_.Start(backend_->AuditReadinessFd(), &hevAudit_);
      monitor_->SetAuditWake(&waker_);
    }
    (void)mux_.Create(records);
    loop_ = std::thread([this] { monitor_->RunLoop(mux_); });
  }
  ~Service() {
    monitor_->shutDownSignal().store(1);
    hevCommand_.Post();
    loop_.join();
    waker_.Stop();
    timer_.Stop();
  }
  void Fail(const std::string& user) {
    std::ofstream(logPath_, std::ios::app)
        << "Failed password for " << user << " from 10.9.8.7 port 4242 ssh2\n";
  }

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
  std::unique_ptr<service::Monitor> monitor_;
  std::thread loop_;
};

void LatencyBench() {
  Service svc(true);
  std::vector<double> ms;
  for (int trial = 0; trial < 21; ++trial) {
    const std::string user = "lat" + std::to_string(trial);
    svc.Fail(user);
    svc.Fail(user);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto written = Clock::now();
    svc.Fail(user);
    Clock::time_point at;
    while (!svc.accounts_->LockedAt(user, &at)) {
      if (Clock::now() - written > std::chrono::seconds(5)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ms.push_back(svc.accounts_->LockedAt(user, &at) ? Seconds(at - written) * 1000 : 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("failure to lock, acting at once: median %.1f ms, worst %.1f ms of 21 (goal median "
              "under 50 ms)\n",
              ms[ms.size() / 2], ms.back());
}

// Writes a failure every 10 ms until the account is locked; the guesses
// written after the one that reached the limit are the extra ones.
int ExtraGuesses(bool actAtOnce, const std::string& user) {
  Service svc(actAtOnce);
  std::vector<Clock::time_point> written;
  Clock::time_point at;
  const auto start = Clock::now();
  while (!svc.accounts_->LockedAt(user, &at) && Clock::now() - start < std::chrono::seconds(40)) {
    svc.Fail(user);
    written.push_back(Clock::now());
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * written.size()));
  }
  if (!svc.accounts_->LockedAt(user, &at)) return -1;
  int extra = 0;
  for (size_t i = 3; i < written.size(); ++i) extra += written[i] < at;
  return extra;
}

}  // namespace

int main() {
  ParserBench();
  LatencyBench();
  std::vector<int> fast;
  for (int i = 0; i < 5; ++i) fast.push_back(ExtraGuesses(true, "fast" + std::to_string(i)));
  std::sort(fast.begin(), fast.end());
  const int slow = ExtraGuesses(false, "slow");
  std::printf("extra guesses at 100 failures/s past a limit of 3: acting at once median %d, worst "
              "%d of 5 (goal 0); timer only (10 s watch period) %d\n",
              fast[2], fast.back(), slow);
  return 0;
}
