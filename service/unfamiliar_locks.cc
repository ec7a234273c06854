// Locks of the unfamiliar scope (see unfamiliar_locks.h).
#include "service/unfamiliar_locks.h"

#include "platform/ascii.h"

namespace gravelock::service {

UnfamiliarLocks::Failure UnfamiliarLocks::Fail(std::string_view user, uint32_t now, uint32_t limit,
                                               uint32_t resetSeconds) {
  std::lock_guard<std::mutex> guard(mu_);
  const std::string name = platform::AsciiLowered(user);
  auto it = records_.find(name);
  if (it == records_.end()) {
    // Room is made before the insert, so the map stays within the bound and the newcomer can't be
    // chosen as its own victim.
    if (records_.size() >= kMaxUnfamiliarAccounts) MakeRoom();
    it = records_.emplace(name, Record{name, 0, now, 0}).first;
  }
  Record& r = it->second;
  Failure f;
  f.alreadyLocked = r.lockedAt != 0;
  // The sum is 64-bit so a long reset time can't wrap. The test is strict: with last = 1000 and
  // resetSeconds = 600, a failure at 1600 still adds to the count, and one at 1601 starts again at
  // 1. A locked record skips this and goes on counting.
  if (!f.alreadyLocked && static_cast<uint64_t>(r.last) + resetSeconds < now) r.count = 0;
  ++r.count;
  r.last = now;
  // A limit of 0 counts failures but never locks.
  if (!f.alreadyLocked && limit != 0 && r.count >= limit) {
    r.lockedAt = now;
    f.lockedNow = true;
  }
  f.count = r.count;
  ++generation_;
  return f;
}

// Called with mu_ held; it scans the whole map. Among unlocked records at last = 50 and 40 and a
// locked one at 10, the one at 40 goes. Only when all are locked does a lock get dropped, the one
// with the oldest latest failure; on a tie the first in name order goes.
void UnfamiliarLocks::MakeRoom() {
  auto victim = records_.end();
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (victim == records_.end()) {
      victim = it;
      continue;
    }
    const bool itLocked = it->second.lockedAt != 0;
    const bool victimLocked = victim->second.lockedAt != 0;
    if ((victimLocked && !itLocked) ||
        (victimLocked == itLocked && it->second.last < victim->second.last)) {
      victim = it;
    }
  }
  if (victim != records_.end()) records_.erase(victim);
}

// Takes no time, so a lock past its forgive time still reads as locked until Expire removes it.
bool UnfamiliarLocks::IsLocked(std::string_view user) const {
  std::lock_guard<std::mutex> guard(mu_);
  const auto it = records_.find(platform::AsciiLowered(user));
  return it != records_.end() && it->second.lockedAt != 0;
}

size_t UnfamiliarLocks::LockedCount() const {
  std::lock_guard<std::mutex> guard(mu_);
  size_t n = 0;
  for (const auto& [name, r] : records_) n += r.lockedAt != 0 ? 1 : 0;
  return n;
}

std::vector<UnfamiliarLocks::Record> UnfamiliarLocks::Expire(uint32_t now, uint32_t forgiveSeconds,
                                                             uint32_t resetSeconds) {
  std::vector<Record> released;
  std::lock_guard<std::mutex> guard(mu_);
  bool changed = false;
  for (auto it = records_.begin(); it != records_.end();) {
    Record& r = it->second;
    // A time "in the future" (the clock set back) counts from now.
    if (r.last > now) r.last = now;
    if (r.lockedAt > now) r.lockedAt = now;
    // A lock's span runs from lockedAt, so later failures don't prolong it: locked at 1000 with
    // forgiveSeconds = 7200, it ends at 8200 even after a failure at 5000.
    const uint32_t since = r.lockedAt != 0 ? r.lockedAt : r.last;
    const uint64_t span = r.lockedAt != 0 ? forgiveSeconds : resetSeconds;
    if (static_cast<uint64_t>(since) + span <= now) {
      if (r.lockedAt != 0) released.push_back(r);
      it = records_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (changed) ++generation_;
  return released;
}

bool UnfamiliarLocks::Clear(std::string_view user, Record* cleared) {
  std::lock_guard<std::mutex> guard(mu_);
  const auto it = records_.find(platform::AsciiLowered(user));
  // An unknown name leaves both *cleared and the generation as they were.
  if (it == records_.end()) return false;
  *cleared = it->second;
  records_.erase(it);
  ++generation_;
  return true;
}

std::vector<UnfamiliarLocks::Record> UnfamiliarLocks::ClearAll() {
  std::lock_guard<std::mutex> guard(mu_);
  std::vector<Record> locked;
  for (const auto& [name, r] : records_) {
    if (r.lockedAt != 0) locked.push_back(r);
  }
  if (!records_.empty()) ++generation_;
  records_.clear();
  return locked;
}

std::vector<UnfamiliarLocks::Record> UnfamiliarLocks::Snapshot() const {
  std::lock_guard<std::mutex> guard(mu_);
  std::vector<Record> out;
  for (const auto& [name, r] : records_) out.push_back(r);
  return out;
}

void UnfamiliarLocks::Replace(const std::vector<Record>& records) {
  std::lock_guard<std::mutex> guard(mu_);
  records_.clear();
  for (const Record& r : records) {
    if (r.user.empty()) continue;
    if (records_.size() >= kMaxUnfamiliarAccounts) MakeRoom();
    Record copy = r;
    copy.user = platform::AsciiLowered(r.user);
    // When two names differ only in case, the later record wins.
    records_[copy.user] = copy;
  }
  ++generation_;
}

uint64_t UnfamiliarLocks::generation() const {
  std::lock_guard<std::mutex> guard(mu_);
  return generation_;
}

}  // namespace gravelock::service
