// The error box.
#include "console/ui/show_error.h"

#include <QMessageBox>
#include <QString>

#include "console/catalogue.h"
#include "console/console_state.h"
#include "console/ui/desktop_seams.h"

namespace gravelock::console {

// Turns a code into the text and a context into the title of a modal warning box; an errorBox
// seam, when set, gets both instead and its answer is returned.
int ShowError(const ConsoleState& state, QWidget* owner, int32_t code, int32_t context) {
  const std::string line = FormatErrorLine(code);
  const std::string_view title = ErrorTitle(context);
  const QString text = QString::fromStdString(line);
  // A string_view need not end in NUL, so the length is passed along.
  const QString caption = QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()));
  if (state.seams != nullptr && state.seams->errorBox)
    return state.seams->errorBox(owner, caption, text);
  QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Ok, owner);
  box.setAccessibleName(caption);
  box.setAccessibleDescription(text);
  return box.exec();
}

}  // namespace gravelock::console
