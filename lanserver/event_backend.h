// Two pieces the backends that take events (host, Samba) share: the
// readiness descriptor they give as AuditReadinessFd, and the queue of
// notes they make under their own lock and hand to the service's NoteSink
// once that lock is released.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "lanserver/lanserver.h"

namespace gravelock::lanserver {

// An epoll set over the sources' descriptors and an eventfd of its own,
// readable while taken messages wait for the next pass.
class Readiness {
 public:
  Readiness() = default;
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // Makes the two descriptors: 0, or 2140 with *message (may be null).
  [[nodiscard]] uint32_t Open(std::string* message);
  // Adds a source's descriptor to the set; nothing for fd < 0.
  void Watch(int fd);
  // Makes the descriptor readable (pending) or no longer so by itself.
  void SetPending(bool pending);
  int fd() const { return readyFd_; }

 private:
  int readyFd_ = -1;    // the epoll set
  int pendingFd_ = -1;  // the eventfd
};

// Notes wait here, in order, until a sink takes them.
class NoteQueue {
 public:
  // owner: the backend's lock, which guards the waiting notes.
  explicit NoteQueue(std::mutex& owner) : owner_(owner) {}

  void Add(std::string line);  // owner held
  // Sets the sink (null: notes wait) and hands it what waits. Owner not held.
  void SetSink(NoteSink* sink);
  // Hands the waiting notes to the sink, if there is one. Owner not held.
  void Flush();

 private:
  std::mutex& owner_;
  std::vector<std::string> notes_;  // guarded by owner_
  std::mutex sinkMutex_;
  NoteSink* sink_ = nullptr;  // guarded by sinkMutex_
};

}  // namespace gravelock::lanserver
