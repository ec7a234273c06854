// The host backend's accounts (see host_backend.h): an account's flags as
// read from the local files and the restore data, and its disabling and
// enabling with that data saved first.
#include <algorithm>
#include <cstring>

#include "lanserver/host/host_backend.h"
#include "lanserver/records.h"
#include "platform/coding.h"
#include "platform/log_escape.h"

namespace gravelock::lanserver {

uint32_t HostBackend::NetUserGetInfo(const char* server, const char* user, uint16_t level,
                                     uint8_t* buf, uint32_t bufSize, uint32_t* totalAvailable) {
  if (totalAvailable != nullptr) *totalAvailable = 0;
  if (user == nullptr) return NERR_InvalidParameter;
  if (level != 2 && level != 11) return ERROR_INVALID_LEVEL;
  if (!IsServedHere(server, parts_.computer, parts_.computer)) return NERR_BadNetPath;
  if (std::strlen(user) > kMaxUserName) return NERR_UserNotFound;
  std::lock_guard<std::mutex> guard(mutex_);
  HostAccount a;
  if (parts_.accounts->Find(user, &a) != 0 || a.name.size() > kMaxUserName) {
    return NERR_UserNotFound;
  }
  if (!stateReady_) {
    std::string why;
    (void)OpenStateDir(&why);  // the records the flag reads; none when it cannot
  }
  const RestoreRecord* record = RecordOf(a.name);
  const bool disabled = IsDisabledFor(a, parts_.accounts->Today(), method_, record);
  if (record != nullptr && !disabled && stateReady_) {
    // Enabled by hand: the record is of a disable no longer there, and
    // kept it would take a later lock of somebody else's for this one.
    DropRecord(a.name);
    [[maybe_unused]] uint32_t saved = restoreFile_.Save(restore_);
  }
  const uint16_t flags = disabled ? UF_ACCOUNTDISABLE : uint16_t{0};
  return EncodeUserInfo(level, a.name, a.admin ? USER_PRIV_ADMIN : USER_PRIV_USER, flags, buf,
                        bufSize, totalAvailable);
}

bool HostBackend::NeverLocked(const std::string& name) const {
  return std::find(settings_.neverLock.begin(), settings_.neverLock.end(), name) !=
         settings_.neverLock.end();
}

bool HostBackend::RefusesEveryChange(const char* user) {
  if (user == nullptr || std::strlen(user) > kMaxUserName) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  HostAccount a;
  return parts_.accounts->Find(user, &a) == 0 && a.name == user && NeverLocked(a.name);
}

const RestoreRecord* HostBackend::RecordOf(const std::string& name) const {
  auto it = std::find_if(restore_.begin(), restore_.end(),
                         [&](const RestoreRecord& r) { return r.name == name; });
  return it == restore_.end() ? nullptr : &*it;
}

bool HostBackend::DisabledHere(const HostAccount& a) const {
  const RestoreRecord* r = RecordOf(a.name);
  return r != nullptr && IsDisabledFor(a, parts_.accounts->Today(), method_, r);
}

void HostBackend::DropRecord(const std::string& name) {
  restore_.erase(std::remove_if(restore_.begin(), restore_.end(),
                                [&](const RestoreRecord& r) { return r.name == name; }),
                 restore_.end());
}

uint32_t HostBackend::DisableHere(const HostAccount& a) {
  // What enabling needs is on disk before the account changes.
  DropRecord(a.name);
  restore_.push_back(RecordBefore(a, method_));
  const RestoreRecord& r = restore_.back();
  if (const uint32_t saved = restoreFile_.Save(restore_); saved != 0) {
    // Protection goes first: the account is locked all the same. The
    // record is kept here (saved with the next change that can be) and in
    // this line, for a restart that comes before.
    Note("Host: cannot save the restore data of " + platform::EscapedForLog(a.name) + " (error " +
         std::to_string(saved) + "); locked all the same; before: expiry " +
         (r.expire == kNoExpiry ? std::string("none") : ShadowDayText(r.expire)) + ", password " +
         (r.wasLocked ? "locked" : "unlocked"));
  }
  if (parts_.accounts->Change(a.name, DisableChange(method_)) != 0) {
    Note("Host: usermod failed to lock " + platform::EscapedForLog(a.name));
    DropRecord(a.name);
    [[maybe_unused]] uint32_t saved = restoreFile_.Save(restore_);
    return NERR_InternalError;
  }
  return NERR_Success;
}

uint32_t HostBackend::EnableHere(const HostAccount& a) {
  const RestoreRecord* r = RecordOf(a.name);
  if (parts_.accounts->Change(a.name, EnableChange(a, r)) != 0) {
    Note("Host: usermod failed to unlock " + platform::EscapedForLog(a.name));
    return NERR_InternalError;
  }
  if (r != nullptr) {
    DropRecord(a.name);
    [[maybe_unused]] uint32_t saved = restoreFile_.Save(restore_);
  }
  return NERR_Success;
}

uint32_t HostBackend::NetUserSetInfo(const char* server, const char* user, uint16_t level,
                                     const uint8_t* buf, uint32_t bufSize, uint16_t parmNum) {
  if (level != 2) return ERROR_INVALID_LEVEL;
  if (parmNum != PARMNUM_FLAGS || buf == nullptr || bufSize < 2 || user == nullptr) {
    return NERR_InvalidParameter;
  }
  if (!IsServedHere(server, parts_.computer, parts_.computer)) return NERR_BadNetPath;
  if (std::strlen(user) > kMaxUserName) return NERR_UserNotFound;
  const bool disable = (platform::GetU16(buf) & UF_ACCOUNTDISABLE) != 0;
  uint32_t rc = NERR_Success;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    HostAccount a;
    if (parts_.accounts->Find(user, &a) != 0) return NERR_UserNotFound;
    // An account this call may change has its state read afresh: what is
    // saved to restore is never stale.
    if (a.local && !NeverLocked(a.name) && parts_.accounts->FindFresh(user, &a) != 0) {
      return NERR_UserNotFound;
    }
    std::string why;
    const bool stateOpen = OpenStateDir(&why) == 0;
    const bool disabledNow = IsDisabledFor(a, parts_.accounts->Today(), method_, RecordOf(a.name));
    if (disable == disabledNow) {
      rc = NERR_Success;  // already as asked: nothing to change
    } else if (NeverLocked(a.name)) {
      Note("Host: " + platform::EscapedForLog(a.name) +
           " is never locked (never_lock); not changed");
      rc = ERROR_ACCESS_DENIED;
    } else if (!a.local) {
      Note("Host: " + platform::EscapedForLog(a.name) + " is not in the local files; not changed");
      rc = NERR_NotPrimary;
    } else if (!stateOpen) {
      Note("Host: " + why + "; " + platform::EscapedForLog(a.name) + " not changed");
      rc = NERR_DiskIO;
    } else {
      rc = disable ? DisableHere(a) : EnableHere(a);
    }
  }
  FlushNotes();
  return rc;
}

}  // namespace gravelock::lanserver
