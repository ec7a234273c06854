// The readiness descriptor and the notes queue (see event_backend.h).
#include "lanserver/event_backend.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace gravelock::lanserver {

Readiness::~Readiness() {
  if (readyFd_ >= 0) close(readyFd_);
  if (pendingFd_ >= 0) close(pendingFd_);
}

uint32_t Readiness::Open(std::string* message) {
  pendingFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  readyFd_ = epoll_create1(EPOLL_CLOEXEC);
  if (pendingFd_ < 0 || readyFd_ < 0) {
    if (message)
      *message = std::string("cannot make the readiness descriptor: ") + std::strerror(errno);
    return NERR_InternalError;
  }
  Watch(pendingFd_);
  return NERR_Success;
}

void Readiness::Watch(int fd) {
  if (fd < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  epoll_ctl(readyFd_, EPOLL_CTL_ADD, fd, &ev);
}

void Readiness::SetPending(bool pending) {
  uint64_t v = 1;
  if (pending) {
    [[maybe_unused]] ssize_t n = write(pendingFd_, &v, sizeof v);
  } else {
    [[maybe_unused]] ssize_t n = read(pendingFd_, &v, sizeof v);
  }
}

void NoteQueue::Add(std::string line) { notes_.push_back(std::move(line)); }

void NoteQueue::SetSink(NoteSink* sink) {
  {
    std::lock_guard<std::mutex> guard(sinkMutex_);
    sink_ = sink;
  }
  Flush();
}

void NoteQueue::Flush() {
  std::vector<std::string> notes;
  {
    std::lock_guard<std::mutex> guard(owner_);
    std::lock_guard<std::mutex> sinkGuard(sinkMutex_);
    if (sink_ == nullptr) return;
    notes.swap(notes_);
  }
  std::lock_guard<std::mutex> sinkGuard(sinkMutex_);
  if (sink_ == nullptr) return;
  for (const std::string& n : notes) sink_->Note(n);
}

}  // namespace gravelock::lanserver
