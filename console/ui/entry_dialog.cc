// The entry dialog.
#include "console/ui/entry_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "console/console_state.h"
#include "console/help_library.h"
#include "console/ids.h"
#include "console/ui/product_dialog.h"

namespace gravelock::console {

// Builds a one-line text prompt over a caller-owned parameter block and reports the outcome
// through the dialog's result code. The block is held by reference, so it must outlive the dialog.
// It supplies the title, starting text and length limit, and receives the new text when OK finds a
// change. Help goes to the help window reached through the block's state, if there is one.
EntryDialog::EntryDialog(EntryDialogParams& params, QWidget* owner)
    : QDialog(owner), params_(params) {
  setObjectName("dialog200");
  setWindowTitle(QString::fromStdString(params.title.substr(0, 59)));
  entry_ = new QLineEdit(this);
  entry_->setObjectName("entry203");
  entry_->setMaxLength(params.textLimit);
  entry_->setText(QString::fromStdString(params.value));
  entry_->setAccessibleName(windowTitle());
  auto* label = new QLabel(tr("&Name:"), this);
  label->setBuddy(entry_);

  auto* buttons = new QDialogButtonBox(this);
  QPushButton* ok = buttons->addButton(QDialogButtonBox::Ok);
  ok->setObjectName("button1");
  buttons->addButton(QDialogButtonBox::Cancel)->setObjectName("button2");
  help_ = buttons->addButton(QDialogButtonBox::Help);
  help_->setObjectName("button202");
  // This test runs once, at construction, and governs only the button. The help key bypasses the
  // button, so Help() checks the same pointers again.
  help_->setEnabled(params.state != nullptr && params.state->hwndHelp != nullptr);
  connect(buttons, &QDialogButtonBox::accepted, this, &EntryDialog::Ok);
  connect(buttons, &QDialogButtonBox::rejected, this, [this] { done(0); });
  connect(help_, &QPushButton::clicked, this, &EntryDialog::Help);
  // Every help request of this dialog shows its block's panel.
  auto* helpKey = new QShortcut(QKeySequence::HelpContents, this);
  connect(helpKey, &QShortcut::activated, this, &EntryDialog::Help);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label);
  layout->addWidget(entry_);
  layout->addWidget(buttons);
  setMinimumWidth(320);
}

void EntryDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  CentreOnScreen(this);
}

void EntryDialog::Ok() {
  const std::string entered = entry_->text().toStdString();
  // Unchanged text ends like Cancel: "abc" left as "abc" gives 0, while "abd" is stored and gives
  // 1.
  if (entered == params_.value) {
    done(0);
    return;
  }
  // Stored before done(), so the caller finds the new value once the dialog has ended.
  params_.value = entered;
  done(1);
}

void EntryDialog::Help() {
  if (params_.state != nullptr && params_.state->hwndHelp != nullptr)
    params_.state->hwndHelp->DisplayHelp(params_.helpPanel);
}

}  // namespace gravelock::console
