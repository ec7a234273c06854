// The network listener of the management pipe: TLS handshakes on their
// own threads, then a relay between TLS and a local message-socket pair
// that the pipe serves like any local client.
#include "service/remote_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/accepting.h"
#include "platform/errors.h"
#include "platform/log_escape.h"
#include "platform/pipe.h"
#include "platform/tls.h"
#include "service/remote_channel.h"

namespace gravelock::service {
namespace {

// The running listener's reload event, for the SIGHUP handler.
std::atomic<int> gReloadFd{-1};
// How long Stop lets relays pass on what is written before it cuts them.
constexpr int kStopGraceMs = 500;
// Connections ended before their handshake are logged at most this often.
constexpr int64_t kDropLineEveryMs = 60000;

// The text is the key of the per-host count, so it leaves out the port. An IPv4 client that
// arrives on an IPv6 socket is written in plain IPv4 form and shares one count with its direct
// connections.
std::string HostOf(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
  } else if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
  }
  return text;
}

// Waits for fd to be readable, or for the TLS socket to end (Stop shuts
// it down), up to ms. true when fd is readable.
bool WaitReadable(int fd, int tlsFd, int32_t ms) {
  // The TLS socket asks for no events, yet poll still reports hang-up and error on it. Bytes the
  // client sends early therefore do not end the wait.
  pollfd p[2] = {{fd, POLLIN, 0}, {tlsFd, 0, 0}};
  for (;;) {
    const int n = poll(p, 2, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if ((p[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return false;
    return (p[0].revents & (POLLIN | POLLHUP)) != 0;
  }
}

// The one log line of an established connection.
std::string ConnectionLine(const std::string& address, platform::TlsPeer peer,
                           const std::string& account, const std::string& subject) {
  std::string line = "Remote Connection From " + address;
  switch (peer) {
    case platform::TlsPeer::kNone:
      line += ", No Certificate";
      break;
    case platform::TlsPeer::kUntrusted:
      line += ", Certificate Not Trusted " + platform::EscapedForLog(subject);
      break;
    case platform::TlsPeer::kTrusted:
      line += ", Certificate " + account;
      break;
  }
  return line;
}

// Waits while the pipe serves the connection through its channel: until
// the pipe closes its end of the pair, or Stop cuts the socket.
void WaitServed(int pairFd, int tcpFd) {
  pollfd p[2] = {{pairFd, POLLIN, 0}, {tcpFd, 0, 0}};
  for (;;) {
    const int n = poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[0].revents != 0) return;
    if ((p[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return;
  }
}

}  // namespace

RemoteListener::RemoteListener(RemoteOffer offer, RemoteLog log)
    : offer_(std::move(offer)), log_(std::move(log)) {}

// Detached connection threads use this object, so it may not go away before Stop has seen the last
// of them finish.
RemoteListener::~RemoteListener() { Stop(); }

uint32_t RemoteListener::Start(const RemoteConfig& config, std::string* problem) {
  config_ = config;
  handshakeMs_ = config.handshakeMs > 0 ? config.handshakeMs : kHandshakeMs;
  if (uint32_t rc = Reload(problem); rc != platform::NO_ERROR) return rc;

  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, config.address.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(config.port);
    len = sizeof *in4;
  } else if (inet_pton(AF_INET6, config.address.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(config.port);
    len = sizeof *in6;
  } else {
    *problem = "the address to listen on must be numeric: " + config.address;
    return platform::ERROR_INVALID_PARAMETER;
  }
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return platform::FromErrno(errno, platform::ErrnoContext::kSocket);
  const int one = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6) {
    const int zero = 0;
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0 || listen(fd, 64) != 0) {
    const int err = errno;
    close(fd);
    *problem = "cannot listen on " + config.address + " port " + std::to_string(config.port) +
               ": " + std::strerror(err);
    return platform::FromErrno(err, platform::ErrnoContext::kSocket);
  }
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  reloadFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0 || reloadFd_ < 0) {
    const int err = errno;
    close(fd);
    return platform::FromErrno(err);
  }
  gReloadFd.store(reloadFd_);
  listenFd_ = fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
  }
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return platform::NO_ERROR;
}

uint32_t RemoteListener::Reload(std::string* problem) {
  platform::TlsFiles files{config_.certificate, config_.key, config_.clientCa, config_.crl};
  std::unique_ptr<platform::TlsContext> context;
  const uint32_t rc = platform::TlsContext::MakeServer(files, &context, problem);
  if (rc != platform::NO_ERROR) return rc;
  std::lock_guard<std::mutex> lock(mutex_);
  context_ = std::move(context);
  return platform::NO_ERROR;
}

void RemoteListener::SignalReload() {
  const int fd = gReloadFd.load();
  const uint64_t one = 1;
  if (fd >= 0) {
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
  }
}

void RemoteListener::ReloadAndLog() {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = read(reloadFd_, &count, sizeof count);
  std::string problem;
  const uint32_t rc = Reload(&problem);
  if (rc == platform::NO_ERROR) {
    log_("Remote: Certificates Reloaded");
  } else {
    log_("Remote: Error " + std::to_string(rc) +
         " Reloading Certificates: " + platform::EscapedForLog(problem) + ", The Old Ones Stay");
  }
}

void RemoteListener::AcceptLoop() {
  for (;;) {
    pollfd fds[3] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}, {reloadFd_, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      platform::BackOffAfterPollError(stopFd_);
      continue;
    }
    if (fds[1].revents != 0) return;
    if (fds[2].revents != 0) ReloadAndLog();
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = -1;
    const platform::Accepted got = platform::AcceptOrBackOff(
        listenFd_, stopFd_, &fd, reinterpret_cast<sockaddr*>(&peer), &len);
    if (got == platform::Accepted::kStop) return;
    if (got == platform::Accepted::kNone) continue;
    Admit(fd, peer);
  }
}

void RemoteListener::Admit(int fd, const sockaddr_storage& peer) {
  std::string host = HostOf(peer);
  bool admitted = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    int evict = -1;
    admitted = !stopping_ && slots_.Admit(fd, SourceOf(peer), &evict);
    // The oldest half-open connection makes room: its handshake ends now.
    // Still in the slots, so its descriptor is not yet reused.
    if (evict >= 0) shutdown(evict, SHUT_RDWR);
    if (!admitted) close(fd);  // the client sees its handshake cut: busy
  }
  if (!admitted) {
    Dropped(host);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  queued_.push_back({fd, std::move(host)});
  if (idleWorkers_ >= static_cast<int>(queued_.size())) {
    work_.notify_one();
    return;
  }
  // The thread blocks every signal, as the accepting thread does.
  ++workers_;
  std::thread([this] { Work(); }).detach();
}

void RemoteListener::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (queued_.empty()) {
      if (stopping_) break;
      ++idleWorkers_;
      const bool woken = work_.wait_for(lock, std::chrono::milliseconds(kWorkerIdleMs),
                                        [this] { return stopping_ || !queued_.empty(); });
      --idleWorkers_;
      if (!woken) break;  // idle for long enough: the thread ends
      continue;
    }
    auto [fd, host] = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    Handle(fd, std::move(host));
    lock.lock();
  }
  --workers_;
  idle_.notify_all();
}

