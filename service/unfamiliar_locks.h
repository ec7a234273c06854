// Locks of the unfamiliar scope (lock_scope = unfamiliar): per account, the
// failures from sources it never logged on from (familiar_sources.h), and
// a lock at the failure limit that the PAM module holds against unfamiliar
// sources only. The account itself is not changed: its owner, on a
// familiar source, goes on logging on. A logon does not clear the count;
// the reset time does, and the forgive time ends the lock.
//
// Bounded: at most kMaxUnfamiliarAccounts accounts are followed; a
// newcomer past that takes the place of the one that failed longest ago,
// an unlocked one first.
//
// Thread-safe: the main loop counts and releases, the PAM listener asks.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace gravelock::service {

constexpr size_t kMaxUnfamiliarAccounts = 4096;

class UnfamiliarLocks {
 public:
  struct Record {
    std::string user;  // lower case
    uint32_t count = 0;
    uint32_t last = 0;      // the latest failure
    uint32_t lockedAt = 0;  // 0: not locked
  };
  struct Failure {
    uint32_t count = 0;
    bool lockedNow = false;      // this failure made the lock
    bool alreadyLocked = false;  // the lock was there before it
  };

  // A failure of user from an unfamiliar source at now: counted anew when
  // the last one is older than resetSeconds; locked at limit.
  Failure Fail(std::string_view user, uint32_t now, uint32_t limit, uint32_t resetSeconds);
  bool IsLocked(std::string_view user) const;
  size_t LockedCount() const;
  // Ends the locks older than forgiveSeconds (returned), and forgets the
  // unlocked counts older than resetSeconds.
  std::vector<Record> Expire(uint32_t now, uint32_t forgiveSeconds, uint32_t resetSeconds);
  // An administrator's clear: forgets user's count and ends its lock.
  // False when it had no record; *cleared: the record it had.
  bool Clear(std::string_view user, Record* cleared);
  // Forgets every count and ends every lock; returns the locked records.
  std::vector<Record> ClearAll();
  std::vector<Record> Snapshot() const;  // in name order
  void Replace(const std::vector<Record>& records);
  uint64_t generation() const;

 private:
  void MakeRoom();

  mutable std::mutex mu_;
  uint64_t generation_ = 0;
  std::map<std::string, Record, std::less<>> records_;
};

}  // namespace gravelock::service
