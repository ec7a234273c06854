// host_bench's world (see host_world.h).
#include "bench/host_world.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace gravelock::bench {
namespace {

// The flush comes before the result is read, so a write that fails on its way to the file counts
// too. A file that cannot be opened also gives false.
bool AppendTo(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app);
  out << text;
  return static_cast<bool>(out.flush());
}

// A small deterministic generator, so every run writes the same log.
struct Random {
  uint64_t state;
  uint32_t Next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 31 bits of the state, so a value is below 2^31 and the first number of an Address
    // stays within 0 to 127.
    return static_cast<uint32_t>(state >> 33);
  }
};

std::string Address(Random& r) {
  const uint32_t v = r.Next();
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

std::string MadeUpName(Random& r) {
  static const char* kNames[] = {"admin",    "test", "oracle", "ubuntu",  "guest",
                                 "postgres", "git",  "user",   "ftpuser", "pi"};
  // One draw decides both the name and its suffix: v = 1283 gives 1283 % 10 = 3, "ubuntu", and as
  // bit 8 is set, 1283 % 1000 = 283 follows, so "ubuntu283".
  const uint32_t v = r.Next();
  return std::string(kNames[v % 10]) + (v & 0x100 ? std::to_string(v % 1000) : "");
}

// One sshd message of the mix; weights out of 100, 26 of them events, so
// with one line in 40 another program's, 1,000,000 lines hold about
// 254,000 events.
std::string Message(Random& r, bool realFailures) {
  const uint32_t pick = r.Next() % 100;
  const std::string port = std::to_string(1024 + r.Next() % 60000);
  // Drawn whether or not the message uses it, and whatever realFailures is, so both mixes take the
  // same number of draws from a seed.
  const std::string bench = BenchAccount(static_cast<int>(r.Next() % kBenchAccounts));
  if (pick < 14) return "Invalid user " + MadeUpName(r) + " from " + Address(r) + " port " + port;
  if (pick < 24) return "pam_unix(sshd:auth): check pass; user unknown";
  if (pick < 34) {
    return "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
           "rhost=" +
           Address(r);
  }
  // A branch's share is its limit less the one before, here 48 - 34 = 14. The 26 events are these
  // 14, root's 5, the bench accounts' 4, the 1 logon and the 2 repeats.
  if (pick < 48) {
    return "Failed password for invalid user " + MadeUpName(r) + " from " + Address(r) + " port " +
           port + " ssh2";
  }
  if (pick < 56)
    return "Received disconnect from " + Address(r) + " port " + port + ":11: Bye Bye [preauth]";
  if (pick < 64) {
    return "Disconnected from invalid user " + MadeUpName(r) + " " + Address(r) + " port " + port +
           " [preauth]";
  }
  if (pick < 69) return "Failed password for root from " + Address(r) + " port " + port + " ssh2";
  if (pick < 73) {
    return "Failed password for " + (realFailures ? bench : std::string("root")) + " from " +
           Address(r) + " port " + port + " ssh2";
  }
  if (pick < 74) {
    // Without the bench accounts' failures, no logon of theirs either: a
    // logon clears an account's failures.
    return "Accepted publickey for " + (realFailures ? bench : std::string("root")) + " from " +
           Address(r) + " port " + port + " ssh2: ED25519 SHA256:Qm9vYmFyYmF6cXV4eHl6enk";
  }
  if (pick < 75) return "pam_unix(sshd:session): session opened for user " + bench + " by (uid=0)";
  if (pick < 77) {
    return "message repeated 2 times: [ Failed password for invalid user " + MadeUpName(r) +
           " from " + Address(r) + " port " + port + " ssh2]";
  }
  if (pick < 82)
    return "Connection closed by authenticating user root " + Address(r) + " port " + port +
           " [preauth]";
  if (pick < 86)
    return "Disconnected from authenticating user root " + Address(r) + " port " + port +
           " [preauth]";
  return "Connection reset by " + Address(r) + " port " + port + " [preauth]";
}

}  // namespace

