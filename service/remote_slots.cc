// The listener's slots: admission by source, the half-open share and the
// eviction of the oldest half-open connection.
#include "service/remote_slots.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace gravelock::service {

// Decides which connections may hold a slot, from counts kept per source and overall. SourceOf
// turns a peer address into the key for those counts; a slot then goes from Admit through
// Established, or eviction, to Release. An evicted slot stays held until Release, so its id
// remains taken while the connection winds down.
std::string SourceOf(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text,
              sizeof text);
    return text;
  }
  if (address.ss_family != AF_INET6) return text;
  const in6_addr& in6 = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&in6)) {
    inet_ntop(AF_INET, &in6.s6_addr[12], text, sizeof text);
    return text;
  }
  // Only the first 8 bytes are kept, so 2001:db8:1:2::7 and 2001:db8:1:2::9 both count under
  // 2001:db8:1:2::/64.
  in6_addr prefix{};
  std::memcpy(prefix.s6_addr, in6.s6_addr, 8);
  inet_ntop(AF_INET6, &prefix, text, sizeof text);
  return std::string(text) + "/64";
}

bool RemoteSlots::Admit(int id, const std::string& source, int* evict) {
  *evict = -1;
  if (size() >= limits_.total || slots_.count(id) != 0) return false;
  auto found = perSource_.find(source);
  const Counts counts = found == perSource_.end() ? Counts{} : found->second;
  // Checked before any eviction, so a newcomer over its own source's limit ends nobody else's
  // handshake.
  if (counts.total >= limits_.perSource || counts.halfOpen >= limits_.halfOpenPerSource) {
    return false;
  }
  if (halfOpen_ >= limits_.halfOpen) {
    auto oldest = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->second.state != State::kHalfOpen) continue;
      if (oldest == slots_.end() || it->second.order < oldest->second.order) oldest = it;
    }
    if (oldest == slots_.end()) return false;  // a share of 0: nothing to make room with
    // With a limit of 16, the count drops from 16 to 15 here and returns to 16 for the newcomer;
    // the evicted slot still counts in size() and in its source's total.
    LeaveHalfOpen(oldest->second);
    oldest->second.state = State::kEvicted;
    *evict = oldest->first;
  }
  slots_[id] = Slot{source, next_++, State::kHalfOpen};
  Counts& mine = perSource_[source];
  ++mine.total;
  ++mine.halfOpen;
  ++halfOpen_;
  return true;
}

bool RemoteSlots::Established(int id) {
  auto it = slots_.find(id);
  if (it == slots_.end() || it->second.state != State::kHalfOpen) return false;
  LeaveHalfOpen(it->second);
  it->second.state = State::kEstablished;
  return true;
}

void RemoteSlots::Release(int id) {
  auto it = slots_.find(id);
  if (it == slots_.end()) return;
  // Established and evicted slots have already left the half-open counts; taking them off again
  // would let in too many.
  if (it->second.state == State::kHalfOpen) LeaveHalfOpen(it->second);
  auto counts = perSource_.find(it->second.source);
  if (counts != perSource_.end() && --counts->second.total <= 0) perSource_.erase(counts);
  slots_.erase(it);
}

void RemoteSlots::LeaveHalfOpen(Slot& slot) {
  --halfOpen_;
  --perSource_[slot.source].halfOpen;
}

}  // namespace gravelock::service
