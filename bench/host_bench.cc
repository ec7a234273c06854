// The host backend's figures, each with its goal and MISSED where missed,
// on a generated auth log of 1,000,000 lines with an attacked host's mix
// (about 260,000 events):
// - the sshd-message parser in memory against a bare memchr line split of
//   the same buffer (goal within 3x);
// - the text-log source reading the file against a bare read and split of
//   it (goal within 3x);
// - the host backend end to end (source, parser, the real account look-up,
//   the trail and its read) against the parser in memory (goal within 3x);
// - failure written to account locked, acting at once, 200 trials with the
//   real usermod, against usermod's own p99 taken between the trials
//   (goal p99 within 2x);
// - a real account's lock while a 1,000,000-line flood is read, against
//   the time the parser needs to reach its line plus the lock time without
//   a flood (goal within 2x), with the state file and without one;
// - the extra guesses an attacker writing 100 failures a second gets past
//   the limit of 3: acting at once (goal 0) and timer only beside it.
// Everything runs in a private mount namespace whose /etc is a copy with
// the bench's accounts (host_world.h): the machine's files are not changed.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_service.h"
#include "bench/host_world.h"
#include "lanserver/host/auth_log.h"
#include "lanserver/host/host_sources.h"
#include "lanserver/lanserver.h"

namespace {

using namespace gravelock;
using bench::HostClock;

constexpr int kLogLines = 1000000;

double Seconds(HostClock::duration d) { return std::chrono::duration<double>(d).count(); }

template <typename F>
double MedianSeconds(int runs, F f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = HostClock::now();
    f();
    t.push_back(Seconds(HostClock::now() - start));
  }
  return bench::Median(t);
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

template <typename F>
void ForEachLine(std::string_view buf, F f) {
  size_t pos = 0;
  while (pos < buf.size()) {
    const void* nl = std::memchr(buf.data() + pos, '\n', buf.size() - pos);
    const size_t end =
        nl ? static_cast<size_t>(static_cast<const char*>(nl) - buf.data()) : buf.size();
    f(buf.substr(pos, end - pos));
    pos = end + 1;
  }
}

size_t ParseAll(std::string_view log) {
  size_t events = 0;
  ForEachLine(log, [&](std::string_view line) {
    std::string_view m;
    if (lanserver::SshdMessageOfLine(line, &m)) {
      events += lanserver::ParseSshdMessage(m).kind != lanserver::AuthKind::kNone;
    }
  });
  return events;
}

// Returns the parser's median seconds over the log.
double ParserFigure(const std::string& log) {
  volatile size_t sink = 0;
  const double bare = MedianSeconds(5, [&] {
    size_t lines = 0;
    ForEachLine(log, [&](std::string_view) { ++lines; });
    sink = sink + lines;
  });
  size_t events = 0;
  const double parsed = MedianSeconds(5, [&] { events = ParseAll(log); });
  std::printf("realistic log: %d lines, %zu events\n", kLogLines, events);
  bench::PrintFigure("parser in memory (M lines/s)", "", 1e-6 * kLogLines / parsed, "memchr split",
                     1e-6 * kLogLines / bare, 0);
  bench::PrintFigure("parser in memory, time", "ms", parsed * 1000, "memchr split", bare * 1000,
                     3.0);
  return parsed;
}

// Every message the source has now; the count of events.
size_t DrainSource(lanserver::AuthSource& source) {
  size_t total = 0;
  bool more = true;
  while (more) {
    if (source.Read(
            lanserver::kMaxReadPerPass, [&](const lanserver::AuthEvent&) { return ++total; },
            &more) != 0) {
      break;
    }
  }
  return total;
}

void SourceFigure(const std::string& log, const platform::TempDir& dir) {
  volatile size_t sink = 0;
  int run = 0;
  std::vector<double> viaSource, bare;
  for (int i = 0; i < 5; ++i) {
    const std::string path = dir.Join("source" + std::to_string(run++) + ".log");
    std::unique_ptr<lanserver::AuthSource> source;
    std::string message;
    if (lanserver::OpenTextLogSource(path, &source, &message) != 0) return;
    std::ofstream(path) << log;
    auto start = HostClock::now();
    sink = sink + DrainSource(*source);
    viaSource.push_back(Seconds(HostClock::now() - start));
    start = HostClock::now();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    static char buf[65536];
    size_t lines = 0;
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
      for (const char* p = buf;
           (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(buf + n - p))));
           ++p) {
        ++lines;
      }
    }
    close(fd);
    sink = sink + lines;
    bare.push_back(Seconds(HostClock::now() - start));
    unlink(path.c_str());
  }
  bench::PrintFigure("text source, whole log", "ms", bench::Median(viaSource) * 1000,
                     "read and split", bench::Median(bare) * 1000, 3.0);
}

