// Monitor's pending-command executor (declared in monitor.h): applies on the main thread the change
// the pipe thread handed over (see the hand-off rule in monitor.h).
#include <cstring>

#include "platform/log_escape.h"
#include "service/audit_walk.h"
#include "service/monitor.h"
#include "service/request_table.h"

namespace gravelock::service {

using platform::EscapedSize;
using platform::EscapeForLog;
void Monitor::RunPendingCommand() {
  HandOff& h = data_.handOff;
  // The code first; its argument and name were stored before it.
  const int32_t code = h.pendingCommand.load(std::memory_order_acquire);
  const uint32_t argument = h.pendingArgument.load(std::memory_order_relaxed);
  // The name belongs to the request only while a clear (262, 266) is
  // pending; at any other time the pipe thread may be writing the next
  // request's name.
  char name[kClearUserNameSize] = {};
  if (code == static_cast<int32_t>(protocol::CMD_CLEAR_USER) ||
      code == static_cast<int32_t>(protocol::CMD_CLEAR_SOURCE)) {
    std::memcpy(name, h.clearUserName, sizeof name);
    name[sizeof name - 1] = '\0';
  }

  const RequestRow* row = code > 0 ? FindRequest(static_cast<uint32_t>(code)) : nullptr;
  if (row != nullptr && row->kind == RequestKind::kChange) {
    // The actor is copied while the change is pending: once it is
    // answered the pipe thread may write the next one's.
    const Actor actor = h.actor;
    const ActorFields fields(actor);
    const ActivityLog::ScopedFields scope(log_, fields.data(), fields.size());
    actor_ = &actor;
    (this->*row->execute)(argument, name);
    actor_ = nullptr;
  } else if (code > 0) {
    // A code that is no change is refused. 0 or -1: nothing is pending (a
    // second post of the same request); the earlier answer stays for the
    // pipe thread to read.
    h.pendingCommand.store(-1, std::memory_order_release);
  }

  hevCommand_.Reset();
  // A request or a terminate posted between the answer above and the reset
  // must not be lost with the reset.
  if (h.pendingCommand.load(std::memory_order_acquire) > 0 || h.terminateRequested.load() != 0 ||
      h.signalShutDown.load() != 0 || h.signalReopenLog.load() != 0) {
    hevCommand_.Post();
  }
}

void Monitor::NoteRequester() {
  if (actor_ == nullptr) return;
  if (const std::string line = ActorLine(*actor_); !line.empty()) log_.WriteLogLine(line);
}

void Monitor::CompletePending() {
  data_.handOff.pendingCommand.store(0, std::memory_order_release);
}

void Monitor::StoreSetting(uint32_t* member, uint32_t value) {
  std::lock_guard<std::mutex> guard(data_.tableLock);
  *member = value;
}

void Monitor::RunSetFailureLimit(uint32_t argument, const char*) { ExecuteFailureLimit(argument); }

void Monitor::RunSetResetTime(uint32_t argument, const char*) {
  ServiceSettings& s = data_.settings;
  StoreSetting(&s.resetTime, argument);
  CompletePending();
  log_.WriteLogLinef("Remote: Reset   = %d Minutes", static_cast<int>(s.resetTime / 60));
  NoteRequester();
  ResetSweep();
}

void Monitor::RunSetForgiveTime(uint32_t argument, const char*) {
  ServiceSettings& s = data_.settings;
  StoreSetting(&s.forgiveTime, argument);
  CompletePending();
  log_.WriteLogLinef("Remote: Forgive = %d Minutes", static_cast<int>(s.forgiveTime));
  NoteRequester();
  ForgiveSweep();
}

void Monitor::RunSetNoClearOnLogon(uint32_t argument, const char*) {
  StoreSetting(&data_.settings.noClearOnLogon, argument);
  CompletePending();
  log_.WriteLogLine(argument != 0 ? "Remote: Not Clearing Failures On Successfull Access"
                                  : "Remote: Clearing Failures On Successfull Access");
  NoteRequester();
}

void Monitor::RunSetLogValidLogons(uint32_t argument, const char*) {
  StoreSetting(&data_.settings.logValidLogons, argument);
  CompletePending();
  log_.WriteLogLine(argument != 0 ? "Remote: Logging All Logons"
                                  : "Remote: Logging Only Logon Failures");
  NoteRequester();
}

void Monitor::RunClearUser(uint32_t, const char* name) {
  ExecuteClearUser(name);
  CompletePending();
}

void Monitor::RunClearAll(uint32_t, const char*) {
  ExecuteClearAll();
  CompletePending();
}

// A source that is not blocked clears nothing and is not logged, as an
// account without a record.
void Monitor::RunClearSource(uint32_t, const char* name) {
  std::string group;
  SourceBlockControl* blocks = sourceBlocks_.load();
  const bool cleared = blocks != nullptr && blocks->ClearSource(name, &group);
  CompletePending();
  if (!cleared) return;
  char text[EscapedSize(kClearUserNameSize)];
  EscapeForLog(group.c_str(), text, sizeof text);
  log_.WriteLogLinef("Source %s Cleared By Remote Command", text);
  NoteRequester();
  TellSourceReleased(group, clock_.Now());
}

// Every block ends, logged as one line with how many there were (none
// is a clear too, as a clear of all failures with none).
void Monitor::RunClearAllSources(uint32_t, const char*) {
  SourceBlockControl* blocks = sourceBlocks_.load();
  const std::vector<SourceBlocks::Block> ended =
      blocks != nullptr ? blocks->ClearAllSources() : std::vector<SourceBlocks::Block>{};
  CompletePending();
  log_.WriteLogLinef("Remote Cleared All Source Blocks, %d Sources",
                     static_cast<int>(ended.size()));
  NoteRequester();
  const uint32_t now = clock_.Now();
  for (const SourceBlocks::Block& b : ended) TellSourceReleased(b.group, now);
}

void Monitor::TellSourceReleased(const std::string& group, uint32_t now) {
  AccountEvent event;
  event.kind = AccountEvent::Kind::kSourceRelease;
  event.address = group;
  event.time = now;
  event.reason = "clear";
  if (actor_ != nullptr) event.actor = *actor_;
  TellEvent(event);
}

// The unfamiliar scope's record of user: its count forgotten, its lock
// ended. Logged when there was one, as the whole account's clear.
void Monitor::ClearUnfamiliar(const char* user) {
  UnfamiliarLocks* locks = unfamiliarLocks_.load();
  UnfamiliarLocks::Record cleared;
  if (locks == nullptr || !locks->Clear(user, &cleared)) return;
  char name[EscapedSize(kClearUserNameSize)];
  EscapeForLog(user, name, sizeof name);
  log_.WriteLogLinef("User %s Cleared For Unfamiliar Sources By Remote Command", name);
  NoteRequester();
  if (cleared.lockedAt != 0) TellUnfamiliarReleased(cleared.user, clock_.Now());
}

void Monitor::ClearAllUnfamiliar() {
  UnfamiliarLocks* locks = unfamiliarLocks_.load();
  if (locks == nullptr) return;
  const uint32_t now = clock_.Now();
  for (const UnfamiliarLocks::Record& r : locks->ClearAll()) TellUnfamiliarReleased(r.user, now);
}

// A lock a clear ended: its line (as when its forgive time ends) and event.
void Monitor::TellUnfamiliarReleased(const std::string& user, uint32_t now) {
  char name[EscapedSize(kClearUserNameSize)];
  EscapeForLog(user.c_str(), name, sizeof name);
  log_.WriteLogLinef("User Account %s Enabled For Unfamiliar Sources", name);
  AccountEvent event;
  event.kind = AccountEvent::Kind::kUnfamiliarRelease;
  event.user = user;
  event.time = now;
  event.reason = "clear";
  if (actor_ != nullptr) event.actor = *actor_;
  TellEvent(event);
}

void Monitor::RunSetWatchPeriod(uint32_t argument, const char*) {
  ServiceSettings& s = data_.settings;
  const uint32_t previous = s.watchPeriod;
  StoreSetting(&s.watchPeriod, argument);
  CompletePending();
  if (data_.fastSince == 0) {
    uint32_t rc;
    RestartTimer(argument, previous, &rc);
    data_.fastCheck.store(0);
  }
  log_.WriteLogLinef("Remote: Watch   = %d Seconds", static_cast<int>(s.watchPeriod / 1000));
  NoteRequester();
}

void Monitor::RunSetNoAlerts(uint32_t argument, const char*) {
  StoreSetting(&data_.settings.noAlerts, argument);
  CompletePending();
  log_.WriteLogLine(argument != 0 ? "Remote: Admin Alerts Disabled"
                                  : "Remote: Admin Alerts Activated");
  NoteRequester();
}

void Monitor::ExecuteFailureLimit(uint32_t newLimit) {
  HandOff& h = data_.handOff;
  ServiceSettings& s = data_.settings;
  ServiceCounters& c = data_.counters;
  log_.WriteLogLinef("Remote: Errors  = %d Password Failures", static_cast<int>(newLimit));
  NoteRequester();
  const uint32_t oldLimit = s.failureLimit;
  {
    std::lock_guard<std::mutex> guard(data_.tableLock);
    s.failureLimit = newLimit;
  }
  if (newLimit >= oldLimit) {
    h.pendingCommand.store(0, std::memory_order_release);
    return;
  }
  const uint32_t now = clock_.Now();
  const int64_t resetThreshold = static_cast<int64_t>(now) - static_cast<int64_t>(s.resetTime);
  for (int slot = 0; slot < kWatchTableSize; ++slot) {
    WatchEntry& e = data_.table[slot];
    if (e.userName[0] == '\0' || e.disabledTime != 0) continue;
    if (static_cast<int64_t>(e.lastFailure) < resetThreshold) {
      std::lock_guard<std::mutex> guard(data_.tableLock);
      FreeSlot(slot);
      ++c.clearedByReset;
      continue;
    }
    // Above the new limit is as much over it as at it: both are disabled.
    if (e.failureCount < newLimit) continue;
    char user[kUserNameSize];
    char computer[kComputerNameSize];
    CopyName(user, sizeof user, e.userName);
    CopyName(computer, sizeof computer, e.computerName);
    (void)DisableAtLimit(slot, user, computer, e.failureCount, now);
  }
  h.pendingCommand.store(0, std::memory_order_release);
}

// The account's whole-account record, then its unfamiliar-scope record:
// a clear of an account ends every lock the service holds on it.
void Monitor::ExecuteClearUser(const char* userName) {
  ExecuteClearWatched(userName);
  ClearUnfamiliar(userName);
}

void Monitor::ExecuteClearWatched(const char* userName) {
  const int slot = FindIgnoringCase(userName);
  if (slot < 0) return;
  char name[EscapedSize(kClearUserNameSize)];
  EscapeForLog(userName, name, sizeof name);
  log_.WriteLogLinef("User %s Cleared By Remote Command", name);
  NoteRequester();
  WatchEntry& e = data_.table[slot];
  const uint32_t disabledTime = e.disabledTime;
  if (disabledTime != 0 && disabledTime != INACTIVE) {
    {
      std::lock_guard<std::mutex> guard(data_.tableLock);
      e.disabledTime = RELEASE_PENDING;
    }
    ForgiveSweep();
    return;
  }
  std::lock_guard<std::mutex> guard(data_.tableLock);
  FreeSlot(slot);
  ++data_.counters.clearedByReset;
}

void Monitor::ExecuteClearAll() {
  log_.WriteLogLine("Remote Cleared All Failures");
  NoteRequester();
  {
    std::lock_guard<std::mutex> guard(data_.tableLock);
    for (WatchEntry& e : data_.table) {
      if (e.userName[0] == '\0' || e.disabledTime == INACTIVE) continue;
      if (e.disabledTime == 0) {
        e.userName[0] = '\0';
      } else {
        e.disabledTime = RELEASE_PENDING;
      }
    }
  }
  ForgiveSweep();
  ClearAllUnfamiliar();
  const uint32_t now = clock_.Now();
  std::lock_guard<std::mutex> guard(data_.tableLock);
  ServiceCounters& c = data_.counters;
  c = ServiceCounters{};
  c.startTime = now;
}

}  // namespace gravelock::service
