// The client area.
#include "console/ui/client_widget.h"

#include <QPainter>

namespace gravelock::console {

// Paints the background and whatever the installed painter adds, and hands posted user messages to
// the installed handler on the widget's own thread.
ClientWidget::ClientWidget(QWidget* parent) : QWidget(parent) {
  setObjectName("client");
  setAccessibleName(tr("Live logon graph"));
  setAccessibleDescription(tr("Valid logons and password failures per graph interval"));
  setAutoFillBackground(false);
  setMinimumSize(200, 120);
}

void ClientWidget::paintEvent(QPaintEvent*) {
  ++paintCount_;
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Base));
  if (painter_) painter_(*this, painter);
}

bool ClientWidget::event(QEvent* event) {
  if (event->type() >= QEvent::User && event->type() <= QEvent::MaxUser) {
    // Other custom Qt events may share this range, so the cast picks out this type; a message that
    // finds no handler is still consumed.
    auto* message = dynamic_cast<UserMessageEvent*>(event);
    if (message != nullptr) {
      if (handler_) handler_(message->message(), message->param());
      return true;
    }
  }
  return QWidget::event(event);
}

}  // namespace gravelock::console
