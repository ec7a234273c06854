// The monitor core: construction, the watch table, start-up lines, the main
// loop's handlers, shut-down and what the pipe thread reads and hands over.
#include "service/monitor.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/ascii.h"
#include "platform/errors.h"
#include "platform/log_escape.h"
#include "platform/time_text.h"
#include "service/audit_waker.h"
#include "service/audit_walk.h"

namespace gravelock::service {

using platform::EscapedSize;
using platform::EscapeForLog;
namespace {

// Compares a table field (NUL-terminated within its size) with a name.
bool FieldEquals(const char* field, size_t size, const char* name) {
  const size_t n = std::strlen(name);
  // The length test keeps memcmp inside the field, and n + 1 takes in the NUL, so "BOB" does not
  // match a stored "BOBBY".
  return n < size && std::memcmp(field, name, n + 1) == 0;
}

// A record the service disabled (or was asked to release) whose account
// is not enabled yet. After a clear-all whose enabling failed such records
// remain while currentlyDisabled reads 0; the sweep must still retry them.
bool AnyAwaitingEnable(const WatchEntry (&table)[kWatchTableSize]) {
  for (const WatchEntry& e : table) {
    // A disabledTime of 0 or INACTIVE does not count as awaiting; another value in a used slot
    // does.
    if (e.userName[0] != '\0' && e.disabledTime != 0 && e.disabledTime != INACTIVE) return true;
  }
  return false;
}

}  // namespace

// storeWatch_ is null when the LanServer passed in does not also implement StoreWatch;
// CheckStore() then does nothing.
Monitor::Monitor(platform::Clock& clock, lanserver::LanServer& lan, CheckTimer& timer,
                 ActivityLog& log, platform::EventSem& hevCheck, platform::EventSem& hevCommand)
    : clock_(clock),
      lan_(lan),
      timer_(timer),
      log_(log),
      hevCheck_(hevCheck),
      hevCommand_(hevCommand),
      storeWatch_(dynamic_cast<lanserver::StoreWatch*>(&lan)) {}

void Monitor::SetSettings(const ServiceSettings& settings) {
  // The pipe thread copies the settings under this same lock, so it cannot see them half replaced.
  std::lock_guard<std::mutex> guard(data_.tableLock);
  data_.settings = settings;
}

void Monitor::StartClock() {
  const uint32_t now = clock_.Now();
  {
    std::lock_guard<std::mutex> guard(data_.tableLock);
    data_.counters.startTime = now;
  }
  // The waiting line is timed from the last log line, so without a starting value the first check
  // would write it at once.
  log_.set_lastLogLineTime(now);
}

uint32_t Monitor::OpenLogFile() {
  // The settings have to be in place before this call, because the log takes its mode and path
  // from them here.
  log_.Configure(data_.settings.datedLogs != 0, data_.settings.logLocation);
  // On success the log has taken logDay from the day it opened the file for.
  return log_.OpenLogFile();
}

// Returns false only when noRemoteCommunication is 1. Times are printed in whole units: a
// resetTime of 5430 seconds is logged as 90 minutes.
bool Monitor::WriteStartLines() {
  const ServiceSettings& s = data_.settings;
  log_.WriteLogLinef("Start: Errors  = %d Password Failures", static_cast<int>(s.failureLimit));
  log_.WriteLogLinef("Start: Watch   = %d Seconds", static_cast<int>(s.watchPeriod / 1000));
  log_.WriteLogLinef("Start: Forgive = %d Minutes", static_cast<int>(s.forgiveTime));
  log_.WriteLogLinef("Start: Reset   = %d Minutes", static_cast<int>(s.resetTime / 60));
  char location[EscapedSize(kLogLocationSize)];
  EscapeForLog(s.logLocation, location, sizeof location);
  if (s.datedLogs == 1) {
    log_.WriteLogLine("Start: Using Dated Log Files");
    log_.WriteLogLinef("Start: LogFile Location = %s", location);
  } else {
    log_.WriteLogLinef("Start: LogFile = %s", location);
  }
  if (s.noClearOnLogon == 1)
    log_.WriteLogLine("Start: Not Clearing Failures On Successfull Access");
  if (s.logValidLogons == 1) log_.WriteLogLine("Start: Logging All Logons");
  if (s.noAlerts == 1) log_.WriteLogLine("Start: Admin Alerts Will Not Be Sent");
  if (s.noRemoteTermination == 1) log_.WriteLogLine("Start: Remote Termination Disabled");
  if (s.noRemoteCommands == 1) log_.WriteLogLine("Start: Remote Commands Disabled");
  if (s.noRemoteCommunication == 1) {
    log_.WriteLogLine("Start: Remote Communication Disabled");
    return false;
  }
  return true;
}

// ---- watch table ----

int Monitor::FindExact(const char* user) const {
  for (int i = 0; i < kWatchTableSize; ++i) {
    const WatchEntry& e = data_.table[i];
    // Free slots are skipped first; otherwise an empty name would match one of them.
    if (e.userName[0] != '\0' && FieldEquals(e.userName, sizeof e.userName, user)) return i;
  }
  return -1;
}

int Monitor::FindIgnoringCase(const char* user) const {
  // Every failure and logon walks the table: the name is measured once, and
  // a record whose first letter differs is passed over without measuring it.
  const std::string_view name(user);
  if (name.empty()) return -1;  // a free slot is the only empty name
  const char first = platform::AsciiUpper(name[0]);
  for (int i = 0; i < kWatchTableSize; ++i) {
    const WatchEntry& e = data_.table[i];
    if (e.userName[0] == '\0' || platform::AsciiUpper(e.userName[0]) != first) continue;
    const std::string_view field(e.userName, strnlen(e.userName, sizeof e.userName));
    if (platform::EqualsIgnoringAsciiCase(field, name)) return i;
  }
  return -1;
}

int Monitor::FirstFree() const {
  for (int i = 0; i < kWatchTableSize; ++i) {
    if (data_.table[i].userName[0] == '\0') return i;
  }
  return -1;
}

void Monitor::FreeSlot(int slot) {
  data_.table[slot].userName[0] = '\0';
  data_.sourceAddress[slot][0] = '\0';
}

// Stops the timer and starts it with periodMs. When that start fails the
// previous period is started again, so the service never runs without its
// check timer while the timer can run at all.
void Monitor::RestartTimer(uint32_t periodMs, uint32_t previousMs, uint32_t* result) {
  timer_.Stop();
  *result = timer_.Start(periodMs);
  // *result keeps the error of the first start even if the old period runs again, so the caller
  // learns that the change failed. A previousMs of 0 means there is nothing to go back to.
  if (*result != 0 && previousMs != 0) {
    [[maybe_unused]] uint32_t rc = timer_.Start(previousMs);
  }
}

// ---- main loop ----

LoopOutcome Monitor::HandleWakeup(uint32_t waitResult, uint32_t userValue) {
  if (notifier_ != nullptr) notifier_->Alive();
  HandOff& h = data_.handOff;
  if (waitResult == platform::ERROR_INTERRUPT) {
    if (h.terminateRequested.load() != 0) {
      log_.WriteLogLine("Semaphore Error, Exiting");
      return LoopOutcome::kShutDown;
    }
    if (h.signalShutDown.load() != 0) return LoopOutcome::kShutDown;
    // A signal that is not for us: wait again.
    return LoopOutcome::kContinue;
  }
  if (waitResult != 0) {
    userValue = lastWakeup_;
  }
  lastWakeup_ = userValue;
  if (wakeupWatch_ != nullptr) wakeupWatch_->WakeupStarting();
  LoopOutcome outcome;
  if (userValue == kAuditUserValue) {
    outcome = HandleAuditReady();
  } else {
    outcome = userValue == kCommandUserValue ? HandleCommand() : HandleCheck();
  }
  SaveState();
  if (eventsDropped_ != 0) {
    log_.WriteLogLinef("Notify: %u Events Dropped, Queue Full", eventsDropped_);
    eventsDropped_ = 0;
  }
  if (passSinceMetrics_) WriteMetrics();
  if (wakeupWatch_ != nullptr) wakeupWatch_->WakeupDone(data_, userValue != kCommandUserValue);
  return outcome;
}

void Monitor::TellEvent(const AccountEvent& event) {
  if (events_ == nullptr) return;
  log_.Flush();  // an event is told after its line is in the file
  if (!events_->AccountChanged(event)) ++eventsDropped_;
}

MetricsFigures Monitor::CurrentFigures() {
  MetricsFigures f;
  CopyCounters(&f.counters);
  f.watched = RecordsInUse();
  f.fastCheck = FastCheck();
  f.metrics = &metrics_;
  uint64_t invalid = 0;
  if (lan_.InvalidNameFailures(&invalid)) f.invalidNameFailures = invalid;
  NotifyFigures notify;
  if (events_ != nullptr && events_->Figures(&notify)) f.notify = notify;
  ModuleFigures module;
  if (wakeupWatch_ != nullptr && wakeupWatch_->Figures(&module)) f.module = module;
  return f;
}

std::string Monitor::MetricsText() { return FormatMetrics(CurrentFigures()); }

void Monitor::WriteMetrics() {
  passSinceMetrics_ = false;
  if (metricsBoard_ != nullptr) metricsBoard_->Publish(MetricsFamilies(CurrentFigures()));
  if (metricsWriter_ == nullptr) return;
  const uint32_t rc = metricsWriter_->lastCode();
  if (rc != 0 && !metricsWriteFailing_) {
    char path[EscapedSize(512)];
    EscapeForLog(metricsWriter_->path(), path, sizeof path);
    log_.WriteLogLinef("Error %u Writing Metrics File %s", rc, path);
  } else if (rc == 0 && metricsWriteFailing_) {
    log_.WriteLogLine("Metrics File Written Again");
  }
  metricsWriteFailing_ = rc != 0;
  std::string text = MetricsText();
  if (text == metricsText_) return;
  metricsText_ = text;
  metricsWriter_->Submit(std::move(text));
}

LoopOutcome Monitor::HandleAuditReady() {
  if (auditWake_ != nullptr) auditWake_->PassStarting();
  CheckStore();
  const uint32_t rc = ProcessAuditTrail();
  if (auditWake_ != nullptr) auditWake_->PassDone();
  // Only a result of 1 from the audit pass ends the service; other codes let the loop go on.
  return rc == 1 ? LoopOutcome::kShutDown : LoopOutcome::kContinue;
}

void Monitor::RunLoop(platform::MuxWaitSem& mux) {
  for (;;) {
    uint32_t userValue = 0;
    const uint32_t rc = mux.Wait(platform::kWaitForever, &userValue);
    if (HandleWakeup(rc, userValue) == LoopOutcome::kShutDown) return;
  }
}

LoopOutcome Monitor::HandleCommand() {
  HandOff& h = data_.handOff;
  if (h.signalShutDown.load() != 0) return LoopOutcome::kShutDown;
  if (h.signalReopenLog.exchange(0) != 0) log_.Reopen();
  if (h.terminateRequested.load() != 0) {
    const ActorFields fields(h.terminateActor);
    const ActivityLog::ScopedFields scope(log_, fields.data(), fields.size());
    log_.WriteLogLine("Termination Command Received");
    if (const std::string line = ActorLine(h.terminateActor); !line.empty()) {
      log_.WriteLogLine(line);
    }
    return LoopOutcome::kShutDown;
  }
  RunPendingCommand();
  // After the executor's reset: a line posted later posts again.
  WritePostedLines();
  return LoopOutcome::kContinue;
}

void Monitor::PostLogLine(std::string line) {
  {
    std::lock_guard<std::mutex> guard(postedLock_);
    // A full queue drops the new line and counts it, so a flood of connections cannot grow memory
    // without limit. The main loop writes the lines once the post below wakes it.
    if (posted_.size() >= kMaxPostedLines) {
      ++postedDropped_;
    } else {
      posted_.push_back(std::move(line));
    }
  }
  hevCommand_.Post();
}

void Monitor::WritePostedLines() {
  std::deque<std::string> lines;
  uint32_t dropped = 0;
  {
    std::lock_guard<std::mutex> guard(postedLock_);
    // Lines and count are taken together under the lock and written after it is released, so
    // posting threads do not wait for the log file. Lines are dropped only behind a full queue, so
    // reporting the count last keeps the order.
    lines.swap(posted_);
    dropped = postedDropped_;
    postedDropped_ = 0;
  }
  for (const std::string& line : lines) log_.WriteLogLine(line);
  if (dropped != 0) log_.WriteLogLinef("Remote: %u Connection Lines Not Written", dropped);
}

void Monitor::CheckStore() {
  if (storeWatch_ == nullptr) return;
  uint32_t code = 0;
  const lanserver::StoreCheck now = storeWatch_->CheckStore(&code);
  // Each state is logged when it begins, not at every pass.
  if (now != storeState_) {
    switch (now) {
      case lanserver::StoreCheck::kReopened:
        log_.WriteLogLine("Domain Store Replaced, New Store Opened");
        break;
      case lanserver::StoreCheck::kGone:
        log_.WriteLogLine("Domain Store Missing, Old Store Still Read");
        break;
      case lanserver::StoreCheck::kReopenFailed:
        log_.WriteLogLinef("Domain Store Replaced, New Store Not Opened (Code %u)", code);
        break;
      case lanserver::StoreCheck::kSame:
        break;
    }
  }
  // A reopened store is remembered as kSame, so a second replacement is logged again, while a
  // store that stays missing is logged once.
  storeState_ = now == lanserver::StoreCheck::kReopened ? lanserver::StoreCheck::kSame : now;
}

LoopOutcome Monitor::HandleCheck() {
  CheckStore();
  if (ProcessAuditTrail() == 1) return LoopOutcome::kShutDown;
  const uint32_t now = clock_.Now();
  if (data_.settings.datedLogs == 1) log_.RollOver();
  // A clock stepped back must not hold the sweeps, the daily line or the
  // fast period until it has caught up again: times after now count as now.
  if (log_.lastLogLineTime() > now) log_.set_lastLogLineTime(now);
  if (data_.fastSince > now) data_.fastSince = now;
  // Widened to 64 bits so that adding the interval cannot wrap round. A clock now behind the last
  // sweep starts one at once instead of waiting to catch up.
  if (static_cast<int64_t>(now) >
          static_cast<int64_t>(data_.lastSweepTime) + kSweepIntervalSeconds ||
      now < data_.lastSweepTime) {
    if (data_.counters.currentlyDisabled != 0 || AnyAwaitingEnable(data_.table)) ForgiveSweep();
    RetryFailedDisables();
    ResetSweep();
    data_.lastSweepTime = now;
  }
  // Signed arithmetic: for a small now the difference goes below zero, where an unsigned one would
  // become huge and trigger the line.
  if (static_cast<int64_t>(log_.lastLogLineTime()) <
      static_cast<int64_t>(now) - kWaitingLineSeconds) {
    log_.WriteLogLine("Gravelock Waiting");
  }
  // A fastSince of 0 means that no fast period is running.
  if (data_.fastSince != 0 &&
      static_cast<int64_t>(data_.fastSince) < static_cast<int64_t>(now) - kFastCheckSeconds) {
    uint32_t rc;
    RestartTimer(data_.settings.watchPeriod, data_.settings.fastPeriod, &rc);
    if (rc == 0) data_.fastSince = 0;
    data_.fastCheck.store(0);
    log_.WriteLogLine("Normal Check Period Resumed");
  }
  SettleResumedIntents();
  // The semaphore stays posted until this reset; without it the next wait would return
  // immediately.
  hevCheck_.Reset();
  return LoopOutcome::kContinue;
}

void Monitor::ShutDown(void (*release)(void*), void* context) {
  if (notifier_ != nullptr) notifier_->Stopping();
  SaveState();
  keeper_.Flush();
  // What other threads posted since the last wake-up (the PAM module
  // socket's refusals, a connection's line) is not lost with the end.
  WritePostedLines();
  log_.WriteLogLine("Gravelock Terminated");
  timer_.Stop();
  if (release != nullptr) release(context);
  log_.Close();
}

// ---- pipe thread ----

void Monitor::CopySettings(ServiceSettings* out) {
  std::lock_guard<std::mutex> guard(data_.tableLock);
  *out = data_.settings;
}

void Monitor::CopyCounters(ServiceCounters* out) {
  std::lock_guard<std::mutex> guard(data_.tableLock);
  *out = data_.counters;
}

bool Monitor::CopyEntry(int slot, WatchEntry* out, std::string* address) {
  if (slot < 0 || slot >= kWatchTableSize) return false;
  std::lock_guard<std::mutex> guard(data_.tableLock);
  *out = data_.table[slot];
  if (address != nullptr) *address = data_.sourceAddress[slot];
  return true;
}

uint32_t Monitor::RecordsInUse() {
  std::lock_guard<std::mutex> guard(data_.tableLock);
  uint32_t n = 0;
  for (const WatchEntry& e : data_.table) n += e.userName[0] != '\0' ? 1 : 0;
  return n;
}

std::vector<SourceBlocks::Block> Monitor::BlockedSources() {
  SourceBlockControl* blocks = sourceBlocks_.load();
  return blocks == nullptr ? std::vector<SourceBlocks::Block>{} : blocks->BlockedSources();
}

std::vector<UnfamiliarLocks::Record> Monitor::UnfamiliarRecords() {
  UnfamiliarLocks* locks = unfamiliarLocks_.load();
  return locks == nullptr ? std::vector<UnfamiliarLocks::Record>{} : locks->Snapshot();
}

uint32_t Monitor::UnfamiliarLocked() {
  UnfamiliarLocks* locks = unfamiliarLocks_.load();
  return locks == nullptr ? 0 : static_cast<uint32_t>(locks->LockedCount());
}

uint32_t Monitor::HandOffCommand(int32_t code, uint32_t argument, const char* name,
                                 const Actor& actor) {
  HandOff& h = data_.handOff;
  // Positive = a request the main thread has not finished; its fields stay.
  if (h.pendingCommand.load(std::memory_order_acquire) > 0) return kHandOffBusy;
  h.pendingArgument.store(argument, std::memory_order_relaxed);
  h.actor = actor;
  if (name != nullptr) {
    CopyName(h.clearUserName, sizeof h.clearUserName, name);
  } else {
    h.clearUserName[0] = '\0';
  }
  h.pendingCommand.store(code, std::memory_order_release);
  hevCommand_.Post();
  return 0;
}

int32_t Monitor::PendingCommand() const {
  return data_.handOff.pendingCommand.load(std::memory_order_acquire);
}

void Monitor::RequestTerminate(Actor actor) {
  data_.handOff.terminateActor = std::move(actor);
  data_.handOff.terminateRequested.store(1);
  hevCommand_.Post();
}

}  // namespace gravelock::service
