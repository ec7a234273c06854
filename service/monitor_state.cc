// Monitor's side of the state file (declared in monitor.h): what the state
// holds, and how a resumed run goes on from it; StateKeeper
// (state_keeper.h) writes it.
#include <cstring>
#include <utility>

#include "platform/ascii.h"
#include "platform/log_escape.h"
#include "service/audit_walk.h"
#include "service/monitor.h"

namespace gravelock::service {

using platform::EscapedSize;
using platform::EscapeForLog;

// Carries the monitor's live state from one run of the service to the next. BuildState copies
// counters, watch table and unsettled intents into a SavedState, and SaveState hands that to
// keeper_. Resume puts them back into data_ and keeper_; SettleResumedIntents then works on what
// keeper_ still holds unsettled, so it belongs after Resume.
void Monitor::BuildState(SavedState* out) {
  out->identity = lan_.StoreIdentity();
  out->counters = data_.counters;
  out->marker = data_.marker;
  out->fastSince = data_.fastSince;
  out->records.clear();
  for (int slot = 0; slot < kWatchTableSize; ++slot) {
    const WatchEntry& e = data_.table[slot];
    // An empty name marks a free slot. Such slots are left out, so each record has to carry its
    // slot number.
    if (e.userName[0] == '\0') continue;
    SavedRecord r;
    r.slot = static_cast<uint16_t>(slot);
    r.entry = e;
    CopyName(r.address, sizeof r.address, data_.sourceAddress[slot]);
    out->records.push_back(r);
  }
  out->intents = keeper_.resumedIntents();
  out->place = lan_.AuditPlace();
}

void Monitor::SaveState() {
  if (!keeper_.keeping()) return;
  SavedState state;
  BuildState(&state);
  keeper_.Save(std::move(state));
}

uint32_t Monitor::Resume(const SavedState& state) {
  // A fastSince later than now, as after the clock was set back, is turned down before the
  // unsigned subtraction below, which would otherwise wrap.
  const uint32_t now = clock_.Now();
  {
    std::lock_guard<std::mutex> guard(data_.tableLock);
    data_.counters = state.counters;
    // The records name used slots only, so a slot without one must be emptied here or it would
    // keep its old entry.
    for (WatchEntry& e : data_.table) e = WatchEntry{};
    for (auto& a : data_.sourceAddress) a[0] = '\0';
    for (const SavedRecord& r : state.records) {
      data_.table[r.slot] = r.entry;
      CopyName(data_.sourceAddress[r.slot], kSourceAddressSize, r.address);
    }
  }
  data_.marker = state.marker;
  keeper_.Resume(state.intents);
  // The fast period goes on while its latest failure is recent.
  if (state.fastSince != 0 && state.fastSince <= now &&
      now - state.fastSince <= kFastCheckSeconds) {
    uint32_t rc;
    RestartTimer(data_.settings.fastPeriod, data_.settings.watchPeriod, &rc);
    // Without a restarted timer the fast period is not taken up again.
    if (rc == 0) {
      data_.fastSince = state.fastSince;
      data_.fastCheck.store(1);
    }
  }
  return static_cast<uint32_t>(state.records.size());
}

void Monitor::SettleResumedIntents() {
  const std::vector<StateIntent> left = keeper_.TakeUnsettled();
  ServiceCounters& c = data_.counters;
  for (const StateIntent& t : left) {
    if (t.kind != StateIntent::kDisable) continue;
    // Disabled by the killed run, and nobody has enabled it since: it is
    // this service's to enable.
    if (!VerifyDisabled(t.user).yes()) continue;
    int slot = FindIgnoringCase(t.user);
    if (slot >= 0) {
      // Counting an entry that already awaits its enable would add the same disabling to the
      // totals twice.
      const uint32_t d = data_.table[slot].disabledTime;
      if (d != 0 && d != INACTIVE) continue;  // already awaiting its enable
    } else {
      slot = FirstFree();
      if (slot < 0) {
        log_.WriteLogLine("ERROR: Buffer Overflow");
        // Goes on rather than stopping, since a later intent may match an entry already in the
        // table.
        continue;
      }
    }
    char name[EscapedSize(kUserNameSize)];
    EscapeForLog(t.user, name, sizeof name);
    log_.WriteLogLinef("User Account %s Disabled Before Restart", name);
    std::lock_guard<std::mutex> guard(data_.tableLock);
    WatchEntry& e = data_.table[slot];
    // True for a slot from FirstFree; an entry found by name keeps its own failure count and
    // computer.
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
