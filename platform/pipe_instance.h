// Who gets the pipe's one instance, and when the one holding it must give
// it up. Plain logic over ids, peers and times, so that every transport
// that shares the instance (the local socket, a network transport) asks
// the same arbiter, and tests drive it with their own clock.
//
// The rules, so that no local user can keep another off the pipe for more
// than a few seconds:
// - A client that arrives while the instance is taken waits (it is given
//   no greeting yet) instead of being turned away, for at most holdMs;
//   waiters get the instance in the order they came, so a client that
//   reconnects in a loop never wins over one that is already waiting.
// - At most one waiter per peer (user), and never one of the holder's own
//   peer: a second connection of the same user is busy at once, as the
//   one-instance pipe always was. So a user cannot crowd the queue, and a
//   user's own clients see the plain busy answer among themselves.
// - Once a client of another peer waits, the holder keeps the instance
//   for at most shareMs from the start of its connection (idle or not):
//   then it is told to yield (its connection is ended) and the oldest
//   waiter is next. A client never waits longer than shareMs plus a moment.
// Not thread-safe: the caller holds its own lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace gravelock::platform {

class InstanceArbiter {
 public:
  struct Limits {
    int64_t holdMs = 2500;   // longest wait of a client before it is told busy
    int64_t shareMs = 1000;  // the holder's time once another peer waits
    size_t maxWaiters = 16;
  };
  enum class Admit {
    kNext,  // the instance is free: this client is next (greet it when served)
    kWait,  // keep it, without a greeting, until Freed or Tick decides
    kBusy,  // tell it busy now
  };
  struct Due {
    std::vector<int> expired;  // waiters that waited holdMs: tell them busy
    bool yield = false;        // the holder must give the instance up now
    int64_t nextMs = -1;       // when Tick has something to do next; -1 never
  };

  InstanceArbiter() = default;
  explicit InstanceArbiter(Limits limits) : limits_(limits) {}

  // A client connected.
  Admit Arrive(int id, uint64_t peer, int64_t nowMs);
  // The next client (from kNext or Freed) is now being served.
  void Served(int id, int64_t nowMs);
  // The instance is free again (the holder went, or the next client gave
  // up before it was served). Returns the waiter that is next now, or -1.
  int Freed(int64_t nowMs);
  // A waiter went away by itself; false when id was not waiting.
  bool Forget(int id);
  // What is due at nowMs. Each yield is reported once per connection.
  Due Tick(int64_t nowMs);
  // Every waiter, for closing them all.
  std::vector<int> TakeAllWaiters();

  bool taken() const { return holder_ >= 0; }
  int holder() const { return holder_; }
  size_t waiting() const { return waiters_.size(); }

 private:
  struct Waiter {
    int id;
    uint64_t peer;
    int64_t arrivedMs;
  };
  Limits limits_;
  int holder_ = -1;  // the next or served client
  uint64_t holderPeer_ = 0;
  bool served_ = false;
  int64_t servedSinceMs_ = 0;
  bool yieldTold_ = false;
  std::deque<Waiter> waiters_;
  std::vector<int> expired_;  // passed over by Freed, not yet reported by Tick
};

}  // namespace gravelock::platform
