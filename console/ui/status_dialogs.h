// The Status dialogs: Overview (800) and Actions (900), which show the
// service's counters, Details (1000), the watched or disabled accounts,
// and Blocked Sources (1400), both with Clear for administrators. Each
// loads its data when it opens and on Refresh; a failed statistics load
// shows "Dialog Will Fail" and closes the dialog with 0.
#pragma once

#include <QPointer>
#include <map>

#include "console/status_rules.h"
#include "console/ui/dialog_frame.h"
#include "console/ui/list_dialog.h"

class QLabel;

namespace gravelock::console {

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

class DetailsDialog final : public ColumnListDialog {
  Q_OBJECT

 public:
  DetailsDialog(ConsoleState& state, QWidget* owner);
  uint32_t showDisabledOnly() const { return showDisabledOnly_; }

 protected:
  void Reload() override;
  void SetButtonsEnabled(bool enabled) override;

 private:
  void Toggle();

  QPushButton* toggle_;
  uint32_t showDisabledOnly_ = 0;
};

// Blocked Sources (1400): the sources the PAM module refuses for every
// account, with when each was blocked, when its block ends and how many
// accounts had failed from it; Clear lifts a block.
class BlockedSourcesDialog final : public ColumnListDialog {
  Q_OBJECT

 public:
  BlockedSourcesDialog(ConsoleState& state, QWidget* owner);

 protected:
  void Reload() override;
};

}  // namespace gravelock::console
