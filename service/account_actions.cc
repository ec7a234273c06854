// Monitor's account actions (declared in monitor.h): disable, verify, the forgive sweep, the
// disable alert and the administrator check. Every problem is one log line; nothing here stops the
// service.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "lanserver/lanserver.h"
#include "lanserver/records.h"
#include "platform/coding.h"
#include "platform/errors.h"
#include "platform/log_escape.h"
#include "service/audit_walk.h"
#include "service/monitor.h"

namespace gravelock::service {

using platform::EscapedSize;
using platform::EscapeForLog;
namespace {

// The disable alert goes to the administrators under this event and
// service name, with this message number.
constexpr const char* kAlertEventName = "ADMIN";
constexpr const char* kAlertServiceName = "Gravelock";
constexpr uint16_t kAlertMessageNumber = 3614;

enum class UserRead { kOk, kNotFound, kNoMemory, kFailed };

// Level-2 user information in two steps: the size query, then a read into
// a block of exactly that size, freed before returning.
UserRead ReadUserInfo(lanserver::LanServer& lan, const char* user, uint32_t* code, uint16_t* flags,
                      uint16_t* priv) {
  uint32_t size = 0;
  *code = lan.NetUserGetInfo(nullptr, user, 2, nullptr, 0, &size);
  if (size == 0) return UserRead::kNotFound;
  if (*code != 0 && *code != lanserver::NERR_BufTooSmall) return UserRead::kFailed;
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size]);
  if (!block) {
    *code = platform::ERROR_NOT_ENOUGH_MEMORY;
    return UserRead::kNoMemory;
  }
  uint32_t needed = 0;
  *code = lan.NetUserGetInfo(nullptr, user, 2, block.get(), size, &needed);
  if (*code != 0) return UserRead::kFailed;
  // A backend that reported less than the record holds gives nothing to
  // read the words from.
  if (size < lanserver::kUserInfo2Size) {
    *code = lanserver::NERR_InternalError;
    return UserRead::kFailed;
  }
  *flags = platform::GetU16(block.get() + lanserver::kUserInfo2Flags);
  *priv = platform::GetU16(block.get() + lanserver::kUserInfo2Priv);
  return UserRead::kOk;
}

AccountAnswer Answer(bool yes) {
  return AccountAnswer{yes ? AccountAnswer::Kind::kYes : AccountAnswer::Kind::kNo};
}
AccountAnswer Failed(uint32_t code) { return AccountAnswer{AccountAnswer::Kind::kFailed, code}; }

uint32_t WriteFlags(lanserver::LanServer& lan, const char* user, uint16_t flags) {
  uint8_t word[2];
  platform::PutU16(word, flags);
  return lan.NetUserSetInfo(nullptr, user, 2, word, sizeof word, lanserver::PARMNUM_FLAGS);
}

}  // namespace

DisableResult Monitor::DisableAccount(const char* user, const char* computer) {
  char name[EscapedSize(kUserNameSize)];
  EscapeForLog(user, name, sizeof name);
  uint32_t code = 0;
  uint16_t flags = 0;
  uint16_t priv = 0;
  switch (ReadUserInfo(lan_, user, &code, &flags, &priv)) {
    case UserRead::kNotFound:
      log_.WriteLogLinef("User %s not found to disable", name);
      return DisableResult::kFailed;
    case UserRead::kNoMemory:
    case UserRead::kFailed:
      log_.WriteLogLinef("Unable to disable User %s", name);
      return DisableResult::kFailed;
    case UserRead::kOk:
      break;
  }
  if ((flags & lanserver::UF_ACCOUNTDISABLE) != 0) return DisableResult::kAlreadyDisabled;
  // An account the backend never changes gets no disable: nothing to
  // flush the lines for, and no intent (which tells a resumed run that a
  // disable it finds done is its own), so its failures past the limit
  // (root under a flood) wait for no write.
  if (!lan_.RefusesEveryChange(user)) {
    // The lines that led to the disable are in the file before it is made.
    log_.Flush();
    keeper_.NoteIntent(StateIntent::kDisable, user, computer);
  }
  code = WriteFlags(lan_, user, static_cast<uint16_t>(flags | lanserver::UF_ACCOUNTDISABLE));
  if (code != 0) {
    log_.WriteLogLinef("Unable to disable User %s", name);
    return code == lanserver::ERROR_ACCESS_DENIED || code == lanserver::NERR_NotPrimary
               ? DisableResult::kRefused
               : DisableResult::kFailed;
  }
  return DisableResult::kDisabled;
}