std::string BenchAccount(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "user%03d", i);
  return name;
}

// Call it before starting threads: unshare moves just the calling thread, and threads and children
// made later inherit its namespace. A failure after unshare leaves the process in the new
// namespace.
bool EnterPrivateEtc(platform::TempDir* dir, std::string* why) {
  if (geteuid() != 0) {
    *why = "needs root (a mount namespace and the shadow tools)";
    return false;
  }
  // unshare has to succeed first, so that the change to private applies to the new namespace and
  // not the system's. Without MS_PRIVATE, later mounts would spread back to the system wherever /
  // is a shared mount.
  if (!dir->ok() || unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = std::string("cannot make a private mount namespace: ") + std::strerror(errno);
    return false;
  }
  const std::string etc = dir->Join("etc");
  // The whole of /etc, so the shadow tools can replace their files there.
  if (std::system(("cp -a /etc " + etc).c_str()) != 0) {
    *why = "cannot copy /etc";
    return false;
  }
  std::string passwd, shadow, group, gshadow;
  for (int i = 0; i < kBenchAccounts; ++i) {
    // The number serves as uid and gid: user007 gets 40007, and the last account, user249, gets
    // 40249.
    const std::string n = BenchAccount(i), id = std::to_string(40000 + i);
    passwd += n + ":x:" + id + ":" + id + "::/nonexistent:/usr/sbin/nologin\n";
    // The password field has no leading "!", so the account starts out unlocked and a lock has
    // something to change.
    shadow += n +
              ":$6$benchsalt$Zm9vYmFyYmF6cXV4cXV1eHF1dXhxdXV4cXV1eHF1dXhxdXV4cXV1eHF1dXg:19000:0:"
              "99999:7:::\n";
    group += n + ":x:" + id + ":\n";
    gshadow += n + ":!::\n";
  }
  // The bind mount comes last, so /etc shows the bench accounts from the moment it changes, and a
  // failed append leaves the usual /etc in view.
  if (!AppendTo(etc + "/passwd", passwd) || !AppendTo(etc + "/shadow", shadow) ||
      !AppendTo(etc + "/group", group) || !AppendTo(etc + "/gshadow", gshadow) ||
      mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) {
    *why = std::string("cannot set up the private /etc: ") + std::strerror(errno);
    return false;
  }
  return true;
}

PrivateJournal::~PrivateJournal() {
  // The guard matters: pid_ is -1 when nothing was started or fork failed, and kill(-1, ...) would
  // signal every process it may.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // Last mounted, first removed. MNT_DETACH takes a mount out of view even if a process still has
  // files open on it.
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
}

// Call it after EnterPrivateEtc, or the tmpfs mounts would cover the system's own journal
// directories.
bool PrivateJournal::Start(std::string* why) {
  for (const char* dir : {"/run/systemd", "/run/log", "/var/log/journal"}) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) {
      *why = std::string("cannot mount a tmpfs on ") + dir + ": " + std::strerror(errno);
      return false;
    }
    // Noted at once, so that if a later mount fails the destructor still removes the earlier ones.
    mounted_.emplace_back(dir);
  }
  pid_ = fork();
  if (pid_ == 0) {
    // Sent when the thread that forked ends, and kept across execl, so journald does not outlive a
    // bench that dies without running the destructor.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execl("/lib/systemd/systemd-journald", "systemd-journald", nullptr);
    // Reached only when execl fails. _exit skips the exit handlers and the stdio buffers copied
    // from the parent, which would otherwise be written twice.
    _exit(127);
  }
  // Up once its socket is there and it has stored its own first entry.
  for (int i = 0; i < 500; ++i) {
    // Up to 500 waits of 10 ms, about 5 s. With ec, a journal directory that is not there yet
    // gives an empty range, not an exception, and the loop tries again.
    std::error_code ec;
    if (std::filesystem::exists("/run/systemd/journal/socket", ec)) {
      for (const auto& d : std::filesystem::recursive_directory_iterator("/run/log/journal", ec)) {
        if (d.path().extension() == ".journal") return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  *why = "the private journald did not start";
  return false;
}

JournalWriter::JournalWriter(const char* comm) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_NAME, comm);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // getline sees the end of the pipe only when no write end is open, so the child must drop its
    // own copy or it would wait on itself for ever.
    close(fds[1]);
    FILE* in = fdopen(fds[0], "r");
    char* line = nullptr;
    size_t size = 0;
    for (ssize_t n; (n = getline(&line, &size, in)) > 0;) {
      if (line[n - 1] == '\n') line[n - 1] = '\0';
      sd_journal_send("MESSAGE=%s", line, "SYSLOG_IDENTIFIER=%s", comm, nullptr);
    }
    _exit(0);
  }
  close(fds[0]);
  pipe_ = fds[1];
}

