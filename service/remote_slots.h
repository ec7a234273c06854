// Who may hold one of the network listener's connection slots: plain
// bookkeeping without sockets, kept under the listener's mutex.
//
// A connection is half-open from its accept until its TLS handshake ends.
// Half-open connections may take only part of the slots (`halfOpen`), so
// the rest stay for clients that finished their handshake, and at most
// `halfOpenPerSource` of them come from one source. When the half-open
// share is full, a newcomer ends the oldest half-open connection instead
// of being turned away: connections that send nothing can then delay a
// real client by no more than its own handshake, however often they come
// back. A source is an IPv4 address, or an IPv6 address's /64 (whoever
// has one address of a /64 usually has all of them).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <string>

namespace gravelock::service {

// The source a peer's address counts under: "192.0.2.7" (also for an
// IPv4-mapped IPv6 address), "2001:db8:1:2::/64".
std::string SourceOf(const sockaddr_storage& address);

class RemoteSlots {
 public:
  struct Limits {
    int total = 32;             // connections at once
    int perSource = 4;          // of them from one source
    int halfOpen = 16;          // of them before their handshake ended
    int halfOpenPerSource = 2;  // of those from one source
  };

  RemoteSlots() = default;
  explicit RemoteSlots(Limits limits) : limits_(limits) {}

  // A newcomer id (its socket) from source. False: turned away. True: it
  // holds a slot, half-open; *evict is then the id of a half-open
  // connection that must end to make room, or -1.
  [[nodiscard]] bool Admit(int id, const std::string& source, int* evict);
  // id finished its handshake. False when it was ended meanwhile (evicted)
  // and must close.
  [[nodiscard]] bool Established(int id);
  // id has ended; its slot is free.
  void Release(int id);

  int size() const { return static_cast<int>(slots_.size()); }
  // Whether id is held and still in its handshake.
  bool IsHalfOpen(int id) const {
    auto it = slots_.find(id);
    return it != slots_.end() && it->second.state == State::kHalfOpen;
  }
  int halfOpen() const { return halfOpen_; }
  // Every id held (Stop ends them all).
  template <typename Fn>
  void ForEach(Fn fn) const {
    for (const auto& [id, slot] : slots_) fn(id);
  }

 private:
  enum class State { kHalfOpen, kEstablished, kEvicted };
  struct Slot {
    std::string source;
    uint64_t order = 0;  // admission order: the smallest is the oldest
    State state = State::kHalfOpen;
  };
  struct Counts {
    int total = 0;
    int halfOpen = 0;
  };
  // Counts a slot's half-open state off (it finished, or was evicted).
  void LeaveHalfOpen(Slot& slot);

  Limits limits_;
  std::map<int, Slot> slots_;
  std::map<std::string, Counts> perSource_;
  int halfOpen_ = 0;
  uint64_t next_ = 0;
};

}  // namespace gravelock::service
