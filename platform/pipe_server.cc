// The server side of the message-mode pipe: one served instance, an
// accepting helper thread that turns every other client away with the busy
// greeting, and the busy lock file that waiting clients look at.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>

#include "platform/accepting.h"
#include "platform/errors.h"
#include "platform/pipe.h"
#include "platform/pipe_internal.h"
#include "platform/rundir.h"

namespace gravelock::platform {
namespace {

// A waiting client may hold a shared lock on the busy file for a moment.
constexpr int kBusyLockTries = 20;
// While clients wait, the helper looks at the arbiter's deadlines this often.
constexpr int kArbiterLookMs = 20;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SendGreeting(int fd, uint8_t greeting) {
  [[maybe_unused]] ssize_t n = send(fd, &greeting, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Marks the instance taken. A client can hold a shared lock only for a
// moment in PipeWait, but any local user can open the file and lock it;
// the served client must never wait for that, so after a short try the
// connection is served without the mark.
void TakeBusyLock(int busyFd) {
  if (busyFd < 0) return;
  for (int i = 0; i < kBusyLockTries; ++i) {
    if (flock(busyFd, LOCK_EX | LOCK_NB) == 0) return;
    if (errno != EWOULDBLOCK && errno != EINTR) return;
    poll(nullptr, 0, i < 2 ? 0 : 1);
  }
}

void DropBusyLock(int busyFd) {
  if (busyFd >= 0) flock(busyFd, LOCK_UN);
}

}  // namespace

PipeServer::~PipeServer() { Close(); }

uint32_t PipeServer::Create(const std::string& path) {
  Close();
  sockaddr_un addr;
  if (!pipe_internal::MakeAddress(path, &addr)) return ERROR_INVALID_PARAMETER;
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string dir = path.substr(0, slash);
    uint32_t rc = EnsureDirectory(dir, 0755);
    if (rc != NO_ERROR) return rc;
    // The socket, its mode and the busy file are made only where nobody
    // else can put a link or a file of their own in the way.
    std::string problem;
    rc = CheckRunDirectory(dir, geteuid(), DirTrust::kOwnerWrites, &problem);
    if (rc != NO_ERROR) return rc;
  }
  // Only a socket is taken for a leftover of an earlier run; anything else
  // at the path is somebody's file and makes bind fail.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());

  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return FromErrno(errno, ErrnoContext::kSocket);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const uint32_t rc = FromErrno(errno, ErrnoContext::kSocket);
    close(fd);
    return rc;
  }
  // Every local user reaches the queries; changes are checked by peer uid.
  if (chmod(path.c_str(), 0666) != 0 || listen(fd, SOMAXCONN) != 0) {
    const uint32_t rc = FromErrno(errno, ErrnoContext::kSocket);
    close(fd);
    unlink(path.c_str());
    return rc;
  }
  const std::string busyPath = pipe_internal::BusyPath(path);
  const int busy = open(busyPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  const int stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (busy < 0 || stop < 0 || wake < 0 || fchmod(busy, 0644) != 0) {
    const uint32_t rc = FromErrno(errno);
    if (busy >= 0) close(busy);
    if (stop >= 0) close(stop);
    if (wake >= 0) close(wake);
    close(fd);
    unlink(path.c_str());
    return rc;
  }
  path_ = path;
  listenFd_ = fd;
  stopFd_ = stop;
  wakeFd_ = wake;
  busyFd_ = busy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = false;
    arbiter_ = InstanceArbiter();
  }
  // The helper blocks every signal so that signals for the process reach
  // the service's own threads.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  helper_ = std::thread([this] { AcceptLoop(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return NO_ERROR;
}

void PipeServer::AcceptLoop() {
  for (;;) {
    // The arbiter's deadlines: waiters that waited long enough are told
    // busy, and a holder whose share is over while another user waits is
    // ended (its owner sees end of file and disconnects).
    int timeoutMs = -1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const int64_t now = NowMs();
      InstanceArbiter::Due due = arbiter_.Tick(now);
      for (int waiter : due.expired) {
        SendGreeting(waiter, kGreetingBusy);
        relayed_.erase(waiter);
        close(waiter);
      }
      if (due.yield && servedFd_ >= 0) shutdown(servedFd_, SHUT_RDWR);
      if (due.nextMs >= 0) timeoutMs = static_cast<int>(due.nextMs > now ? due.nextMs - now : 0);
      // The holder's share starts when Connect serves it, on another
      // thread: while anybody waits, look again soon.
      if (arbiter_.waiting() != 0 && (timeoutMs < 0 || timeoutMs > kArbiterLookMs)) {
        timeoutMs = kArbiterLookMs;
      }
    }
    pollfd fds[3] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = poll(fds, 3, timeoutMs);
    if (ready < 0) {
      BackOffAfterPollError(stopFd_);
      continue;
    }
    if (ready == 0) continue;
    if (fds[1].revents != 0) return;
    if (fds[2].revents != 0) {
      // A connection offered by another transport: look at the deadlines.
      uint64_t count = 0;
      [[maybe_unused]] ssize_t n = read(wakeFd_, &count, sizeof count);
      continue;
    }
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    // Out of descriptors or memory, the connection stays in the backlog
    // (its client gives up after its greeting wait); the served client is
    // not touched.
    int fd = -1;
    const Accepted got = AcceptOrBackOff(listenFd_, stopFd_, &fd);
    if (got == Accepted::kStop) return;
    if (got == Accepted::kNone) continue;
    // Clients are told apart by the user the kernel names for them; one
    // whose user cannot be named is a peer of its own.
    ucred cred{};
    socklen_t len = sizeof cred;
    const uint64_t peer =
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred
            ? static_cast<uint64_t>(cred.uid)
            : (uint64_t{1} << 40) + static_cast<uint64_t>(fd);
    {
      // A fresh descriptor: whatever an earlier one of that number was,
      // this connection is local.
      std::lock_guard<std::mutex> lock(mutex_);
      relayed_.erase(fd);
    }
    Admit(fd, peer);
  }
}

