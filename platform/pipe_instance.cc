// The pipe instance's arbiter (see pipe_instance.h).
#include "platform/pipe_instance.h"

#include <algorithm>

namespace gravelock::platform {

// Keeps one holder and a first-come queue of waiters: an arrival takes the free instance or
// queues, Served starts the holder's share, Freed promotes the oldest waiter still in time, and
// Tick reports expiries and the yield. Ids passed over by Freed stay in expired_ until Tick or
// TakeAllWaiters collects them.
InstanceArbiter::Admit InstanceArbiter::Arrive(int id, uint64_t peer, int64_t nowMs) {
  if (holder_ < 0 && waiters_.empty()) {
    holder_ = id;
    holderPeer_ = peer;
    served_ = false;
    yieldTold_ = false;
    return Admit::kNext;
  }
  if (holder_ >= 0 && peer == holderPeer_) return Admit::kBusy;
  for (const Waiter& w : waiters_) {
    if (w.peer == peer) return Admit::kBusy;
  }
  if (waiters_.size() >= limits_.maxWaiters) return Admit::kBusy;
  waiters_.push_back({id, peer, nowMs});
  return Admit::kWait;
}

void InstanceArbiter::Served(int id, int64_t nowMs) {
  // A stale id must not restart the current holder's share.
  if (id != holder_) return;
  served_ = true;
  servedSinceMs_ = nowMs;
  yieldTold_ = false;
}

int InstanceArbiter::Freed(int64_t nowMs) {
  holder_ = -1;
  served_ = false;
  yieldTold_ = false;
  // A waiter past its time is not handed the instance: its client has
  // given up or is about to; Tick reports it for the busy answer.
  while (!waiters_.empty() && nowMs - waiters_.front().arrivedMs >= limits_.holdMs) {
    expired_.push_back(waiters_.front().id);
    waiters_.pop_front();
  }
  if (waiters_.empty()) return -1;
  const Waiter next = waiters_.front();
  waiters_.pop_front();
  holder_ = next.id;
  holderPeer_ = next.peer;
  return next.id;
}

bool InstanceArbiter::Forget(int id) {
  // Searches only the queue, so the holder and ids already in expired_ give false.
  auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
  if (it == waiters_.end()) return false;
  waiters_.erase(it);
  return true;
}

InstanceArbiter::Due InstanceArbiter::Tick(int64_t nowMs) {
  Due due;
  due.expired.swap(expired_);
  // Waiters queue in arrival order under one holdMs, so checking the front suffices: arrived at 10
  // with holdMs 2500, it expires at 2510.
  while (!waiters_.empty() && nowMs - waiters_.front().arrivedMs >= limits_.holdMs) {
    due.expired.push_back(waiters_.front().id);
    waiters_.pop_front();
  }
  if (!waiters_.empty()) {
    due.nextMs = waiters_.front().arrivedMs + limits_.holdMs;
    if (served_ && !yieldTold_) {
      const int64_t yieldAt = servedSinceMs_ + limits_.shareMs;
      if (nowMs >= yieldAt) {
        due.yield = true;
        yieldTold_ = true;
      } else {
        // Served at 50002 with shareMs 1000, the yield at 51002 precedes the expiry at 52600 of a
        // waiter from 50100.
        due.nextMs = std::min(due.nextMs, yieldAt);
      }
    }
  }
  return due;
}

std::vector<int> InstanceArbiter::TakeAllWaiters() {
  std::vector<int> ids;
  // Expired ids not yet reported are still the caller's to close, so they go out too; the holder
  // is untouched.
  ids.swap(expired_);
  for (const Waiter& w : waiters_) ids.push_back(w.id);
  waiters_.clear();
  return ids;
}

}  // namespace gravelock::platform
