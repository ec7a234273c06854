// The parameter block of the one-line entry dialog (dialog 200): filled
// by the caller, value changed when the dialog returns 1.
#pragma once

#include <cstdint>
#include <string>

namespace gravelock::console {

struct ConsoleState;

struct EntryDialogParams {
  ConsoleState* state = nullptr;  // for help
  uint16_t helpPanel = 0;         // shown by every help request of the dialog
  uint16_t textLimit = 0;         // most characters the entry takes
  std::string title;              // window title, at most 59 characters
  std::string value;              // in: current value; out: the new one
};

}  // namespace gravelock::console
