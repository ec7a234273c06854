// Monitor's audit trail methods (declared in monitor.h): the start-up
// marker, the pass over new entries, the failure rule, the clear on a
// valid logon and the reset sweep.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "lanserver/lanserver.h"
#include "platform/coding.h"
#include "platform/log_escape.h"
#include "service/audit_walk.h"
#include "service/monitor.h"

namespace gravelock::service {

using platform::EscapedSize;
using platform::EscapeForLog;
namespace {

// "now minus span" without wrapping below 0.
int64_t Before(uint32_t now, uint64_t span) {
  return static_cast<int64_t>(now) - static_cast<int64_t>(span);
}

}  // namespace

uint32_t Monitor::InitAuditMarker() {
  if (reader_.TakeMarker(&data_.marker, kInitAuditBufferSize) != 0) {
    data_.marker.markerTime = 0;
    return 1;
  }
  return 0;
}

uint32_t Monitor::ProcessAuditTrail() {
  AuditPassReport report;
  const auto start = std::chrono::steady_clock::now();
  ++passNumber_;
  uint32_t rc;
  {
    // The pass's lines go to the file together; whatever acts on them
    // (a disable, a lock, an alert, an event) writes them out first.
    const ActivityLog::Batch batch(log_);
    AuditFeed& feed = feed_ != nullptr ? *feed_ : reader_;
    rc = feed.Pass(&data_.marker, *this, &report);
  }
  ++passNumber_;
  metrics_.passSeconds.Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  passSinceMetrics_ = true;
  if (rc != 0 && rc != lanserver::NERR_NetworkBusy) ++metrics_.passFailures;
  // A store that stays busy past its bounded wait is not an unreadable
  // trail: nothing is new this pass.
  if (rc == lanserver::NERR_NetworkBusy) return 0;
  if (rc != 0) {
    // Protection goes on: the sweeps still run, and the next pass reads
    // again from the marker. One line for a whole run of failed reads.
    if (!auditReadFailing_) log_.WriteLogLine("Error Reading Audit Log");
    auditReadFailing_ = true;
    return 0;
  }
  if (auditReadFailing_) {
    auditReadFailing_ = false;
    log_.WriteLogLine("Audit Log Read Again");
  }
  if (report.markerLost) {
    log_.WriteLogLinef("Audit Log Changed, %u Entries Read As New", report.newEntries);
  }
  if (report.clockBack != 0) {
    log_.WriteLogLinef("Audit Log Clock Set Back %u Seconds, Older Entries Read As New",
                       report.clockBack);
  }
  return 0;
}

void Monitor::HandleAuditEntry(const DecodedEntry& e) {
  if (!e.sound) return;
  if (e.type == lanserver::AE_BADPW) {
    if (!e.hasUser) return;
    entryTime_ = e.time;
    RecordPasswordFailure(e.user, e.computer, e.address);
    entryTime_ = 0;
    return;
  }
  if (e.type != lanserver::AE_LOGON) return;
  {
    std::lock_guard<std::mutex> guard(data_.tableLock);
    ++data_.counters.validLogons;
  }
  if (!e.hasUser) return;
  char user[EscapedSize(sizeof e.user)];
  char computer[EscapedSize(sizeof e.computer)];
  EscapeForLog(e.user, user, sizeof user);
  EscapeForLog(e.computer, computer, sizeof computer);
  const ServiceSettings& s = data_.settings;
  if (s.noClearOnLogon != 0) {
    if (s.logValidLogons == 1) log_.WriteLogLinef("User %s Logged On From %s", user, computer);
    return;
  }
  if (ClearOnLogon(e.user) == 1) {
    {
      std::lock_guard<std::mutex> guard(data_.tableLock);
      ++data_.counters.clearedByLogon;
    }
    log_.WriteLogLinef("User %s Errors Cleared By Logon From %s", user, computer);
  } else if (s.logValidLogons == 1) {
    log_.WriteLogLinef("User %s Logged On From %s", user, computer);
  }
}

void Monitor::RecordPasswordFailure(const char* user, const char* computer, const char* address) {
  // Every line of this failure carries its whole source address.
  const LogField field{"GRAVELOCK_SOURCE_ADDRESS=", address != nullptr ? address : ""};
  const ActivityLog::ScopedFields scope(log_, &field, field.value.empty() ? 0 : 1);
  const uint32_t now = clock_.Now();
  CountPasswordFailure(now);
  char userText[EscapedSize(kUserNameSize)];
  char computerText[EscapedSize(kComputerNameSize)];
  EscapeForLog(user, userText, sizeof userText);
  EscapeForLog(computer, computerText, sizeof computerText);
  log_.WriteLogLinef("Password Error By %s on %s", userText, computerText);
  if (FromUnfamiliarSource(user, computer, address, now)) {
    RecordUnfamiliarFailure(user, computer, address, now);
    return;
  }
  // One record per account, as the domain has: names compared ignoring
  // case. The record keeps the first spelling; log lines show the entry's.
  const int slot = FindIgnoringCase(user);
  if (slot >= 0) {
    RecordWatchedFailure(slot, user, computer, now);
  } else {
    RecordNewFailure(user, computer, address != nullptr ? address : "", now);
  }
}

void Monitor::CountPasswordFailure(uint32_t now) {
  const ServiceSettings& s = data_.settings;
  {
    std::lock_guard<std::mutex> guard(data_.tableLock);
    ++data_.counters.passwordFailures;
  }
  if (data_.fastSince == 0) {
    uint32_t rc;
    RestartTimer(s.fastPeriod, s.watchPeriod, &rc);
    if (rc == 0) data_.fastCheck.store(1);
  }
  data_.fastSince = now;
}

bool Monitor::FromUnfamiliarSource(const char* user, const char* computer, const char* address,
                                   uint32_t now) {
  if (familiar_ == nullptr || unfamiliarLocks_.load() == nullptr) return false;
  // The whole address when the entry carries one; else the computer name
  // holds the whole source (an address short enough for it).
  const char* source = address != nullptr && address[0] != '\0' ? address : computer;
  if (source == nullptr || source[0] == '\0') return false;
  return !familiar_->IsFamiliar(user, source, now);
}

void Monitor::RecordUnfamiliarFailure(const char* user, const char* computer, const char* address,
                                      uint32_t now) {
  const ServiceSettings& s = data_.settings;
  // The PAM listener acts on a lock as soon as it is made.
  log_.Flush();
  const UnfamiliarLocks::Failure f =
      unfamiliarLocks_.load()->Fail(user, now, s.failureLimit, s.resetTime);
  const int count = static_cast<int>(f.count);
  if (f.alreadyLocked) {
    log_.WriteLogLinef("Unfamiliar Source Error Count %d, Already Locked", count);
  } else if (f.lockedNow) {
    char userText[EscapedSize(kUserNameSize)];
    EscapeForLog(user, userText, sizeof userText);
    log_.WriteLogLinef("User Account %s Locked For Unfamiliar Sources, %d Errors", userText, count);
    log_.Flush();  // the lock stands: its line is not left to the end of the pass
    AccountEvent event;
    event.kind = AccountEvent::Kind::kUnfamiliarLock;
    event.user = user;
    event.computer = computer != nullptr ? computer : "";
    event.address = address != nullptr ? address : "";
    event.failures = f.count;
    event.time = now;
    event.until = static_cast<uint32_t>(
        std::min<uint64_t>(static_cast<uint64_t>(now) + uint64_t{s.forgiveTime} * 60, UINT32_MAX));
    TellEvent(event);
  } else {
    log_.WriteLogLinef("Unfamiliar Source Error Count %d", count);
  }
}

void Monitor::RecordWatchedFailure(int slot, const char* user, const char* computer, uint32_t now) {
  ServiceCounters& c = data_.counters;
  const ServiceSettings& s = data_.settings;
  WatchEntry& e = data_.table[slot];
  uint32_t count;
  uint32_t disabledTime;
  {
    std::lock_guard<std::mutex> guard(data_.tableLock);
    ++e.failureCount;
    if (static_cast<int64_t>(e.lastFailure) < Before(now, s.resetTime)) {
      e.failureCount = 1;
      ++c.accountsTracked;
      ++c.clearedByReset;
    }
    e.lastFailure = now;
    count = e.failureCount;
    disabledTime = e.disabledTime;
  }
  if (disabledTime == INACTIVE) {
    log_.WriteLogLinef("Password Error Count %d, Already Disabled", static_cast<int>(count));
    return;
  }
  if (count < s.failureLimit) {
    log_.WriteLogLinef("Password Error Count %d", static_cast<int>(count));
    return;
  }
  if (disabledTime == 0) {
    // At or above the limit and not disabled by this service: the disable
    // at the limit failed (or the limit was lowered); try it again. Such
    // an account was never disabled here, so finding it enabled says
    // nothing about anybody resetting it.
    if (!DisableAtLimit(slot, user, computer, count, now)) {
      log_.WriteLogLinef("Password Error Count %d", static_cast<int>(count));
    }
    return;
  }
  if (static_cast<int64_t>(now) > static_cast<int64_t>(disabledTime) + kExternalResetGraceSeconds &&
      VerifyDisabled(user).no()) {
    char userText[EscapedSize(kUserNameSize)];
    EscapeForLog(user, userText, sizeof userText);
    log_.WriteLogLinef("User Account %s Was Reset Externally", userText);
    std::lock_guard<std::mutex> guard(data_.tableLock);
    e.failureCount = 1;
    e.lastFailure = now;
    // Only an account this service disabled is counted as currently
    // disabled; one it failed to disable never was.
    if (disabledTime != 0 && c.currentlyDisabled != 0) --c.currentlyDisabled;
    ++c.clearedExternally;
    e.disabledTime = 0;
    ++c.accountsTracked;
  } else {
    log_.WriteLogLinef("Password Error Count %d", static_cast<int>(count));
  }
}

void Monitor::RecordNewFailure(const char* user, const char* computer, const char* address,
                               uint32_t now) {
  int slot = FirstFree();
  AccountAnswer disabled;
  bool verified = false;
  if (slot < 0) {
    // A table full of records that protect nobody (no such account, or
    // disabled by somebody else) must not keep a real account's failures
    // out: the least recently failed of them makes room for it.
    disabled = VerifyDisabled(user);
    verified = true;
    if (disabled.no()) slot = TakeInactiveSlot(user);
    if (slot < 0) {
      log_.WriteLogLine("ERROR: Buffer Overflow");
      return;
    }
  }
  log_.WriteLogLine("Password Error Count 1");
  WatchEntry& e = data_.table[slot];
  {
    std::lock_guard<std::mutex> guard(data_.tableLock);
    std::memset(&e, 0, sizeof e);
    disableRefusedAt_[slot].reset();
    disableRefusedInPass_[slot] = 0;
    CopyName(e.computerName, sizeof e.computerName, computer);
    e.disabledTime = 0;
    e.failureCount = 1;
    e.lastFailure = now;
    CopyName(e.userName, sizeof e.userName, user);
    CopyName(data_.sourceAddress[slot], kSourceAddressSize, address);
    ++data_.counters.accountsTracked;
  }
  if (!verified) disabled = VerifyDisabled(user);
  // Disabled by the run this one resumed is not disabled by somebody else.
  if (!disabled.no() &&
      !(disabled.yes() && keeper_.HasResumedIntent(StateIntent::kDisable, user))) {
    std::lock_guard<std::mutex> guard(data_.tableLock);
    e.disabledTime = INACTIVE;
    return;
  }
  // A limit of 1: the first failure is the one at the limit.
  if (data_.settings.failureLimit <= 1) (void)DisableAtLimit(slot, user, computer, 1, now);
}

int Monitor::TakeInactiveSlot(const char* user) {
  int oldest = -1;
  for (int slot = 0; slot < kWatchTableSize; ++slot) {
    const WatchEntry& e = data_.table[slot];
    if (e.userName[0] == '\0' || e.disabledTime != INACTIVE) continue;
    if (oldest < 0 || e.lastFailure < data_.table[oldest].lastFailure) oldest = slot;
  }
  if (oldest < 0) return -1;
  char dropped[EscapedSize(kUserNameSize)];
  char taker[EscapedSize(kUserNameSize)];
  EscapeForLog(data_.table[oldest].userName, dropped, sizeof dropped);
  EscapeForLog(user, taker, sizeof taker);
  log_.WriteLogLinef("Table Full: Record Of Inactive %s Given To %s", dropped, taker);
  std::lock_guard<std::mutex> guard(data_.tableLock);
  FreeSlot(oldest);
  return oldest;
}

bool Monitor::DisableAtLimit(int slot, const char* user, const char* computer, uint32_t count,
                             uint32_t now) {
  // Refused for good earlier in this pass (a never_lock account under a
  // flood of its failures): the answer stands, so it is logged again
  // without asking the LAN Server (and writing an intent) at every failure.
  DisableResult result = DisableResult::kRefused;
  if (disableRefusedInPass_[slot] == passNumber_) {
    char userText[EscapedSize(kUserNameSize)];
    EscapeForLog(user, userText, sizeof userText);
    log_.WriteLogLinef("Unable to disable User %s", userText);
  } else {
    result = DisableAccount(user, computer);
  }
  // Resumed after a kill that came between the killed run's disable and
  // its next saved state: the disable found done is that run's own.
  uint32_t disabledAt = now;
  if (result == DisableResult::kAlreadyDisabled &&
      keeper_.TakeResumedIntent(StateIntent::kDisable, user, &disabledAt)) {
    result = DisableResult::kDisabled;
  }
  disableRefusedAt_[slot].reset();
  if (result == DisableResult::kRefused) {
    disableRefusedAt_[slot] = data_.table[slot].lastFailure;
    disableRefusedInPass_[slot] = passNumber_;
  }
  if (result != DisableResult::kDisabled) return false;
  char userText[EscapedSize(kUserNameSize)];
  EscapeForLog(user, userText, sizeof userText);
  log_.WriteLogLinef("User Account %s Disabled, %d Errors", userText, static_cast<int>(count));
  RaiseDisableAlert(user, computer);
  AccountEvent event;
  event.kind = AccountEvent::Kind::kDisable;
  event.user = user;
  event.computer = computer != nullptr ? computer : "";
  event.address = data_.sourceAddress[slot];
  event.failures = count;
  event.time = clock_.Now();
  TellEvent(event);
  if (entryTime_ != 0) {
    const uint32_t done = clock_.Now();
    metrics_.lockLatencySeconds.Observe(done > entryTime_ ? done - entryTime_ : 0);
  }
  std::lock_guard<std::mutex> guard(data_.tableLock);
  ++data_.counters.currentlyDisabled;
  ++data_.counters.totalDisabled;
  data_.table[slot].disabledTime = disabledAt;
  return true;
}

void Monitor::RetryFailedDisables() {
  const uint32_t now = clock_.Now();
  const int64_t threshold = Before(now, data_.settings.resetTime);
  for (int slot = 0; slot < kWatchTableSize; ++slot) {
    const WatchEntry& e = data_.table[slot];
    if (e.userName[0] == '\0' || e.disabledTime != 0 ||
        e.failureCount < data_.settings.failureLimit ||
        static_cast<int64_t>(e.lastFailure) < threshold) {
      continue;
    }
    // Refused for good since its last failure (an account that is never
    // locked): trying it at every sweep would only log the refusal again.
    if (disableRefusedAt_[slot] == e.lastFailure) continue;
    char user[kUserNameSize];
    char computer[kComputerNameSize];
    CopyName(user, sizeof user, e.userName);
    CopyName(computer, sizeof computer, e.computerName);
    (void)DisableAtLimit(slot, user, computer, e.failureCount, now);
  }
}

int Monitor::ClearOnLogon(const char* user) {
  const int slot = FindIgnoringCase(user);
  if (slot < 0) return 0;
  std::lock_guard<std::mutex> guard(data_.tableLock);
  FreeSlot(slot);
  return 1;
}

void Monitor::ResetSweep() {
  const uint32_t now = clock_.Now();
  std::lock_guard<std::mutex> guard(data_.tableLock);
  const int64_t threshold = Before(now, data_.settings.resetTime);
  for (WatchEntry& e : data_.table) {
    if (e.userName[0] == '\0') continue;
    // A failure "in the future" means the clock was stepped back: count the
    // reset time from now, so the record still expires.
    if (e.lastFailure > now) e.lastFailure = now;
    if (static_cast<int64_t>(e.lastFailure) >= threshold) continue;
    if (e.disabledTime == INACTIVE ||
        (e.disabledTime == 0 && e.failureCount < data_.settings.failureLimit)) {
      e.userName[0] = '\0';
      ++data_.counters.clearedByReset;
    }
  }
}

}  // namespace gravelock::service
