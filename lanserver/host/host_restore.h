// What the host backend keeps of each account it disabled, so that
// enabling gives back exactly what was there and changes only what the
// disable changed; and the rules of a disable, an enable and the disabled
// flag under each lock method.
//
// The restore file (state directory "restore") has one line an account:
//
//   NAME EXPIRE PASSWORD LOCK
//
// EXPIRE is the shadow expiry day the account had (-1: none), PASSWORD
// "locked" or "unlocked" as the password was, and LOCK what the disable
// did: "full" (locked the password and expired the account) or
// "password" (locked the password only). A line of two words (NAME
// EXPIRE) is of an earlier version, whose disable was always full and
// only ever of an unlocked password. A line that is none of these is
// passed over.
//
// The file is replaced atomically. Beside it a reserve file
// ("restore.reserve", kRestoreReserveBytes) holds the room a new restore
// file needs: when the state directory's file system is full, the reserve
// is given up for the write, and made again once there is room.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lanserver/host/host_accounts.h"

namespace gravelock::lanserver {

enum class LockMethod {
  kFull,      // password locked and account expired: no login of any kind
  kPassword,  // password locked only: key logins go on
};

// "full" or "password" (the lock_method setting's values).
LockMethod LockMethodOf(std::string_view text);

struct RestoreRecord {
  std::string name;
  int64_t expire = kNoExpiry;             // the expiry day before the disable
  bool wasLocked = false;                 // the password was locked before it
  LockMethod method = LockMethod::kFull;  // what the disable did
};

std::vector<RestoreRecord> ParseRestore(std::string_view text);
std::string FormatRestore(const std::vector<RestoreRecord>& records);

// The disabled flag. An expired account is disabled, whatever the method.
// A locked password is a disable of the password method; for the full
// method it is this service's disable only while its record says it
// locked it (a password an administrator locked leaves key logins open,
// so the account is not disabled).
bool IsDisabledFor(const HostAccount& a, int64_t today, LockMethod method,
                   const RestoreRecord* record);

// What a disable by this method changes, and its record.
AccountChange DisableChange(LockMethod method);
RestoreRecord RecordBefore(const HostAccount& a, LockMethod method);

// What enabling changes: only what the disable changed and is still as
// the disable left it. The password is unlocked only when it was unlocked
// before; the old expiry is put back only when the disable set one and
// the account still has it (an expiry somebody set meanwhile stays).
// Without a record (a restore file lost): the password unlocked, and the
// disable's expiry day taken off.
AccountChange EnableChange(const HostAccount& a, const RestoreRecord* record);

constexpr uint64_t kRestoreReserveBytes = 64 * 1024;

// The restore file of a state directory and its reserve.
class RestoreFile {
 public:
  explicit RestoreFile(std::string directory) : directory_(std::move(directory)) {}
  // The records there (none without a file); makes the reserve when it
  // is missing.
  std::vector<RestoreRecord> Load();
  // Replaces the file with these records, giving up the reserve for it
  // when the write fails without it. 0, or the write's code.
  [[nodiscard]] uint32_t Save(const std::vector<RestoreRecord>& records);
  // True while the reserve is whole.
  bool reserved() const { return reserved_; }
  std::string path() const { return directory_ + "/restore"; }
  std::string reservePath() const { return directory_ + "/restore.reserve"; }

 private:
  void MakeReserve();
  std::string directory_;
  bool reserved_ = false;
};

}  // namespace gravelock::lanserver
