// Dialogs 100 (Product Information) and 300 (Support): centred, dismissed
// by OK or by their timer.
#pragma once

#include <QDialog>

namespace gravelock::console {

// Centres a dialog on the screen (every console dialog does so).
void CentreOnScreen(QWidget* dialog);

class ProductDialog final : public QDialog {
  Q_OBJECT

 public:
  // id: 100 or 300.
  ProductDialog(int id, QWidget* owner);

  // Dismisses the dialog (result 1) after periodMs; the period is taken
  // unsigned, so a negative one leaves it up until OK.
  void DismissAfter(int32_t periodMs);

 protected:
  void showEvent(QShowEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  int timer_ = 0;
};

}  // namespace gravelock::console