JournalWriter::~JournalWriter() {
  // Closing before waiting is what ends the child: it reads what is still in the pipe, sends it,
  // then meets the end of input. The other order would never return.
  if (pipe_ >= 0) close(pipe_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

// The newline marks where a message ends for the child's getline, so a message with a newline
// inside would become two entries. A failed write is dropped silently.
void JournalWriter::Send(const std::string& message) {
  const std::string line = message + "\n";
  [[maybe_unused]] ssize_t n = write(pipe_, line.data(), line.size());
}

// Lives in memory shared by the bench and its child process: the bench writes on and reads sent,
// the child does the reverse.
struct JournalFlood::Shared {
  std::atomic<bool> on{false};
  std::atomic<uint64_t> sent{0};
};

JournalFlood::JournalFlood(const char* comm, const std::string& message,
                           std::chrono::microseconds gap) {
  // Mapped before the fork and MAP_SHARED, so both processes use the same pages. With a private
  // mapping the child would never see SetOn, nor the bench the count.
  void* m =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return;
  shared_ = new (m) Shared;
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_NAME, comm);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The child never leaves this loop, so it cannot return into the caller's code; SIGKILL ends
    // it. While off it looks every 1 ms, so the first message follows SetOn(true) by about that
    // long.
    for (;;) {
      if (!shared_->on.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      sd_journal_send("MESSAGE=%s", message.c_str(), "SYSLOG_IDENTIFIER=%s", comm, nullptr);
      shared_->sent.fetch_add(1);
      // The gap is added to the time of the send itself: a gap of 1000 microseconds gives fewer
      // than 1000 messages a second.
      std::this_thread::sleep_for(gap);
    }
  }
}

JournalFlood::~JournalFlood() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (shared_ != nullptr) munmap(shared_, sizeof(Shared));
}

void JournalFlood::SetOn(bool on) {
  if (shared_ != nullptr) shared_->on.store(on);
}

uint64_t JournalFlood::sent() const { return shared_ != nullptr ? shared_->sent.load() : 0; }

// The real change runs outside the mutex, so LockedAt does not wait for it. The time is taken
// after it returns, for successful locks only; a later lock of the same name replaces it, and an
// unlock leaves it in place.
uint32_t TimedAccounts::Change(const std::string& name, const lanserver::AccountChange& change) {
  const uint32_t rc = real_->Change(name, change);
  std::lock_guard<std::mutex> g(m_);
  if (rc == 0 && change.lock) locked_[name] = HostClock::now();
  return rc;
}

// On false, *at is left as it was.
bool TimedAccounts::LockedAt(const std::string& name, HostClock::time_point* at) {
  std::lock_guard<std::mutex> g(m_);
  auto it = locked_.find(name);
  if (it == locked_.end()) return false;
  *at = it->second;
  return true;
}

