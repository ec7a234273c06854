// Dialog 200: one line of text with OK, Cancel and Help. Returns 1 only
// when OK brings a changed value (then params.value holds it).
#pragma once

#include <QDialog>

#include "console/entry_dialog_params.h"

class QLineEdit;
class QPushButton;

namespace gravelock::console {

class EntryDialog final : public QDialog {
  Q_OBJECT

 public:
  EntryDialog(EntryDialogParams& params, QWidget* owner);
  QLineEdit* entry() const { return entry_; }
  QPushButton* helpButton() const { return help_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Ok();
  void Help();

  EntryDialogParams& params_;
  QLineEdit* entry_;
  QPushButton* help_;
};

}  // namespace gravelock::console
