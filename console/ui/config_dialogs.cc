// The Config dialogs.
#include "console/ui/config_dialogs.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "console/console_state.h"
#include "console/help_library.h"
#include "console/ids.h"
#include "console/requests.h"
#include "console/ui/main_window.h"
#include "console/ui/request_runner.h"
#include "console/ui/show_error.h"

namespace gravelock::console {
namespace {

// Lets the user edit the service's settings, the graph's time and divisions, and the workstation
// options. The settings dialog starts empty, is filled by a posted Reload that asks the service,
// and on OK passes its form and send_ to SendChangedSettings; a failure keeps it open and reloads
// it. The other two dialogs fill their controls from ConsoleState while being built, and on OK
// hand the values to an Apply function and close. Controls get object names made from a prefix and
// their id, so they can be found by number.
QSpinBox* Spin(QWidget* parent, int id, SpinLimits limits) {
  auto* spin = new QSpinBox(parent);
  spin->setObjectName(QString("spin%1").arg(id));
  // QSpinBox holds later setValue calls to this range, so a value outside the limits shows as the
  // nearest limit, and Form then reads that limit back.
  spin->setRange(limits.low, limits.high);
  return spin;
}

QCheckBox* Check(QWidget* parent, int id, const char* text) {
  auto* box = new QCheckBox(QString::fromUtf8(text), parent);
  box->setObjectName(QString("check%1").arg(id));
  return box;
}

// The buddy must exist already, as it is used here. A spin box has no caption of its own, so the
// label's text becomes the name that screen readers announce.
QLabel* Label(QWidget* parent, const char* text, QWidget* buddy) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setBuddy(buddy);
  buddy->setAccessibleName(label->text());
  return label;
}

// OK (1, default), Cancel (2) and Help (202) along the bottom.
QDialogButtonBox* OkCancelHelp(ConsoleDialog* dialog, QPushButton** ok) {
  // Hands the OK button back through ok without connecting it: each dialog must attach its own
  // handler, or OK does nothing. Cancel is fully wired here and ends the dialog with 0.
  auto* buttons = new QDialogButtonBox(dialog);
  *ok = buttons->addButton(QDialogButtonBox::Ok);
  (*ok)->setObjectName("button1");
  (*ok)->setDefault(true);
  buttons->addButton(QDialogButtonBox::Cancel)->setObjectName("button2");
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, [dialog] { dialog->done(0); });
  return buttons;
}

}  // namespace

SettingsDialog::SettingsDialog(ConsoleState& state, QWidget* owner)
    : ConsoleDialog(state, IDD_SERVICE_SETTINGS, 142, 143, HELP_SERVICE_SETTINGS, owner) {
  setWindowTitle("Gravelock Settings");
  // The default sender runs the transaction through RunRequest and returns its result. The inner
  // lambda refers to the message pointer of this call, so it must have finished when RunRequest
  // returns. SetChangeSender can replace the whole function.
  send_ = [this](protocol::ManagementMessage* message) {
    return RunRequest(state_, [&] { return TransactAuthorised(state_, message); });
  };
  auto* top = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  form->setLabelAlignment(Qt::AlignLeft);
  version_ = new QLabel(this);
  version_->setObjectName("text402");
  form->addRow(Label(this, "Server Version", version_), version_);
  watchTime_ = Spin(this, IDC_SETTINGS_WATCH_TIME, kWatchTimeLimits);
  form->addRow(Label(this, "Watch Time Period", watchTime_), watchTime_);
  failureLimit_ = Spin(this, IDC_SETTINGS_FAILURE_LIMIT, kServiceCountLimits);
  form->addRow(Label(this, "Failure Limit", failureLimit_), failureLimit_);
  forgiveTime_ = Spin(this, IDC_SETTINGS_FORGIVE_TIME, kServiceCountLimits);
  form->addRow(Label(this, "Forgive Time", forgiveTime_), forgiveTime_);
  resetTime_ = Spin(this, IDC_SETTINGS_RESET_TIME, kServiceCountLimits);
  form->addRow(Label(this, "Reset Time", resetTime_), resetTime_);
  top->addLayout(form);
  clearOnLogon_ = Check(this, 408, "Clear On Valid Logon");
  logValidLogons_ = Check(this, 401, "Log Valid Logons");
  sendAlerts_ = Check(this, 410, "Send Alerts On Violations");
  top->addWidget(clearOnLogon_);
  top->addWidget(logValidLogons_);
  top->addWidget(sendAlerts_);
  logLabel_ = new QLabel(kLogFileLabel, this);
  logLabel_->setObjectName("label409");
  logLocation_ = new ElidedText(this);
  logLocation_->setObjectName("text406");
  top->addWidget(logLabel_);
  top->addWidget(logLocation_);
  top->addStretch(1);

  QPushButton* ok = nullptr;
  QDialogButtonBox* buttons = OkCancelHelp(this, &ok);
  connect(ok, &QPushButton::clicked, this, &SettingsDialog::Ok);
  AddHelpButton(buttons);
  top->addWidget(buttons);
  // Comes last because Reload writes to the controls created above; until it has run, they show
  // their initial values.
  PostReload();
}