void PipeServer::Admit(int fd, uint64_t peer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) {
      switch (arbiter_.Arrive(fd, peer, NowMs())) {
        case InstanceArbiter::Admit::kNext:
          // This client is the next one Connect hands out, also when
          // Connect is called only a moment later.
          pendingFd_ = fd;
          cv_.notify_all();
          return;
        case InstanceArbiter::Admit::kWait:
          return;  // kept, without a greeting, until its turn or its time is up
        case InstanceArbiter::Admit::kBusy:
          break;
      }
    }
    relayed_.erase(fd);
  }
  SendGreeting(fd, kGreetingBusy);
  close(fd);
}

void PipeServer::Offer(int fd, RelayedClient client) {
  const std::string& account = client.account;
  const std::string& address = client.address;
  // The arbiter's peer: an account that is a user here is that user, on
  // whichever transport; anybody else is known by the account or, with
  // none vouched for, by the address, in a space apart from every uid.
  uint64_t id = 0;
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (!account.empty() && getpwnam_r(account.c_str(), &pw, buf, sizeof buf, &found) == 0 &&
      found != nullptr) {
    id = static_cast<uint64_t>(pw.pw_uid);
  } else {
    const std::string key = account.empty() ? "address " + address : "account " + account;
    id = (uint64_t{2} << 40) | (std::hash<std::string>{}(key) & ((uint64_t{1} << 40) - 1));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    relayed_[fd] = std::move(client);
  }
  Admit(fd, id);
  // The helper keeps the waiters' deadlines; it must see this one. Under
  // the lock: once Close has begun, the descriptor is not written.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!closed_ && wakeFd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
  }
}

void PipeServer::HandNextLocked() {
  const int next = arbiter_.Freed(NowMs());
  if (next >= 0) {
    pendingFd_ = next;
    cv_.notify_all();
  }
}

uint32_t PipeServer::Connect(PipeEnd* end) {
  end->Close();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return closed_ || pendingFd_ >= 0; });
    if (closed_) return ERROR_INTERRUPT;
    const int fd = pendingFd_;
    pendingFd_ = -1;
    // Whether another transport handed this one in, and for whom.
    const auto relayedIt = relayed_.find(fd);
    const bool relayed = relayedIt != relayed_.end();
    RelayedClient client;
    if (relayed) {
      client = std::move(relayedIt->second);
      relayed_.erase(relayedIt);
    }
    TakeBusyLock(busyFd_);
    const uint8_t greeting = kGreetingConnected;
    if (send(fd, &greeting, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
      // The client gave up before its turn came; the next one's turn.
      DropBusyLock(busyFd_);
      close(fd);
      HandNextLocked();
      continue;
    }
    arbiter_.Served(fd, NowMs());
    servedFd_ = fd;
    *end = PipeEnd(fd);
    if (relayed) end->MarkRelayed(std::move(client));
    end->SetIdleTimeout(PipeIdleTimeoutMs());
    return NO_ERROR;
  }
}

void PipeServer::Disconnect(PipeEnd* end) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (end->fd() == servedFd_) servedFd_ = -1;
  end->Close();
  DropBusyLock(busyFd_);
  if (!closed_) HandNextLocked();
}

void PipeServer::Close() {
  int pending = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ && !helper_.joinable() && listenFd_ < 0) return;
    closed_ = true;
    pending = pendingFd_;
    pendingFd_ = -1;
    // Waiting clients see end of file before a greeting: busy.
    for (int waiter : arbiter_.TakeAllWaiters()) close(waiter);
    relayed_.clear();
    // Wake whoever is blocked on the served connection; its owner closes it.
    if (servedFd_ >= 0) shutdown(servedFd_, SHUT_RDWR);
    cv_.notify_all();
  }
  if (helper_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(stopFd_, &one, sizeof one);
    helper_.join();
  }
  if (pending >= 0) close(pending);  // that client sees end of file: busy
  if (listenFd_ >= 0) {
    close(listenFd_);
    listenFd_ = -1;
    unlink(path_.c_str());
  }
  if (stopFd_ >= 0) {
    close(stopFd_);
    stopFd_ = -1;
  }
  if (wakeFd_ >= 0) {
    close(wakeFd_);
    wakeFd_ = -1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (busyFd_ >= 0) {
    close(busyFd_);
    busyFd_ = -1;
    unlink(pipe_internal::BusyPath(path_).c_str());
  }
}

}  // namespace gravelock::platform