// The backend over the log with the real accounts: lines per second.
void EndToEndFigure(const std::string& log, double parserSeconds, const platform::TempDir& dir) {
  std::vector<double> runs;
  for (int i = 0; i < 3; ++i) {
    const std::string path = dir.Join("e2e" + std::to_string(i) + ".log");
    lanserver::HostSettings hs;
    hs.auditSource = "file";
    hs.auditLog = path;
    hs.stateDirectory = dir.Join("state" + std::to_string(i));
    lanserver::HostBackend::Parts parts;
    parts.accounts = lanserver::MakeSystemHostAccounts(hs.adminGroup);
    parts.alerts = lanserver::MakeSystemAlertSink();
    parts.computer = "BENCH";
    std::unique_ptr<lanserver::HostBackend> backend;
    std::string message;
    if (lanserver::HostBackend::Open(hs, std::move(parts), true, &backend, &message) != 0) {
      std::printf("host backend end to end: cannot open: %s  MISSED\n", message.c_str());
      return;
    }
    std::ofstream(path) << log;
    std::vector<uint8_t> buf(65536);
    const auto start = HostClock::now();
    pollfd p{backend->AuditReadinessFd(), POLLIN, 0};
    do {
      lanserver::AuditHandle h{};
      uint32_t n = 0, total = 0;
      (void)backend->NetAuditRead(nullptr, &h, lanserver::LOGFLAGS_BACKWARD, buf.data(),
                                  static_cast<uint32_t>(buf.size()), &n, &total);
    } while (poll(&p, 1, 0) > 0);
    runs.push_back(Seconds(HostClock::now() - start));
    unlink(path.c_str());
  }
  const double e2e = bench::Median(runs);
  bench::PrintFigure("host backend end to end (k lines/s)", "", 1e-3 * kLogLines / e2e,
                     "parser in memory", 1e-3 * kLogLines / parserSeconds, 0);
  bench::PrintFigure("host backend end to end, time", "ms", e2e * 1000, "parser in memory",
                     parserSeconds * 1000, 3.0);
}

double RunUsermod(const char* flag, const std::string& user) {
  std::vector<std::string> args = {"/usr/sbin/usermod", flag, "--", user};
  if (flag[1] == 'L') args = {"/usr/sbin/usermod", "-L", "-e", "1970-01-02", "--", user};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* env[] = {path, nullptr};
  const auto start = HostClock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env) != 0) return 0;
  int status = 0;
  waitpid(pid, &status, 0);
  return Seconds(HostClock::now() - start) * 1000;
}

