// The Config dialogs' rules.
#include "console/settings_rules.h"

#include <algorithm>
#include <cstdio>

#include "console/graph_seam.h"
#include "console/ids.h"
#include "console/profile_rules.h"
#include "platform/coding.h"

namespace gravelock::console {
namespace {

using protocol::ManagementMessage;

// Moves settings between a service reply, the console's state and the dialog forms, and decides
// what OK sends or writes. TakeSettingsReply has to run before SendChangedSettings, because it
// fills both the state copies and the form that are later compared. SendChangedSettings walks this
// table by index and StepFor maps the same index to a control and a state word, so the table and
// that switch must keep the same order. The graph and workstation functions leave the service out:
// they compare their arguments with the state, write changed keys to the profile and save it once.
constexpr SettingRow kRows[] = {
    {"Failure Limit", protocol::CMD_SET_FAILURE_LIMIT, 3},
    {"Watch Time Period", protocol::CMD_SET_WATCH_PERIOD, 4},
    {"Forgive Time", protocol::CMD_SET_FORGIVE_TIME, 5},
    {"Reset Time", protocol::CMD_SET_RESET_TIME, 6},
    {"Clear On Valid Logon", protocol::CMD_SET_NO_CLEAR_ON_LOGON, 7},
    {"Send Alerts On Violations", protocol::CMD_SET_NO_ALERTS, 8},
    {"Log Valid Logons", protocol::CMD_SET_LOG_VALID_LOGONS, 9},
};

// What row i compares and sends. changed: the control differs from the
// state's copy; stored: the word kept in state; value: the word sent.
struct Step {
  bool changed;
  // Points into the ConsoleState given to StepFor, so a Step is good only while that state lives.
  uint32_t* copy;
  uint32_t stored;
  uint32_t value;
};

// scale turns the shown unit into the sent one: a watch time of 30 with scale 1000 is kept as 30
// and sent as 30000.
Step SpinStep(uint32_t* copy, uint32_t shown, SpinLimits limits, uint32_t scale) {
  // A copy outside the spin's limits is shown at the nearest limit; that
  // is no change of the user's.
  return {shown != ClampToSpin(*copy, limits), copy, shown, shown * scale};
}

// An inverted box stands for a word whose 0 means checked.
Step InvertedStep(uint32_t* copy, bool checked) {
  const uint32_t word = checked ? 0 : 1;
  // Any nonzero copy counts as unchecked, so a copy of 2 under an unchecked box is no change and
  // stays 2.
  return {checked != (*copy == 0), copy, word, word};
}

// Every row past 5 falls to the default, so a row added to the table needs its own case here.
Step StepFor(size_t row, ConsoleState& s, const SettingsForm& f) {
  switch (row) {
    case 0:
      return SpinStep(&s.failureLimit, f.failureLimit, kServiceCountLimits, 1);
    case 1:
      return SpinStep(&s.watchTime, f.watchTime, kWatchTimeLimits, 1000);
    case 2:
      return SpinStep(&s.forgiveTime, f.forgiveTime, kServiceCountLimits, 1);
    case 3:
      return SpinStep(&s.resetTime, f.resetTime, kServiceCountLimits, 1);
    case 4:
      return InvertedStep(&s.noClearOnLogon, f.clearOnLogon);
    case 5:
      return InvertedStep(&s.noAlerts, f.sendAlerts);
    default: {
      const uint32_t word = f.logValidLogons ? 1 : 0;
      // Only 1 counts as checked, unlike the inverted words: a copy of 2 under an unchecked box is
      // no change.
      return {f.logValidLogons != (s.logValidLogons == 1), &s.logValidLogons, word, word};
    }
  }
}

void WriteU32(platform::Profile& profile, const char* key, uint32_t value) {
  uint8_t bytes[4];
  platform::PutU32(bytes, value);
  profile.WriteData(kAppConsole, key, bytes, sizeof bytes);
}

// Keeps the low byte only; both callers pass a word just set to 0 or 1, so nothing is lost.
void WriteByte(platform::Profile& profile, const char* key, uint32_t value) {
  const uint8_t byte = static_cast<uint8_t>(value & 0xFF);
  profile.WriteData(kAppConsole, key, &byte, 1);
}

}  // namespace

// The limits are compared as unsigned numbers, so low must not be negative, and std::clamp needs
// low to be no greater than high.
uint32_t ClampToSpin(uint32_t value, SpinLimits limits) {
  return std::clamp<uint32_t>(value, static_cast<uint32_t>(limits.low),
                              static_cast<uint32_t>(limits.high));
}

SettingsTexts TakeSettingsReply(const ManagementMessage& reply, ConsoleState& state,
                                SettingsForm* form) {
  protocol::SettingsBlock block;
  protocol::DecodeSettings(reply, &block);
  SettingsTexts texts;
  // A wrong marker is only reported to the caller; the state and the form are filled either way.
  texts.markerOk = reply.value == protocol::SETTINGS_MARKER;
  char version[24];
  // Splits the word into 16-bit halves: 3 << 16 | 12 gives "3.12". The longest text,
  // "65535.65535", fits the buffer with its terminator.
  std::snprintf(version, sizeof version, "%u.%u", block.versionWord >> 16,
                block.versionWord & 0xFFFF);
  texts.version = version;

  state.failureLimit = block.failureLimit;
  state.watchTime = block.watchPeriod / 1000;
  state.forgiveTime = block.forgiveTime;
  state.resetTime = block.resetMinutes;
  state.noClearOnLogon = block.noClearOnLogon;
  state.logValidLogons = block.logValidLogons;
  state.noAlerts = block.noAlerts;

  // The state keeps the service's number and only the form is limited. SendChangedSettings limits
  // the copy again before comparing, so an untouched control is not sent.
  form->failureLimit = ClampToSpin(state.failureLimit, kServiceCountLimits);
  form->watchTime = ClampToSpin(state.watchTime, kWatchTimeLimits);
  form->forgiveTime = ClampToSpin(state.forgiveTime, kServiceCountLimits);
  form->resetTime = ClampToSpin(state.resetTime, kServiceCountLimits);
  form->clearOnLogon = state.noClearOnLogon == 0;
  form->logValidLogons = state.logValidLogons == 1;
  form->sendAlerts = state.noAlerts == 0;

  texts.logLabel = block.datedLogs == 1 ? kLogLocationLabel : kLogFileLabel;
  texts.logLocation = block.logLocation;
  return texts;
}

std::span<const SettingRow> SettingRows() { return kRows; }

SettingsOutcome SendChangedSettings(ConsoleState& state, const SettingsForm& form,
                                    const ChangeSender& send) {
  SettingsOutcome outcome;
  for (size_t i = 0; i < std::size(kRows); ++i) {
    const Step step = StepFor(i, state, form);
    if (!step.changed) continue;
    *step.copy = step.stored;
    ManagementMessage message;
    message.code = kRows[i].command;
    message.value = step.value;
    ++outcome.sent;
    const uint32_t rc = send(&message);
    if (rc != 0 || message.code != protocol::RSP_EXECUTED) {
      outcome.failed = true;
      // A nonzero rc takes precedence; the reply's code is used only when the request itself
      // returned 0.
      outcome.code = static_cast<int32_t>(rc != 0 ? rc : message.code);
      outcome.context = kRows[i].context;
      return outcome;
    }
  }
  return outcome;
}

bool ApplyGraphConfig(ConsoleState& state, uint32_t graphTime, uint32_t graphDivisions) {
  bool changed = false;
  if (graphTime != state.graphTime) {
    state.graphTime = graphTime;
    WriteU32(state.hini, kKeyGraphTime, graphTime);
    changed = true;
  }
  if (graphDivisions != state.graphDivisions) {
    state.graphDivisions = graphDivisions;
    WriteU32(state.hini, kKeyGraphDiv, graphDivisions);
    changed = true;
  }
  if (!changed) return false;
  (void)state.hini.Save();  // a profile write here is not checked
  // Set before Wake, so that a sampler reading the command as it wakes finds the new one.
  state.graphCommand = GRAPH_COMMAND_SETTINGS_CHANGED;
  if (state.graphSampler != nullptr && state.graphSampler->HasThread())
    (void)state.graphSampler->Wake();
  return true;
}

bool ApplyWorkstation(ConsoleState& state, bool savePositions, bool autostartGraphing) {
  bool changed = false;
  // The box reads "Autostart Graphing"; the word is autoGraphOff.
  if (autostartGraphing != (state.autoGraphOff == 0)) {
    state.autoGraphOff = autostartGraphing ? 0 : 1;
    WriteByte(state.hini, kKeyAutoGraph, state.autoGraphOff);
    changed = true;
  }
  // 701 is checked when savePositions is 1.
  if (savePositions != (state.savePositions == 1)) {
    state.savePositions = savePositions ? 1 : 0;
    WriteByte(state.hini, kKeySavePositions, state.savePositions);
    changed = true;
  }
  // One save covers both keys, and no save happens when neither box changed.
  if (changed) (void)state.hini.Save();
  return changed;
}

}  // namespace gravelock::console
