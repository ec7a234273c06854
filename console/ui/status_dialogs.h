// The Status dialogs: Overview (800) and Actions (900), which show the
// service's counters, and Details (1000), the watched or disabled
// accounts with Clear for administrators. Each loads its data when it
// opens and on Refresh; a failed statistics load shows "Dialog Will
// Fail" and closes the dialog with 0.
#pragma once

#include <QPointer>
#include <map>

#include "console/status_rules.h"
#include "console/ui/dialog_frame.h"

class QLabel;

namespace gravelock::console {

class AccountList;

class CounterDialog final : public ConsoleDialog {
  Q_OBJECT

 public:
  CounterDialog(ConsoleState& state, const CounterDialogLayout& layout, QWidget* owner);
  QLabel* Field(int id) const;

 protected:
  void Reload() override;

 private:
  const CounterDialogLayout& layout_;
  QLabel* startLine_;
  QPushButton* refresh_;
  std::map<int, QLabel*> fields_;
};

class DetailsDialog final : public ConsoleDialog {
  Q_OBJECT

 public:
  DetailsDialog(ConsoleState& state, QWidget* owner);
  AccountList* list() const { return list_; }
  uint32_t showDisabledOnly() const { return showDisabledOnly_; }

 protected:
  void Reload() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Toggle();
  void Clear();
  void ClearByEnter();
  void EnableButtons();
  void SetButtonsEnabled(bool enabled);
  void PlaceColumns();

  AccountList* list_;
  QWidget* headings_;
  QLabel* heading_[4];
  QPushButton* toggle_;
  QPushButton* clear_;
  QPushButton* refresh_;
  uint32_t showDisabledOnly_ = 0;
};

}  // namespace gravelock::console
