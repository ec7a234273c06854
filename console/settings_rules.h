// What the Config dialogs decide, without a window: the spin limits, how
// the service settings reply fills the state and the form of dialog 400,
// which settings OK sends (only the changed ones, in a fixed order, with
// their values and error contexts), and what OK in the graph (600) and
// workstation (700) dialogs writes to the profile and tells the sampler.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "console/console_state.h"
#include "protocol/message.h"

namespace gravelock::console {

struct SpinLimits {
  int low;
  int high;
};
constexpr SpinLimits kWatchTimeLimits{10, 60};      // 403, seconds
constexpr SpinLimits kServiceCountLimits{1, 65536};  // 404, 405, 407
constexpr SpinLimits kGraphTimeLimits{1, 120};       // 601, minutes
constexpr SpinLimits kGraphDivisionLimits{1, 60};    // 603

// A value as a spin button with these limits shows it.
uint32_t ClampToSpin(uint32_t value, SpinLimits limits);

// What the controls of dialog 400 hold.
struct SettingsForm {
  uint32_t watchTime = 0;     // 403, seconds
  uint32_t failureLimit = 0;  // 404
  uint32_t forgiveTime = 0;   // 405, minutes
  uint32_t resetTime = 0;     // 407, minutes
  bool clearOnLogon = false;  // 408, checked when noClearOnLogon is 0
  bool logValidLogons = false;  // 401
  bool sendAlerts = false;      // 410, checked when noAlerts is 0
  bool operator==(const SettingsForm&) const = default;
};

constexpr char kLogFileLabel[] = "Log File";
constexpr char kLogLocationLabel[] = "Log File Location";

// The texts dialog 400 shows beside its controls.
struct SettingsTexts {
  bool markerOk = false;  // the reply's value was SETTINGS_MARKER
  std::string version;    // 402: "%d.%d"
  std::string logLabel;   // 409
  std::string logLocation;  // 406
};

// Takes a settings reply: copies the settings into state and the form
// (the watch period in whole seconds) and returns the texts.
SettingsTexts TakeSettingsReply(const protocol::ManagementMessage& reply, ConsoleState& state,
                                SettingsForm* form);

// One row of the table OK walks.
struct SettingRow {
  const char* name;
  uint32_t command;
  int32_t context;  // the error box's title when it fails
};
// Failure Limit, Watch Time Period, Forgive Time, Reset Time, Clear On
// Valid Logon, Send Alerts On Violations, Log Valid Logons.
std::span<const SettingRow> SettingRows();

// Sends one change: TransactAuthorised, or a recorder in tests. Returns
// 0 or the request's code; the reply is left in *message.
using ChangeSender = std::function<uint32_t(protocol::ManagementMessage* message)>;

struct SettingsOutcome {
  bool failed = false;
  int32_t code = 0;     // the request's code, else the reply's code
  int32_t context = 0;  // the failing setting's error context
  int sent = 0;         // changes sent, the failing one included
};

// OK of dialog 400: for each row in order, when the form differs from the
// state's copy (a spin against the copy as its limits show it; an
// inverted box against the word it stands for), stores the new value in
// state and sends it (the watch period in milliseconds, 0 for a checked
// inverted box). Stops at the first request that fails or whose reply is
// not RSP_EXECUTED.
SettingsOutcome SendChangedSettings(ConsoleState& state, const SettingsForm& form,
                                    const ChangeSender& send);

// OK of dialog 600: a changed graphTime or graphDivisions is stored and
// written (GraphTime, GraphDiv, 4 bytes each) and the profile saved; when
// either changed, graphCommand becomes 0 and a running sampler is woken.
// Returns whether anything changed.
bool ApplyGraphConfig(ConsoleState& state, uint32_t graphTime, uint32_t graphDivisions);

// OK of dialog 700: AutoGraph (1 byte, 0 = autostart) and SavePositions
// (1 byte) written only when they changed, then the profile saved.
// Returns whether anything changed.
bool ApplyWorkstation(ConsoleState& state, bool savePositions, bool autostartGraphing);

}  // namespace gravelock::console
