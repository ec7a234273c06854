// The dialogs' shared frame.
#include "console/ui/dialog_frame.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPainter>
#include <QPushButton>

#include "console/console_state.h"
#include "console/dialog_units.h"
#include "console/help_library.h"
#include "console/ids.h"
#include "console/menu_model.h"
#include "console/requests.h"
#include "console/ui/client_widget.h"
#include "console/ui/product_dialog.h"
#include "console/ui/request_runner.h"
#include "console/ui/show_error.h"

namespace gravelock::console {

// Gives derived dialogs their size, buttons, help and reload handling, and supplies a text widget
// that elides. The constructor only stores the template size; the first showEvent converts it to
// pixels, once the contents can give a size hint. PostReload goes through the event queue to
// event, which calls the derived Reload. The state is held by reference and must outlive the
// dialog.
QSize DialogUnitsToPixels(const QFont& font, int cx, int cy) {
  const QFontMetrics metrics(font);
  // The average of the 52 letters, as dialog units are measured.
  const QString letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // Adding 26, half of 52, rounds to the nearest pixel: an advance of 390 gives 8, 389 gives 7.
  const int average = (metrics.horizontalAdvance(letters) + 26) / 52;
  const PixelSize size = DialogUnitsToPixels(cx, cy, average, metrics.height());
  return QSize(size.cx, size.cy);
}

ConsoleDialog::ConsoleDialog(ConsoleState& state, int id, int cx, int cy, int helpPanel,
                             QWidget* owner)
    : QDialog(owner), state_(state), cx_(cx), cy_(cy), helpPanel_(helpPanel) {
  setObjectName(QString("dialog%1").arg(id));
}

// The error is shown before done(0), while the dialog is still open behind it. After false the
// dialog has ended, so callers must stop there.
bool ConsoleDialog::FetchOrClose(uint32_t code, protocol::ManagementMessage* message) {
  message->code = code;
  message->value = 0;
  const uint32_t rc = RunRequest(state_, [&] { return TransactRequest(state_, message); });
  if (rc == 0) return true;
  ShowError(state_, this, static_cast<int32_t>(rc), ERRCTX_DIALOG_WILL_FAIL);
  done(0);
  return false;
}

void ConsoleDialog::PostReload() {
  // Queued rather than called, so Reload runs after the current handler has returned; Qt deletes
  // the event.
  QCoreApplication::postEvent(this, new UserMessageEvent(WMU_RELOAD, 0));
}

QPushButton* ConsoleDialog::AddButton(QDialogButtonBox* box, int id, const char* text) {
  auto* button = new QPushButton(QString::fromStdString(ToQtMnemonic(text)), box);
  button->setObjectName(QString("button%1").arg(id));
  // Push buttons in a QDialog are auto-default unless told otherwise, and Enter could then press
  // one.
  button->setAutoDefault(false);
  box->addButton(button, QDialogButtonBox::ActionRole);
  return button;
}

QPushButton* ConsoleDialog::AddHelpButton(QDialogButtonBox* box) {
  QPushButton* button = box->addButton(QDialogButtonBox::Help);
  button->setObjectName(QString("button%1").arg(IDC_HELP));
  button->setAutoDefault(false);
  button->setEnabled(state_.hwndHelp != nullptr);
  connect(button, &QPushButton::clicked, this, [this] { ShowHelp(helpPanel_); });
  return button;
}

void ConsoleDialog::ShowHelp(int panel) {
  if (state_.hwndHelp != nullptr) state_.hwndHelp->DisplayHelp(panel);
}

bool ConsoleDialog::event(QEvent* event) {
  if (event->type() == UserMessageEvent::TypeOf(WMU_RELOAD)) {
    Reload();
    return true;
  }
  return QDialog::event(event);
}

void ConsoleDialog::showEvent(QShowEvent* event) {
  // Only the first show sets the size, so a later show keeps a user's resize, though it centres
  // again. expandedTo takes the larger of each side: 300x200 with a 320x150 hint gives 320x200.
  if (!placed_) {
    placed_ = true;
    // The template's size, or more where the contents need it.
    resize(DialogUnitsToPixels(font(), cx_, cy_).expandedTo(sizeHint()));
  }
  QDialog::showEvent(event);
  CentreOnScreen(this);
}

void ConsoleDialog::keyPressEvent(QKeyEvent* event) {
  // Any help request but the Help button's shows the general panel.
  if (event->matches(QKeySequence::HelpContents)) {
    ShowHelp(HELP_GENERAL);
    return;
  }
  QDialog::keyPressEvent(event);
}

// Escape and the window's close button both arrive here through QDialog.
void ConsoleDialog::reject() { done(0); }

ElidedText::ElidedText(QWidget* parent) : QFrame(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ElidedText::SetText(const QString& text) {
  text_ = text;
  setToolTip(text);
  setAccessibleName(text);
  updateGeometry();
  update();
}

QString ElidedText::ShownText() const {
  // Worked out from the present width at each call, so a resize needs no stored state.
  return fontMetrics().elidedText(text_, Qt::ElideMiddle, contentsRect().width());
}

QSize ElidedText::sizeHint() const {
  const QFontMetrics metrics = fontMetrics();
  // Up to about forty characters asked for; longer texts elide.
  const int wanted = std::min(metrics.horizontalAdvance(text_), 40 * metrics.averageCharWidth());
  return QSize(wanted + 2 * frameWidth(), metrics.height() + 2 * frameWidth());
}

// Lets a layout squeeze the widget below its size hint, down to about eight characters, with the
// text eliding.
QSize ElidedText::minimumSizeHint() const {
  const QFontMetrics metrics = fontMetrics();
  return QSize(8 * metrics.averageCharWidth(), metrics.height() + 2 * frameWidth());
}

void ElidedText::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  QPainter painter(this);
  painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, ShownText());
}

}  // namespace gravelock::console
