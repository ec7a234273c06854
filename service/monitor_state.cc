// Monitor's state file methods (declared in monitor.h): what is saved,
// when, and how a resumed run goes on from it.
#include <cstring>

#include "platform/ascii.h"
#include "platform/log_escape.h"
#include "service/audit_walk.h"
#include "service/monitor.h"

namespace gravelock::service {

using platform::EscapedSize;
using platform::EscapeForLog;

void Monitor::BuildState(SavedState* out) {
  out->identity = lan_.StoreIdentity();
  out->counters = data_.counters;
  out->marker = data_.marker;
  out->fastSince = data_.fastSince;
  out->records.clear();
  for (int slot = 0; slot < kWatchTableSize; ++slot) {
    const WatchEntry& e = data_.table[slot];
    if (e.userName[0] == '\0') continue;
    SavedRecord r;
    r.slot = static_cast<uint16_t>(slot);
    r.entry = e;
    out->records.push_back(r);
  }
  out->intents = resumedIntents_;
  out->place = lan_.AuditPlace();
}

void Monitor::SaveState() {
  if (stateWriter_ == nullptr) return;
  // A state that cannot be written is said once, when the writes start
  // failing, and once when they work again; the service goes on.
  const uint32_t rc = stateWriter_->lastCode();
  if (rc != 0 && !stateWriteFailing_) {
    char path[EscapedSize(512)];
    EscapeForLog(stateWriter_->path(), path, sizeof path);
    log_.WriteLogLinef("Error %u Writing State File %s", rc, path);
  } else if (rc == 0 && stateWriteFailing_) {
    log_.WriteLogLine("State File Written Again");
  }
  stateWriteFailing_ = rc != 0;
  intents_.clear();
  BuildState(&savedState_);
  std::string bytes = EncodeState(savedState_);
  if (bytes == savedBytes_) return;
  savedBytes_ = bytes;
  stateWriter_->Submit(std::move(bytes));
}

void Monitor::NoteIntent(StateIntent::Kind kind, const char* user, const char* computer) {
  if (stateWriter_ == nullptr) return;
  StateIntent t;
  t.kind = kind;
  CopyName(t.user, sizeof t.user, user);
  CopyName(t.computer, sizeof t.computer, computer != nullptr ? computer : "");
  t.time = clock_.Now();
  intents_.push_back(t);
  SavedState s = savedState_;
  s.intents.insert(s.intents.end(), intents_.begin(), intents_.end());
  savedBytes_ = EncodeState(s);
  // A disable waits until its intent is on disk: without it, a service
  // killed before its next state would take the account it disabled for
  // somebody else's and never enable it. An enable does not wait: lost, it
  // only counts the enable as made by somebody else. Protection goes
  // first: a state that cannot be written does not stop the change (the
  // writer's code is logged at the next save).
  if (kind == StateIntent::kDisable) {
    [[maybe_unused]] uint32_t rc = stateWriter_->SubmitAndWait(savedBytes_);
  } else {
    stateWriter_->Submit(savedBytes_);
  }
}

uint32_t Monitor::Resume(const SavedState& state) {
  const uint32_t now = clock_.Now();
  {
    std::lock_guard<std::mutex> guard(data_.tableLock);
    data_.counters = state.counters;
    for (WatchEntry& e : data_.table) e = WatchEntry{};
    for (const SavedRecord& r : state.records) data_.table[r.slot] = r.entry;
  }
  data_.marker = state.marker;
  resumedIntents_ = state.intents;
  settleResumed_ = true;
  // The fast period goes on while its latest failure is recent.
  if (state.fastSince != 0 && state.fastSince <= now &&
      now - state.fastSince <= kFastCheckSeconds) {
    uint32_t rc;
    RestartTimer(data_.settings.fastPeriod, data_.settings.watchPeriod, &rc);
    if (rc == 0) {
      data_.fastSince = state.fastSince;
      data_.fastCheck.store(1);
    }
  }
  return static_cast<uint32_t>(state.records.size());
}

bool Monitor::HasResumedIntent(StateIntent::Kind kind, const char* user) const {
  for (const StateIntent& t : resumedIntents_) {
    if (t.kind == kind && platform::EqualsIgnoringAsciiCase(t.user, user)) return true;
  }
  return false;
}

bool Monitor::TakeResumedIntent(StateIntent::Kind kind, const char* user, uint32_t* time) {
  for (size_t i = 0; i < resumedIntents_.size(); ++i) {
    const StateIntent& t = resumedIntents_[i];
    if (t.kind != kind || !platform::EqualsIgnoringAsciiCase(t.user, user)) continue;
    if (time != nullptr) *time = t.time;
    resumedIntents_.erase(resumedIntents_.begin() + static_cast<long>(i));
    return true;
  }
  return false;
}

void Monitor::SettleResumedIntents() {
  if (!settleResumed_) return;
  settleResumed_ = false;
  std::vector<StateIntent> left;
  left.swap(resumedIntents_);
  ServiceCounters& c = data_.counters;
  for (const StateIntent& t : left) {
    if (t.kind != StateIntent::kDisable) continue;
    // Disabled by the killed run, and nobody has enabled it since: it is
    // this service's to enable.
    if (!VerifyDisabled(t.user).yes()) continue;
    int slot = FindIgnoringCase(t.user);
    if (slot >= 0) {
      const uint32_t d = data_.table[slot].disabledTime;
      if (d != 0 && d != INACTIVE) continue;  // already awaiting its enable
    } else {
      slot = FirstFree();
      if (slot < 0) {
        log_.WriteLogLine("ERROR: Buffer Overflow");
        continue;
      }
    }
    char name[EscapedSize(kUserNameSize)];
    EscapeForLog(t.user, name, sizeof name);
    log_.WriteLogLinef("User Account %s Disabled Before Restart", name);
    std::lock_guard<std::mutex> guard(data_.tableLock);
    WatchEntry& e = data_.table[slot];
    if (e.userName[0] == '\0') {
      e = WatchEntry{};
      CopyName(e.userName, sizeof e.userName, t.user);
      CopyName(e.computerName, sizeof e.computerName, t.computer);
      e.failureCount = data_.settings.failureLimit;
      e.lastFailure = t.time;
      ++c.accountsTracked;
    }
    e.disabledTime = t.time;
    ++c.totalDisabled;
    ++c.currentlyDisabled;
  }
}

}  // namespace gravelock::service