AccountAnswer Monitor::VerifyDisabled(const char* user) {
  char name[EscapedSize(kUserNameSize)];
  EscapeForLog(user, name, sizeof name);
  uint32_t code = 0;
  uint16_t flags = 0;
  uint16_t priv = 0;
  switch (ReadUserInfo(lan_, user, &code, &flags, &priv)) {
    case UserRead::kNotFound:
      log_.WriteLogLinef("User %s not found to verify", name);
      // The size query's code; a backend that said 0 or 2123 with size 0
      // still must not read as "enabled".
      return Failed(code == 0 || code == lanserver::NERR_BufTooSmall ? lanserver::NERR_UserNotFound
                                                                     : code);
    case UserRead::kNoMemory:
    case UserRead::kFailed:
      log_.WriteLogLinef("Unable to Verify User %s as Disabled", name);
      return Failed(code == 0 ? lanserver::NERR_InternalError : code);
    case UserRead::kOk:
      break;
  }
  return Answer((flags & lanserver::UF_ACCOUNTDISABLE) != 0);
}

void Monitor::ForgiveSweep() {
  const uint32_t now = clock_.Now();
  ServiceCounters& c = data_.counters;
  const int64_t threshold =
      static_cast<int64_t>(now) - static_cast<int64_t>(data_.settings.forgiveTime) * 60;
  for (int slot = 0; slot < kWatchTableSize; ++slot) {
    WatchEntry& e = data_.table[slot];
    if (e.userName[0] == '\0') continue;
    const uint32_t disabledTime = e.disabledTime;
    if (disabledTime == 0 || disabledTime == INACTIVE) continue;
    const bool releasePending = disabledTime == RELEASE_PENDING;
    if (!releasePending && disabledTime > now) {
      // Disabled "in the future": the clock was stepped back. Count the
      // forgive time from now, or the account would stay disabled until the
      // clock caught up again.
      std::lock_guard<std::mutex> guard(data_.tableLock);
      e.disabledTime = now;
      continue;
    }
    if (!releasePending && static_cast<int64_t>(disabledTime) >= threshold) continue;

    char user[kUserNameSize];
    CopyName(user, sizeof user, e.userName);
    char computer[kComputerNameSize];
    CopyName(computer, sizeof computer, e.computerName);
    std::string address = data_.sourceAddress[slot];
    char name[EscapedSize(kUserNameSize)];
    EscapeForLog(user, name, sizeof name);
    uint32_t code = 0;
    uint16_t flags = 0;
    uint16_t priv = 0;
    const UserRead read = ReadUserInfo(lan_, user, &code, &flags, &priv);
    if (read == UserRead::kNotFound) {
      log_.WriteLogLinef("User %s not found to enable", name);
      continue;
    }
    if (read != UserRead::kOk) {
      log_.WriteLogLinef("Unable to enable User %s", name);
      continue;
    }
    // A record that is kept is counted for nothing, so a sweep that fails
    // again and again never moves a counter. A released record is counted
    // once under clearedExternally when it ends, never under
    // forgiveTimeouts, and no counter goes below 0.
    // An enable the resumed run began: found done, it is that run's own.
    const bool resumedEnable = keeper_.TakeResumedIntent(StateIntent::kEnable, user, nullptr);
    const bool disabledNow = (flags & lanserver::UF_ACCOUNTDISABLE) != 0;
    if (disabledNow) keeper_.NoteIntent(StateIntent::kEnable, user, e.computerName);
    if (disabledNow || resumedEnable) {
      if (disabledNow &&
          WriteFlags(lan_, user, static_cast<uint16_t>(flags & ~lanserver::UF_ACCOUNTDISABLE)) !=
              0) {
        log_.WriteLogLinef("Unable to enable User %s", name);
        continue;
      }
      {
        std::lock_guard<std::mutex> guard(data_.tableLock);
        if (c.currentlyDisabled != 0) --c.currentlyDisabled;
        if (releasePending) {
          ++c.clearedExternally;
        } else {
          ++c.forgiveTimeouts;
        }
        e.disabledTime = 0;
        FreeSlot(slot);
      }
      log_.WriteLogLinef("User Account %s Enabled", name);
      TellEnabled(user, computer, address, releasePending, now);
    } else {
      log_.WriteLogLinef("User Account %s Was Reset Externally", name);
      std::lock_guard<std::mutex> guard(data_.tableLock);
      FreeSlot(slot);
      if (c.currentlyDisabled != 0) --c.currentlyDisabled;
      ++c.clearedExternally;
      e.disabledTime = 0;
    }
  }
}