// Form and SetForm must cover the same fields. One missing here would go to SendChangedSettings
// with its default value; one missing in SetForm would never show what the service holds.
SettingsForm SettingsDialog::Form() const {
  SettingsForm form;
  form.watchTime = static_cast<uint32_t>(watchTime_->value());
  form.failureLimit = static_cast<uint32_t>(failureLimit_->value());
  form.forgiveTime = static_cast<uint32_t>(forgiveTime_->value());
  form.resetTime = static_cast<uint32_t>(resetTime_->value());
  form.clearOnLogon = clearOnLogon_->isChecked();
  form.logValidLogons = logValidLogons_->isChecked();
  form.sendAlerts = sendAlerts_->isChecked();
  return form;
}

void SettingsDialog::SetForm(const SettingsForm& form) {
  watchTime_->setValue(static_cast<int>(form.watchTime));
  failureLimit_->setValue(static_cast<int>(form.failureLimit));
  forgiveTime_->setValue(static_cast<int>(form.forgiveTime));
  resetTime_->setValue(static_cast<int>(form.resetTime));
  clearOnLogon_->setChecked(form.clearOnLogon);
  logValidLogons_->setChecked(form.logValidLogons);
  sendAlerts_->setChecked(form.sendAlerts);
}

void SettingsDialog::Reload() {
  protocol::ManagementMessage message;
  // On false it returns before touching a control, so nothing half filled is shown.
  if (!FetchOrClose(protocol::CMD_GET_SETTINGS, &message)) return;
  SettingsForm form;
  // Fills the form and also receives state_, the same state that Ok later passes to
  // SendChangedSettings along with the edited form.
  const SettingsTexts texts = TakeSettingsReply(message, state_, &form);
  // A bad marker is signalled by a beep alone; the values of the reply are still shown.
  if (!texts.markerOk) ConsoleBeep(660, 200);
  version_->setText(QString::fromStdString(texts.version));
  SetForm(form);
  logLabel_->setText(QString::fromStdString(texts.logLabel));
  logLocation_->SetText(QString::fromStdString(texts.logLocation));
}

// Closes with 1 only when the outcome is not a failure. After a failure the error is shown first,
// and the posted reload then replaces the edits still in the controls, so the user has to enter
// them again.
void SettingsDialog::Ok() {
  const SettingsOutcome outcome = SendChangedSettings(state_, Form(), send_);
  if (outcome.failed) {
    ShowError(state_, this, outcome.code, outcome.context);
    // Show what the service really holds now; the dialog stays open.
    PostReload();
    return;
  }
  done(1);
}

GraphConfigDialog::GraphConfigDialog(ConsoleState& state, QWidget* owner)
    : ConsoleDialog(state, IDD_GRAPH_CONFIG, 162, 53, HELP_GRAPH_CONFIG, owner) {
  setWindowTitle("Graph Configuration");
  auto* top = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  graphTime_ = Spin(this, IDC_GRAPH_TIME, kGraphTimeLimits);
  // Spin has already set the range. That order matters: a new QSpinBox runs from 0 to 99, so
  // setting 150 before the range would leave 99. The value comes from the console's state, so no
  // reload is posted.
  graphTime_->setValue(static_cast<int>(state.graphTime));
  form->addRow(Label(this, "Graph Time Period", graphTime_), graphTime_);
  graphDivisions_ = Spin(this, IDC_GRAPH_DIVISIONS, kGraphDivisionLimits);
  graphDivisions_->setValue(static_cast<int>(state.graphDivisions));
  form->addRow(Label(this, "Graph Divisions", graphDivisions_), graphDivisions_);
  top->addLayout(form);
  QPushButton* ok = nullptr;
  QDialogButtonBox* buttons = OkCancelHelp(this, &ok);
  // The result of ApplyGraphConfig is not looked at; the dialog closes with 1 either way.
  connect(ok, &QPushButton::clicked, this, [this] {
    (void)ApplyGraphConfig(state_, static_cast<uint32_t>(graphTime_->value()),
                           static_cast<uint32_t>(graphDivisions_->value()));
    done(1);
  });
  AddHelpButton(buttons);
  top->addWidget(buttons);
}

WorkstationDialog::WorkstationDialog(ConsoleState& state, QWidget* owner)
    : ConsoleDialog(state, IDD_WORKSTATION, 151, 48, HELP_WORKSTATION, owner) {
  setWindowTitle("Workstation Configuration");
  auto* top = new QVBoxLayout(this);
  savePositions_ = Check(this, IDC_SAVE_POSITIONS, "Save Window Positions");
  // Exactly 1 ticks the box; any other stored value shows as off.
  savePositions_->setChecked(state.savePositions == 1);
  autostart_ = Check(this, IDC_AUTOSTART_GRAPH, "Autostart Graphing");
  // The stored flag has the opposite sense of the box: autoGraphOff 0 shows a tick, 1 shows none.
  autostart_->setChecked(state.autoGraphOff == 0);
  top->addWidget(savePositions_);
  top->addWidget(autostart_);
  QPushButton* ok = nullptr;
  QDialogButtonBox* buttons = OkCancelHelp(this, &ok);
  // ApplyWorkstation gets the autostart box as ticked, not in the sense of autoGraphOff, so the
  // value must not be inverted here.
  connect(ok, &QPushButton::clicked, this, [this] {
    (void)ApplyWorkstation(state_, savePositions_->isChecked(), autostart_->isChecked());
    done(1);
  });
  AddHelpButton(buttons);
  top->addWidget(buttons);
}

}  // namespace gravelock::console
