// ShowError: the console's warning box for a code and its error context,
// owned by the given window. The text and title come from the catalogue.
#pragma once

#include <cstdint>
#include <functional>

class QString;
class QWidget;

namespace gravelock::console {

// Shows the box and returns its result (QMessageBox::Ok).
int ShowError(QWidget* owner, int32_t code, int32_t context);

// Tests replace the box with a recorder (owner, title, line -> result);
// an empty function restores the box.
using ErrorBoxFunction = std::function<int(QWidget*, const QString&, const QString&)>;
void SetErrorBoxForTesting(ErrorBoxFunction box);

}  // namespace gravelock::console