void Monitor::TellEnabled(const char* user, const char* computer, const std::string& address,
                          bool byClear, uint32_t now) {
  AccountEvent event;
  event.kind = AccountEvent::Kind::kEnable;
  event.user = user;
  event.computer = computer;
  event.address = address;
  event.time = now;
  event.reason = byClear ? "clear" : "forgive";
  if (byClear && actor_ != nullptr) event.actor = *actor_;
  TellEvent(event);
}

uint32_t Monitor::RaiseDisableAlert(const char* user, const char* /*computer*/) {
  // Right after a disable's line: it is in the file before anybody hears
  // of the disable, and is not lost with the rest of the pass.
  log_.Flush();
  if (data_.settings.noAlerts != 0) return 0;
  char name[EscapedSize(kUserNameSize)];
  EscapeForLog(user, name, sizeof name);
  // Both strings fit the record whole: the escaped name is under 100 bytes.
  char first[EscapedSize(kUserNameSize) + 64];
  char second[64];
  std::snprintf(first, sizeof first, "User %s disabled due to %d bad password entries.", name,
                static_cast<int>(data_.settings.failureLimit));
  std::snprintf(second, sizeof second, "Account Will be re-activated In %d minutes.",
                static_cast<int>(data_.settings.forgiveTime));
  lanserver::AlertFields alert;
  alert.time = clock_.Now();
  alert.event = kAlertEventName;
  alert.service = kAlertServiceName;
  alert.messageNumber = kAlertMessageNumber;
  alert.strings = {first, second};
  uint8_t record[lanserver::kAlertSize];
  lanserver::EncodeAlert(alert, record);
  const uint32_t rc = lan_.NetAlertRaise(kAlertEventName, record, sizeof record, 1000);
  if (rc != 0) {
    log_.WriteLogLine("Error Notifying Alert Admin of Event");
    return rc;
  }
  return 0;
}

AccountAnswer Monitor::IsAdministrator(const char* user) {
  {
    std::lock_guard<std::mutex> guard(data_.tableLock);
    if (data_.settings.noRemoteCommands != 0) return AccountAnswer{AccountAnswer::Kind::kRefused};
  }
  uint32_t code = 0;
  uint16_t flags = 0;
  uint16_t priv = 0;
  switch (ReadUserInfo(lan_, user, &code, &flags, &priv)) {
    case UserRead::kNotFound:
    case UserRead::kNoMemory:
      return AccountAnswer{AccountAnswer::Kind::kRefused};
    case UserRead::kFailed:
      return Failed(code == 0 ? lanserver::NERR_InternalError : code);
    case UserRead::kOk:
      break;
  }
  return Answer(priv == lanserver::USER_PRIV_ADMIN);
}

}  // namespace gravelock::service
