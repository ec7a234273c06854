// The main window's client area, where the live graph paints, and the
// user messages posted to it from any thread.
#pragma once

#include <QEvent>
#include <QWidget>
#include <cstdint>
#include <functional>

class QPainter;

namespace gravelock::console {

// A user message (WMU_GRAPH_STOPPED, WMU_GRAPH_STARTED, ...) with its
// first parameter, as a Qt event.
class UserMessageEvent final : public QEvent {
 public:
  static QEvent::Type TypeOf(int message) {
    return static_cast<QEvent::Type>(QEvent::User + (message - 4096));
  }
  UserMessageEvent(int message, uint32_t param)
      : QEvent(TypeOf(message)), message_(message), param_(param) {}
  int message() const { return message_; }
  uint32_t param() const { return param_; }

 private:
  int message_;
  uint32_t param_;
};

class ClientWidget final : public QWidget {
  Q_OBJECT

 public:
  explicit ClientWidget(QWidget* parent);

  // What paints the client area (the live graph painter); the background
  // alone until one is set.
  using Painter = std::function<void(QWidget& client, QPainter& painter)>;
  void SetPainter(Painter painter) { painter_ = std::move(painter); }
  // Receives the user messages posted to this window.
  void SetMessageHandler(std::function<void(int, uint32_t)> handler) {
    handler_ = std::move(handler);
  }
  int paintCount() const { return paintCount_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  Painter painter_;
  std::function<void(int, uint32_t)> handler_;
  int paintCount_ = 0;
};

}  // namespace gravelock::console
