// The product-information and support dialogs.
#include "console/ui/product_dialog.h"

#include <QDialogButtonBox>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimerEvent>
#include <QVBoxLayout>

#include "console/ids.h"

namespace gravelock::console {
namespace {

// A size of 0 points keeps the label's default size, so only the headings pass a number. The
// parent owns the label.
QLabel* Line(const QString& text, int points, bool bold, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont font = label->font();
  if (points > 0) font.setPointSize(points);
  font.setBold(bold);
  label->setFont(font);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  return label;
}

}  // namespace

void CentreOnScreen(QWidget* dialog) {
  QScreen* screen = dialog->screen() != nullptr ? dialog->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  // The screen's own origin is added below, so the dialog stays on its screen when there are
  // several. On a 1024 by 768 screen at 0,0, a 400 by 300 dialog goes to 312,234.
  const QRect area = screen->geometry();
  const QSize size = dialog->frameGeometry().size();
  dialog->move(area.x() + (area.width() - size.width()) / 2,
               area.y() + (area.height() - size.height()) / 2);
}

// Any id other than IDD_SUPPORT gives the product information. OK ends exec with result 1, the
// same value the timer passes to done.
ProductDialog::ProductDialog(int id, QWidget* owner) : QDialog(owner) {
  setObjectName(id == IDD_SUPPORT ? "dialog300" : "dialog100");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(Line("Gravelock 2.0", 18, true, this));
  if (id == IDD_SUPPORT) {
    setWindowTitle(tr("Support"));
    layout->addWidget(Line(tr("Help with Gravelock comes from the administrator of your "
                              "domain first. The activity log of the monitor service and "
                              "the Status dialogs show what the service decided and why."),
                           0, false, this));
    layout->addWidget(Line(tr("Manual pages: gravemon(8), gravedesk(1)\n"
                              "Help in this console: Help > General Help (F1)"),
                           0, false, this));
  } else {
    setWindowTitle(tr("Product Information"));
    layout->addWidget(Line(tr("Protects user accounts against password guessing."), 0, false,
                           this));
    layout->addWidget(Line(tr("Free software; use it at your own risk."), 0, false, this));
    layout->addWidget(Line(tr("The Gravelock developers"), 14, true, this));
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  buttons->button(QDialogButtonBox::Ok)->setObjectName("button1");
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(buttons);
  // About the width of the dialog's 186 (Support: 258) dialog units.
  setMinimumWidth(id == IDD_SUPPORT ? 460 : 360);
  setAccessibleName(windowTitle());
}

void ProductDialog::DismissAfter(int32_t periodMs) {
  // Zero starts no timer either, so it waits for OK as well.
  if (periodMs <= 0) return;  // a negative period waits for OK
  timer_ = startTimer(periodMs);
}

void ProductDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Centred on show and not in the constructor, because the size is settled only once the layout
  // has been applied.
  CentreOnScreen(this);
}

void ProductDialog::timerEvent(QTimerEvent* event) {
  // Timers that are not this dialog's own are ignored.
  if (event->timerId() != timer_) return;
  // startTimer repeats until it is killed, so it is stopped before done closes the dialog.
  killTimer(timer_);
  timer_ = 0;
  done(1);
}

}  // namespace gravelock::console