void LatencyFigure() {
  std::vector<double> usermod;
  bench::HostService svc(true);
  std::vector<double> ms;
  for (int trial = 0; trial < 200; ++trial) {
    const std::string user = bench::BenchAccount(trial);
    svc.Fail(user);
    svc.Fail(user);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto written = HostClock::now();
    svc.Fail(user);
    HostClock::time_point at;
    while (!svc.accounts().LockedAt(user, &at)) {
      if (HostClock::now() - written > std::chrono::seconds(5)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ms.push_back(svc.accounts().LockedAt(user, &at) ? Seconds(at - written) * 1000 : 5000);
    // usermod alone between the trials, a lock and an unlock by turns: on
    // a shared machine its time changes with the load, so it is taken
    // under the same load as the trials, not before them.
    usermod.push_back(RunUsermod(trial % 2 == 0 ? "-L" : "-U", bench::BenchAccount(230)));
    // Acting at once allows ten passes a second (audit_waker.h); a trial
    // takes two, so the next one starts with the bucket refilled.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::printf(
      "failure to lock, acting at once, 200 trials: median %.1f ms, p99 %.1f ms, max %.1f "
      "ms; usermod alone median %.1f ms, p99 %.1f ms\n",
      Percentile(ms, 0.5), Percentile(ms, 0.99), Percentile(ms, 1.0), Percentile(usermod, 0.5),
      Percentile(usermod, 0.99));
  bench::PrintFigure("failure to lock, p99", "ms", Percentile(ms, 0.99), "usermod p99",
                     Percentile(usermod, 0.99), 2.0);
}

// Waits up to limit for user's lock; the time from written, in ms.
double LockMs(bench::HostService& svc, const std::string& user, HostClock::time_point written,
              std::chrono::seconds limit) {
  HostClock::time_point at;
  while (!svc.accounts().LockedAt(user, &at) && HostClock::now() - written < limit) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return svc.accounts().LockedAt(user, &at) ? Seconds(at - written) * 1000 : Seconds(limit) * 1000;
}

// A real account's third failure as the last line of a flood, against the
// parser's time to reach that line plus a lock without a flood in the
// same service just before. stateFile: the service keeps its state file
// (an intent written and waited for before each disable), or none.
void FloodFigure(bool stateFile) {
  // Accounts of each variant's own: one locked by the other variant in
  // this run stays locked, and its lock would never be seen.
  const int first = stateFile ? 248 : 246;
  const std::string quiet = bench::BenchAccount(first), user = bench::BenchAccount(first + 1);
  const std::string flood = bench::RealisticLog(kLogLines, false, 7) + bench::FailureLine(user);
  const double reach = MedianSeconds(3, [&] { (void)ParseAll(flood); });
  bench::HostService svc(true, stateFile);
  svc.Fail(quiet);
  svc.Fail(quiet);
  svc.Fail(user);
  svc.Fail(user);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto written = HostClock::now();
  svc.Fail(quiet);
  const double lockMs = LockMs(svc, quiet, written, std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // From when the limit line, the last of the flood, was written.
  svc.Append(flood);
  written = HostClock::now();
  const double took = LockMs(svc, user, written, std::chrono::seconds(300));
  bench::PrintFigure(stateFile ? "lock at the end of a 1M-line flood" : "same, no state file", "ms",
                     took, "parser reach + lock", reach * 1000 + lockMs, 2.0);
}

// Other programs at work on a busy host, until stop: a line of cron's in
// the log and, every fourth line, a file made and renamed in the log's
// directory (another log's rotation, a program's state), ~4,000 writes a
// second in all. None is a message of sshd's.
void Noise(const std::string& log, const std::atomic<bool>& stop, uint64_t* writes) {
  const std::string dir = log.substr(0, log.rfind('/'));
  const std::string line =
      "Jan  5 12:34:56 host CRON[4242]: pam_unix(cron:session): "
      "session closed for user root\n";
  for (uint64_t i = 0; !stop.load(); ++i) {
    std::ofstream(log, std::ios::app) << line << std::flush;
    if (i % 4 == 0) {
      std::ofstream(dir + "/other.log.tmp") << i;
      std::rename((dir + "/other.log.tmp").c_str(), (dir + "/other.log").c_str());
    }
    *writes += 1 + (i % 4 == 0);
    std::this_thread::sleep_for(std::chrono::microseconds(250));
  }
}

// How a busy part writes: a failure of user, the others' writes on or
// off, and how many of those there were so far.
struct BusyWorld {
  std::function<void(const std::string&)> fail;
  std::function<void(bool)> noise;
  std::function<uint64_t()> writes;
};

// A real account's third failure locked while other programs write,
// against the same lock with nothing else written, trials by turns in one
// service (accounts first, first + 1, ...). Acting at once spends a pass
// of its bucket only on what may be a failure, so the others' writes must
// not make the lock wait for one.
void BusyTrials(bench::HostService& svc, const BusyWorld& w, const char* what, int first,
                int trials) {
  std::vector<double> quiet, busy;
  uint64_t writes = 0;
  double noiseSeconds = 0;
  for (int trial = 0; trial < trials; ++trial) {
    const std::string user = bench::BenchAccount(first + trial);
    const bool noisy = trial % 2 == 1;
    const auto noiseStart = HostClock::now();
    const uint64_t writesBefore = w.writes();
    if (noisy) w.noise(true);
    // Two failures and a pause, then the limit: the noise has had time to
    // spend whatever it spends before the failure that counts.
    w.fail(user);
    w.fail(user);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto written = HostClock::now();
    w.fail(user);
    (noisy ? busy : quiet).push_back(LockMs(svc, user, written, std::chrono::seconds(5)));
    if (noisy) {
      w.noise(false);
      noiseSeconds += Seconds(HostClock::now() - noiseStart);
      writes += w.writes() - writesBefore;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::printf(
      "lock while other programs write %s (%.0f writes/s, none sshd's), %zu trials: median "
      "%.1f ms, max %.1f ms; quiet, %zu trials: median %.1f ms, max %.1f ms\n",
      what, noiseSeconds > 0 ? static_cast<double>(writes) / noiseSeconds : 0.0, busy.size(),
      Percentile(busy, 0.5), Percentile(busy, 1.0), quiet.size(), Percentile(quiet, 0.5),
      Percentile(quiet, 1.0));
  const std::string figure = std::string("lock, others write ") + what + ", median";
  bench::PrintFigure(figure.c_str(), "ms", Percentile(busy, 0.5), "quiet lock median",
                     Percentile(quiet, 0.5), 2.0);
}

// The text log: Noise on a thread of the bench's.
void BusyFigure() {
  bench::HostService svc(true);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> writes{0};
  std::thread noise;
  BusyWorld w;
  w.fail = [&](const std::string& user) { svc.Fail(user); };
  w.noise = [&](bool on) {
    if (on) {
      stop.store(false);
      noise = std::thread([&] {
        uint64_t n = 0;
        Noise(svc.logPath(), stop, &n);
        writes += n;
      });
    } else {
      stop.store(true);
      noise.join();
    }
  };
  w.writes = [&] { return writes.load(); };
  BusyTrials(svc, w, "the log", 211, 18);
}

// The journal: a journald of the bench's own; sshd's failures and cron's
// lines (~4,000 a second while on) from processes made before the
// service's threads.
void BusyJournalFigure() {
  bench::PrivateJournal journal;
  std::string why;
  if (!journal.Start(&why)) {
    std::printf("lock while other programs write the journal: %s; no figure  MISSED\n",
                why.c_str());
    return;
  }
  bench::JournalWriter sshd("sshd");
  bench::JournalFlood cron("cron", "(root) CMD (run-parts /etc/cron.hourly)",
                           std::chrono::microseconds(250));
  bench::HostService svc(true, true, true);
  BusyWorld w;
  w.fail = [&](const std::string& user) {
    sshd.Send("Failed password for " + user + " from 10.9.8.7 port 4242 ssh2");
  };
  w.noise = [&](bool on) { cron.SetOn(on); };
  w.writes = [&] { return cron.sent(); };
  BusyTrials(svc, w, "the journal", 231, 14);
}

// Writes a failure every 10 ms until the account is locked; the guesses
// written after the one that reached the limit are the extra ones.
int ExtraGuesses(bool actAtOnce, const std::string& user) {
  bench::HostService svc(actAtOnce);
  std::vector<HostClock::time_point> written;
  HostClock::time_point at;
  const auto start = HostClock::now();
  while (!svc.accounts().LockedAt(user, &at) &&
         HostClock::now() - start < std::chrono::seconds(40)) {
    svc.Fail(user);
    written.push_back(HostClock::now());
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * written.size()));
  }
  if (!svc.accounts().LockedAt(user, &at)) return -1;
  int extra = 0;
  for (size_t i = 3; i < written.size(); ++i) extra += written[i] < at;
  return extra;
}

void GuessesFigure() {
  std::vector<int> fast;
  for (int i = 0; i < 5; ++i) fast.push_back(ExtraGuesses(true, bench::BenchAccount(200 + i)));
  std::sort(fast.begin(), fast.end());
  const int slow = ExtraGuesses(false, bench::BenchAccount(210));
  std::printf(
      "extra guesses at 100 failures/s past a limit of 3: acting at once median %d, worst "
      "%d of 5 (goal 0)%s; timer only (10 s watch period) %d (no goal)\n",
      fast[2], fast.back(), fast.back() == 0 ? "" : "  MISSED", slow);
}

}  // namespace

// Arguments name the parts to run (parser, source, e2e, latency, flood,
// flood-nostate, guesses, busy, busy-journal); none: all of them.
int main(int argc, char** argv) {
  const std::vector<std::string> asked(argv + 1, argv + argc);
  auto wanted = [&](const char* part) {
    return asked.empty() || std::find(asked.begin(), asked.end(), part) != asked.end();
  };
  platform::TempDir etc;
  std::string why;
  if (!bench::EnterPrivateEtc(&etc, &why)) {
    std::printf("host_bench: %s; no figures  MISSED\n", why.c_str());
    return 1;
  }
  platform::TempDir dir;
  const std::string log = bench::RealisticLog(kLogLines, true, 1);
  const double parser = ParserFigure(log);
  if (wanted("source")) SourceFigure(log, dir);
  if (wanted("e2e")) EndToEndFigure(log, parser, dir);
  if (wanted("latency")) LatencyFigure();
  if (wanted("flood")) FloodFigure(true);
  if (wanted("flood-nostate")) FloodFigure(false);
  if (wanted("guesses")) GuessesFigure();
  if (wanted("busy")) BusyFigure();
  // Last: its journald's mounts stay over /run/systemd until it goes.
  if (wanted("busy-journal")) BusyJournalFigure();
  return 0;
}