std::string RealisticLog(int lines, bool realFailures, uint64_t seed) {
  Random r{seed};
  std::string log;
  // Widened before multiplying: 30,000,000 lines would give 3,000,000,000, more than an int holds.
  log.reserve(static_cast<size_t>(lines) * 100);
  for (int i = 0; i < lines; ++i) {
    if (r.Next() % 40 == 0) {
      log += "Jan  5 12:34:56 host CRON[" + std::to_string(1000 + i % 30000) +
             "]: pam_unix(cron:session): session closed for user root\n";
      continue;
    }
    log += "Jan  5 12:34:56 host sshd[" + std::to_string(1000 + i % 30000) + "]: ";
    log += Message(r, realFailures);
    log += '\n';
  }
  return log;
}

std::string FailureLine(const std::string& user) {
  return "Jan  5 12:34:56 host sshd[4242]: Failed password for " + user +
         " from 10.9.8.7 port 4242 ssh2\n";
}

HostService::HostService(bool actAtOnce, bool stateFile, bool journal)
    : log_(clock_, opener_, -1), timer_(hevCheck_) {
  logPath_ = dir_.Join("auth.log");
  std::ofstream(logPath_).flush();
  lanserver::HostSettings hs;
  hs.auditSource = journal ? "journal" : "file";
  hs.auditLog = logPath_;
  hs.stateDirectory = dir_.Join("state");
  lanserver::HostBackend::Parts parts;
  auto accounts = std::make_unique<TimedAccounts>(lanserver::MakeSystemHostAccounts(hs.adminGroup));
  // Kept before ownership moves into parts and on to the backend, as accounts() needs the
  // wrapper's own type. The pointer does not own it.
  accounts_ = accounts.get();
  parts.accounts = std::move(accounts);
  parts.alerts = lanserver::MakeSystemAlertSink();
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
  monitor_ =
      std::make_unique<service::Monitor>(clock_, *backend_, timer_, log_, hevCheck_, hevCommand_);
  service::ServiceSettings s;
  s.failureLimit = 3;
  // In milliseconds, as timer_.Start takes it below: 10 s.
  s.watchPeriod = 10000;
  s.fastPeriod = 5000;
  s.forgiveTime = 120;
  s.resetTime = 86400;
  // A log file as the service keeps one (not /dev/null: the lines' writes
  // are part of what a failure costs).
  std::snprintf(s.logLocation, sizeof s.logLocation, "%s", dir_.Join("gravemon.log").c_str());
  monitor_->SetSettings(s);
  if (stateFile) {
    // Where gravemon keeps it: in the state directory, not beside the log,
    // whose directory the text source watches for the log's rotation.
    state_ = std::make_unique<service::StateWriter>(backend_->ServiceStatePath());
    monitor_->SetStateWriter(state_.get());
  }
  monitor_->StartClock();
  (void)monitor_->OpenLogFile();
  (void)monitor_->InitAuditMarker();
  (void)timer_.Start(s.watchPeriod);
  std::vector<platform::MuxWaitSem::Record> records = {{&hevCommand_, service::kCommandUserValue},
                                                       {&hevCheck_, service::kCheckUserValue}};
  // Without this the loop gets no audit event and waits on the command and check events alone. The
  // record has to be added before mux_.Create takes the list.
  if (actAtOnce) {
    records.push_back({&hevAudit_, service::kAuditUserValue});
    (void)waker_.Start(
        backend_->AuditReadinessFd(), &hevAudit_, [this] { return backend_->AuditNewsWaiting(); },
        backend_->AuditAskEveryMs());
    monitor_->SetAuditWake(&waker_);
  }
  (void)mux_.Create(records);
  // Started last, because the loop uses the monitor, mux and waker set up above from its own
  // thread.
  loop_ = std::thread([this] { monitor_->RunLoop(mux_); });
}

HostService::~HostService() {
  // The flag is set before the post, so the loop finds it set when the post wakes it.
  monitor_->shutDownSignal().store(1);
  hevCommand_.Post();
  loop_.join();
  // The waker's callback uses backend_, which is declared after waker_ and so destroyed before it;
  // it has to be stopped here, not left to the members' destructors.
  waker_.Stop();
  (void)timer_.Stop();
}

void HostService::Append(const std::string& text) { AppendTo(logPath_, text); }

}  // namespace gravelock::bench
