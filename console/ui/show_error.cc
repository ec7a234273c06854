// The error box.
#include "console/ui/show_error.h"

#include <QMessageBox>
#include <QString>

#include "console/catalogue.h"

namespace gravelock::console {
namespace {

// The static inside the function is built on first use, so it is ready however early a test sets
// it.
ErrorBoxFunction& TestBox() {
  static ErrorBoxFunction box;
  return box;
}

}  // namespace

void SetErrorBoxForTesting(ErrorBoxFunction box) { TestBox() = std::move(box); }

int ShowError(QWidget* owner, int32_t code, int32_t context) {
  const std::string line = FormatErrorLine(code);
  const std::string_view title = ErrorTitle(context);
  const QString text = QString::fromStdString(line);
  // The title is a view that need not end in a NUL, so its length is passed along.
  const QString caption = QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()));
  // A recorder runs in place of the modal box, so nothing waits for a click.
  if (TestBox()) return TestBox()(owner, caption, text);
  QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Ok, owner);
  box.setAccessibleName(caption);
  box.setAccessibleDescription(text);
  return box.exec();
}

}  // namespace gravelock::console
