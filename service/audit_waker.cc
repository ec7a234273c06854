// The acting-at-once thread (see audit_waker.h).
#include "service/audit_waker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/errors.h"

namespace gravelock::service {
namespace {

// Waits for any of the descriptors, or timeoutMs (-1: for ever). Returns
// the index of the first readable one, -1 on time-out, -2 on an error.
int WaitAny(const int* fds, int count, int timeoutMs) {
  pollfd p[3] = {};
  for (int i = 0; i < count; ++i) p[i] = pollfd{fds[i], POLLIN, 0};
  for (;;) {
    const int rc = poll(p, static_cast<nfds_t>(count), timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return -1;
    if (rc < 0) return -2;
    for (int i = 0; i < count; ++i) {
      if (p[i].revents != 0) return i;
    }
  }
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && p.revents != 0;
}

}  // namespace

uint32_t AuditWaker::Start(int readyFd, platform::EventSem* post, std::function<bool()> news,
                           int askEveryMs) {
  if (thread_.joinable() || readyFd < 0 || post == nullptr)
    return platform::ERROR_INVALID_PARAMETER;
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  doneFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0 || doneFd_ < 0) {
    const int err = errno;
    Stop();
    return platform::FromErrno(err);
  }
  readyFd_ = readyFd;
  post_ = post;
  news_ = std::move(news);
  askEveryMs_ = news_ ? askEveryMs : -1;
  thread_ = std::thread([this] { Run(); });
  return platform::NO_ERROR;
}

void AuditWaker::Stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(stopFd_, &one, sizeof one);
    thread_.join();
  }
  if (stopFd_ >= 0) close(stopFd_);
  if (doneFd_ >= 0) close(doneFd_);
  stopFd_ = doneFd_ = -1;
}

void AuditWaker::PassStarting() {
  if (post_ != nullptr) post_->Reset();
}

void AuditWaker::PassDone() {
  if (doneFd_ < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(doneFd_, &one, sizeof one);
}

void AuditWaker::Run() {
  using Clock = std::chrono::steady_clock;
  // A bucket of passes: kActAtOnceBurst at most in a row, refilled at one
  // per gap, so a fresh attack is met pass by pass and a storm costs at
  // most one pass per gap on average.
  double tokens = kActAtOnceBurst;
  Clock::time_point last = Clock::now();
  auto refill = [&] {
    const Clock::time_point now = Clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - last).count();
    last = now;
    tokens =
        std::min<double>(kActAtOnceBurst, tokens + (gapMs_ == 0 ? kActAtOnceBurst : ms / gapMs_));
  };
  for (;;) {
    const int watch[2] = {stopFd_, readyFd_};
    const int woke = WaitAny(watch, 2, askEveryMs_);
    // Readable, or (asking every askEveryMs_) the time to ask again.
    if (woke != 1 && !(woke == -1 && askEveryMs_ >= 0)) return;
    // Nothing for us: no pass, no token. While the descriptor stays
    // readable (others' writes coming on, or a backend that cannot clear
    // it) the backend is asked again a gap later, never in a spin; a
    // failure written meanwhile waits that gap at most.
    if (news_ && !news_()) {
      if (Readable(readyFd_) && WaitAny(&stopFd_, 1, kNoNewsGapMs) == 0) return;
      continue;
    }
    refill();
    if (tokens < 1) {
      const int waitMs = static_cast<int>((1 - tokens) * gapMs_) + 1;
      if (WaitAny(&stopFd_, 1, waitMs) == 0) return;
      refill();
    }
    tokens -= 1;
    post_->Post();
    const int done[2] = {stopFd_, doneFd_};
    if (WaitAny(done, 2, -1) != 1) return;
    uint64_t v = 0;
    [[maybe_unused]] ssize_t n = read(doneFd_, &v, sizeof v);
  }
}

}  // namespace gravelock::service
