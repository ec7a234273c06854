// The Status dialogs' rules.
#include "console/status_rules.h"

#include "console/help_library.h"
#include "console/ids.h"
#include "console/requests.h"
#include "platform/time_text.h"

namespace gravelock::console {
namespace {

using protocol::StatisticsBlock;

// Holds the constant tables that describe the two counter dialogs, and the small functions that
// turn values and widths into texts, column edges and a Clear target. A layout spans its groups
// and a group spans its fields, whose member pointers pick the word to read from whichever
// StatisticsBlock is at hand. The functions keep nothing between calls, so they need no order.
constexpr CounterField kOverviewAccounts[] = {
    {IDC_STARTED_PROCESSING, "Started Processing:", &StatisticsBlock::accountsTracked},
    {IDC_BEING_TRACKED, "Being Tracked:", &StatisticsBlock::recordsInUse},
    {IDC_CLEARED_BY_RESET, "Cleared By Reset:", &StatisticsBlock::clearedByReset},
    {IDC_FORGIVE_TIMEOUT, "Forgive Timeout:", &StatisticsBlock::forgiveTimeouts},
    {IDC_CLEARED_BY_LOGON, "Cleared By Logon:", &StatisticsBlock::clearedByLogon},
    {IDC_CLEARED_EXTERNALLY, "Cleared Externally:", &StatisticsBlock::clearedExternally},
};
constexpr CounterField kOverviewLogons[] = {
    {IDC_VALID_LOGONS, "Valid Logons:", &StatisticsBlock::validLogons},
    {IDC_PASSWORD_FAILURES, "Password Failures:", &StatisticsBlock::passwordFailures},
};
constexpr CounterGroup kOverviewGroups[] = {
    {0, "User Accounts", kOverviewAccounts},
    {0, "Logon Attempts", kOverviewLogons},
};

constexpr CounterField kActionsAccounts[] = {
    {IDC_TOTAL_DISABLED, "Total Disabled:", &StatisticsBlock::totalDisabled},
    {IDC_CURRENTLY_DISABLED, "Currently Disabled:", &StatisticsBlock::currentlyDisabled},
    {IDC_ACTIONS_FORGIVE_TIMEOUT, "Forgive Timeout:", &StatisticsBlock::forgiveTimeouts},
    {IDC_ACTIONS_CLEARED_EXTERNALLY, "Cleared Externally:", &StatisticsBlock::clearedExternally},
};
// The spans view these arrays without copying, so a row added to an array appears in its group
// with no count to update.
constexpr CounterGroup kActionsGroups[] = {
    {IDC_ACTIONS_GROUP, "User Accounts", kActionsAccounts},
};

constexpr CounterDialogLayout kOverview{IDD_OVERVIEW, "Gravelock Overview", 161, 142,
                                        HELP_OVERVIEW, kOverviewGroups};
constexpr CounterDialogLayout kActions{IDD_ACTIONS, "Gravelock Actions", 163, 89, HELP_ACTIONS,
                                       kActionsGroups};

}  // namespace

// The reference is to a constant with static lifetime, so callers may keep it.
const CounterDialogLayout& OverviewLayout() { return kOverview; }
const CounterDialogLayout& ActionsLayout() { return kActions; }

std::string StartLineText(uint32_t startTime) {
  // One character beyond the date text leaves room for the terminating null.
  char date[platform::kDateTextLength + 1];
  platform::FormatDateText(startTime, date);
  return std::string("Start: ") + date;
}

std::string CounterText(uint32_t value) { return std::to_string(value); }

// The toggle text names the other view, the one a switch would lead to. Any nonzero value selects
// the disabled view.
DetailsView DetailsViewFor(uint32_t showDisabledOnly) {
  if (showDisabledOnly == 0)
    return {"~Disabled", "Errors", "Status", "Gravelock Details - All Accounts"};
  return {"~All", "Disabled", "", "Gravelock Details - Disabled Accounts"};
}

std::array<int, 4> DetailsColumnStarts(int right) {
  // Multiplying before dividing keeps the precision: right = 100 gives 0, 31, 62 and 79, whereas
  // 75 / 240 alone would be 0.
  return {0, right * 75 / 240, right * 150 / 240, right * 190 / 240};
}

std::array<int, 4> BlockedColumnStarts(int right) {
  return {0, right * 80 / 240, right * 145 / 240, right * 210 / 240};
}

std::optional<std::string> ClearTargetOf(const std::string& itemText) {
  // The selection is read into a buffer of 128 characters; the name lies
  // within it, as a user name has at most 20.
  const std::string text = itemText.substr(0, kClearItemText);
  const size_t cut = text.find(kColumnSeparator);
  // A separator beyond the first 128 characters also ends here; one at position 0 gives an empty
  // name instead.
  if (cut == std::string::npos) return std::nullopt;
  return text.substr(0, cut);
}

}  // namespace gravelock::console