void RemoteListener::Handle(int fd, std::string host) {
  const int32_t idleMs = platform::PipeIdleTimeoutMs();
  std::shared_ptr<platform::TlsContext> context;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    context = context_;
  }
  // TLS runs on a second descriptor of the socket: the slots keep fd, which
  // is closed here under the lock, while the stream may outlive this
  // thread in the pipe's hands.
  platform::TlsStream tls;
  const int tlsFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  bool established = tlsFd >= 0 && tls.Accept(*context, tlsFd, std::min(handshakeMs_, idleMs)) ==
                                       platform::NO_ERROR;
  if (established) {
    std::lock_guard<std::mutex> lock(mutex_);
    established = slots_.Established(fd);  // false: it was made to give way
  }
  if (!established) {
    Dropped(host);  // before Done: after it, Stop may have ended this listener
    Done(fd, &tls);
    return;
  }
  std::string account;
  std::string subject;
  const platform::TlsPeer peer = tls.Peer(&account, &subject);
  log_(ConnectionLine(tls.PeerAddress(), peer, account, subject));

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    Done(fd, &tls);
    return;
  }
  // From here the stream belongs to the channel: the pipe thread reads and
  // writes the frames; this thread only greets and waits.
  auto channel = std::make_shared<TlsFrameChannel>(std::move(tls));
  offer_(pair[1],
         platform::RelayedClient{peer == platform::TlsPeer::kTrusted ? account : std::string(),
                                 subject, host, channel});
  uint8_t greeting = platform::kGreetingBusy;
  if (WaitReadable(pair[0], fd, idleMs)) {
    uint8_t got = 0;
    if (recv(pair[0], &got, 1, MSG_DONTWAIT) == 1) greeting = got;
  }
  const bool greeted = channel->Greet(greeting, idleMs) == platform::NO_ERROR;
  channel.reset();  // the pipe's end holds it while it serves
  if (greeted && greeting == platform::kGreetingConnected) WaitServed(pair[0], fd);
  close(pair[0]);
  Done(fd, nullptr);
}

void RemoteListener::Done(int fd, platform::TlsStream* tls) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Closed under the lock, so neither Stop nor an eviction ever shuts
  // down a reused descriptor.
  if (tls != nullptr) tls->Close();
  close(fd);
  slots_.Release(fd);
  idle_.notify_all();
}

// Takes the mutex itself, so callers must not hold it. A line at 0 s reports 1; drops at 10 s and
// 20 s are only counted, and one at 65 s writes a line reporting 3.
void RemoteListener::Dropped(const std::string& host) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  uint32_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++dropped_;
    if (lastDropLineMs_ >= 0 && now - lastDropLineMs_ < kDropLineEveryMs) return;
    lastDropLineMs_ = now;
    count = dropped_;
    dropped_ = 0;
  }
  log_("Remote: " + std::to_string(count) +
       " Connections Ended Before Their Handshake, Last From " + host);
}

void RemoteListener::Stop() {
  int expected = reloadFd_;
  if (expected >= 0) gReloadFd.compare_exchange_strong(expected, -1);
  if (acceptor_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(stopFd_, &one, sizeof one);
    acceptor_.join();
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    // A relayed connection is closed for reading first, so its relay
    // passes on the replies already written (the stop's own among them)
    // and ends; what is still there after a moment is cut.
    slots_.ForEach([this](int fd) { shutdown(fd, slots_.IsHalfOpen(fd) ? SHUT_RDWR : SHUT_RD); });
    if (!idle_.wait_for(lock, std::chrono::milliseconds(kStopGraceMs),
                        [this] { return slots_.size() == 0; })) {
      slots_.ForEach([](int fd) { shutdown(fd, SHUT_RDWR); });
      idle_.wait(lock, [this] { return slots_.size() == 0; });
    }
    // The threads waiting for a connection end too.
    work_.notify_all();
    idle_.wait(lock, [this] { return workers_ == 0; });
  }
  if (listenFd_ >= 0) {
    close(listenFd_);
    listenFd_ = -1;
  }
  if (stopFd_ >= 0) {
    close(stopFd_);
    stopFd_ = -1;
  }
  if (reloadFd_ >= 0) {
    close(reloadFd_);
    reloadFd_ = -1;
  }
}

}  // namespace gravelock::service
