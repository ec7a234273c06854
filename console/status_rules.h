// What the Status dialogs show, without a window: the counter fields of
// Overview (800) and Actions (900) with their labels, value ids and the
// statistics words behind them, the start line, and the Details (1000)
// view rules: toggle text, headings and title per view, the column
// starts of a row, and the account a Clear acts on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "protocol/message.h"

namespace gravelock::console {

struct CounterField {
  int id;            // the value field
  const char* label;
  uint32_t protocol::StatisticsBlock::*word;
};

struct CounterGroup {
  int id;  // 0 when the group has no id of its own
  const char* title;
  std::span<const CounterField> fields;
};

// One counter dialog: template id, title, size in dialog units, the help
// button's panel and its groups, top to bottom.
struct CounterDialogLayout {
  int dialogId;
  const char* title;
  int cx;
  int cy;
  int helpPanel;
  std::span<const CounterGroup> groups;
};

const CounterDialogLayout& OverviewLayout();
const CounterDialogLayout& ActionsLayout();

// Line 801 before the first load.
constexpr char kStartLineInitial[] = "Start Time:";

// "Start: " and the 24-character date text of startTime in local time.
std::string StartLineText(uint32_t startTime);

// A counter as the dialogs show it: unsigned decimal.
std::string CounterText(uint32_t value);

// Details.
constexpr char kDetailsTemplateTitle[] = "Gravelock Details";
constexpr int kDetailsCx = 262;
constexpr int kDetailsCy = 92;
constexpr char kClearQuestionTitle[] = "Clear The Account Record?";
constexpr int kClearReloadDelayMs = 250;
constexpr size_t kClearItemText = 128;  // characters of the selection read by Clear

struct DetailsView {
  const char* toggleText;     // 1001
  const char* errorsHeading;  // 1006
  const char* statusHeading;  // 1007
  const char* title;
};

// The view for showDisabledOnly (0: all watched accounts, else disabled).
DetailsView DetailsViewFor(uint32_t showDisabledOnly);

// The left edges of the four columns of a row whose rectangle ends at
// right: 0, right * 75 / 240, right * 150 / 240, right * 190 / 240.
std::array<int, 4> DetailsColumnStarts(int right);

// Blocked Sources (1400): the sources the PAM module refuses for every
// account, with Clear for administrators.
constexpr char kBlockedTitle[] = "Gravelock Blocked Sources";
constexpr int kBlockedCx = 300;
constexpr int kBlockedCy = 92;
constexpr char kClearSourceQuestionTitle[] = "Clear The Source Block?";

// The left edges of the four columns of a Blocked Sources row whose
// rectangle ends at right: 0, right * 80 / 240, right * 145 / 240,
// right * 210 / 240.
std::array<int, 4> BlockedColumnStarts(int right);

// The user name a Clear of the item text acts on: the part before the
// first column separator of its first 128 characters; nothing for an
// item without a separator (the no-accounts item). The same rule gives
// the source a Clear of a Blocked Sources item acts on.
std::optional<std::string> ClearTargetOf(const std::string& itemText);

}  // namespace gravelock::console
