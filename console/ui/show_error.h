// ShowError: the console's warning box for a code and its error context,
// owned by the given window. The text and title come from the catalogue.
#pragma once

#include <cstdint>

class QWidget;

namespace gravelock::console {

struct ConsoleState;

// Shows the box and returns its result (QMessageBox::Ok); state's seams
// may answer in its place.
int ShowError(const ConsoleState& state, QWidget* owner, int32_t code, int32_t context);

}  // namespace gravelock::console
