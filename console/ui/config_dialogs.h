// The Config dialogs: the service settings (400), read from the running
// service and sent back setting by setting; the graph configuration
// (600) and the workstation options (700), which change the profile.
#pragma once

#include "console/settings_rules.h"
#include "console/ui/dialog_frame.h"

class QCheckBox;
class QLabel;
class QSpinBox;

namespace gravelock::console {

class SettingsDialog final : public ConsoleDialog {
  Q_OBJECT

 public:
  SettingsDialog(ConsoleState& state, QWidget* owner);
  // What sends each change; TransactAuthorised off the window thread
  // unless replaced (tests wrap it to see what goes out).
  void SetChangeSender(ChangeSender send) { send_ = std::move(send); }
  const ChangeSender& changeSender() const { return send_; }
  SettingsForm Form() const;
  void SetForm(const SettingsForm& form);

 protected:
  void Reload() override;

 private:
  void Ok();

  ChangeSender send_;
  QLabel* version_;
  QSpinBox* watchTime_;
  QSpinBox* failureLimit_;
  QSpinBox* forgiveTime_;
  QSpinBox* resetTime_;
  QCheckBox* clearOnLogon_;
  QCheckBox* logValidLogons_;
  QCheckBox* sendAlerts_;
  QLabel* logLabel_;
  ElidedText* logLocation_;
};

class GraphConfigDialog final : public ConsoleDialog {
  Q_OBJECT

 public:
  GraphConfigDialog(ConsoleState& state, QWidget* owner);

 private:
  QSpinBox* graphTime_;
  QSpinBox* graphDivisions_;
};

class WorkstationDialog final : public ConsoleDialog {
  Q_OBJECT

 public:
  WorkstationDialog(ConsoleState& state, QWidget* owner);

 private:
  QCheckBox* savePositions_;
  QCheckBox* autostart_;
};

}  // namespace gravelock::console
