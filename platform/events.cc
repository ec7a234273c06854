// Event semaphores on eventfd, wait-any over them with poll(), and a
// repeating timer thread driven by a timerfd.
#include "platform/events.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"

namespace gravelock::platform {
namespace {

int PollTimeout(int32_t timeoutMs) { return timeoutMs < 0 ? -1 : timeoutMs; }

// One poll: 0 when something is ready, 640 on time-out, 95 when a signal
// interrupted the wait.
uint32_t PollOnce(pollfd* fds, nfds_t count, int32_t timeoutMs) {
  const int n = poll(fds, count, PollTimeout(timeoutMs));
  if (n > 0) return NO_ERROR;
  if (n == 0) return ERROR_TIMEOUT;
  return FromErrno(errno);
}

}  // namespace

EventSem::~EventSem() { Close(); }

uint32_t EventSem::Create() {
  Close();
  // Non-blocking so that Reset can drain the counter without waiting and
  // Post can never block (it runs in signal handlers).
  fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) return FromErrno(errno);
  return NO_ERROR;
}

uint32_t EventSem::Post() {
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  const uint64_t one = 1;
  const int saved = errno;  // keep errno intact for an interrupted caller
  ssize_t n;
  do {
    n = write(fd_, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
  // EAGAIN means the counter is at its maximum: the event is posted anyway.
  const uint32_t rc = (n < 0 && errno != EAGAIN) ? FromErrno(errno) : NO_ERROR;
  errno = saved;
  return rc;
}

uint32_t EventSem::Reset(uint32_t* postCount) {
  if (postCount != nullptr) *postCount = 0;
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  uint64_t count = 0;
  ssize_t n;
  do {
    n = read(fd_, &count, sizeof count);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN) return FromErrno(errno);
  if (n < 0) count = 0;
  if (postCount != nullptr)
    *postCount = count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
  return NO_ERROR;
}

uint32_t EventSem::Wait(int32_t timeoutMs) {
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  pollfd p{fd_, POLLIN, 0};
  return PollOnce(&p, 1, timeoutMs);
}

void EventSem::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

uint32_t MuxWaitSem::Create(std::vector<Record> records) {
  if (records.empty()) return ERROR_INVALID_PARAMETER;
  for (const Record& r : records) {
    if (r.event == nullptr || r.event->fd() < 0) return ERROR_INVALID_HANDLE;
  }
  records_ = std::move(records);
  return NO_ERROR;
}

uint32_t MuxWaitSem::Wait(int32_t timeoutMs, uint32_t* userValue) {
  if (records_.empty()) return ERROR_INVALID_HANDLE;
  std::vector<pollfd> fds;
  fds.reserve(records_.size());
  for (const Record& r : records_) fds.push_back(pollfd{r.event->fd(), POLLIN, 0});
  const uint32_t rc = PollOnce(fds.data(), fds.size(), timeoutMs);
  if (rc != NO_ERROR) return rc;
  for (size_t i = 0; i < fds.size(); ++i) {
    if ((fds[i].revents & POLLIN) != 0) {
      if (userValue != nullptr) *userValue = records_[i].userValue;
      return NO_ERROR;
    }
  }
  // Only error bits came back: one of the events is no longer usable.
  return ERROR_INVALID_HANDLE;
}

void MuxWaitSem::Close() { records_.clear(); }

RepeatingTimer::~RepeatingTimer() { Stop(); }

uint32_t RepeatingTimer::Start(uint32_t periodMs, EventSem* event) {
  Stop();
  if (periodMs == 0 || event == nullptr || event->fd() < 0) return ERROR_INVALID_PARAMETER;
  timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timerFd_ < 0) return FromErrno(errno);
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) {
    const uint32_t rc = FromErrno(errno);
    close(timerFd_);
    timerFd_ = -1;
    return rc;
  }
  itimerspec timerSpec{};
  timerSpec.it_interval.tv_sec = periodMs / 1000;
  timerSpec.it_interval.tv_nsec = static_cast<long>(periodMs % 1000) * 1000000L;
  timerSpec.it_value = timerSpec.it_interval;
  if (timerfd_settime(timerFd_, 0, &timerSpec, nullptr) != 0) {
    const uint32_t rc = FromErrno(errno);
    close(timerFd_);
    close(stopFd_);
    timerFd_ = stopFd_ = -1;
    return rc;
  }
  // The timer thread blocks every signal, so signals meant for the process
  // reach the threads that wait for them (and see 95), never this one.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const int timerFd = timerFd_;
  const int stopFd = stopFd_;
  thread_ = std::thread([timerFd, stopFd, event] {
    pollfd fds[2] = {{timerFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) return;
      uint64_t expirations = 0;
      if ((fds[0].revents & POLLIN) != 0 &&
          read(timerFd, &expirations, sizeof expirations) == sizeof expirations) {
        (void)event->Post();
      }
    }
  });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return NO_ERROR;
}

uint32_t RepeatingTimer::Stop() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(stopFd_, &one, sizeof one);
    thread_.join();
  }
  if (timerFd_ >= 0) close(timerFd_);
  if (stopFd_ >= 0) close(stopFd_);
  timerFd_ = stopFd_ = -1;
  return NO_ERROR;
}

}  // namespace gravelock::platform
