// What every Config and Status dialog shares: its size from its template's
// dialog units through the font's metrics (grown to what its contents
// need, so no value is ever cut), centred on the screen when shown, the
// Help button (id 202, disabled without a help instance) and the help key
// (the general panel), WMU_RELOAD posted to itself, and Close ending with
// result 0.
#pragma once

#include <QDialog>
#include <QFrame>
#include <QString>
#include <cstdint>

class QPushButton;
class QDialogButtonBox;

namespace gravelock::protocol {
struct ManagementMessage;
}

namespace gravelock::console {

struct ConsoleState;

// The pixel size of cx by cy dialog units in font.
QSize DialogUnitsToPixels(const QFont& font, int cx, int cy);

class ConsoleDialog : public QDialog {
  Q_OBJECT

 public:
  // id names the template ("dialog800"); cx, cy its size in dialog
  // units; helpPanel is the Help button's panel.
  ConsoleDialog(ConsoleState& state, int id, int cx, int cy, int helpPanel, QWidget* owner);

  // Posts WMU_RELOAD to this dialog.
  void PostReload();

 protected:
  // WMU_RELOAD: fetch the dialog's data again.
  virtual void Reload() {}
  // Asks the service for code (value 0) into *message; on a failure says
  // so (the dialog "will fail" context), closes the dialog with result 0
  // and returns false.
  bool FetchOrClose(uint32_t code, protocol::ManagementMessage* message);
  // A push button with object name "button<id>" and a '~' mnemonic text.
  QPushButton* AddButton(QDialogButtonBox* box, int id, const char* text);
  // The Help button (202), wired to helpPanel.
  QPushButton* AddHelpButton(QDialogButtonBox* box);
  void ShowHelp(int panel);

  bool event(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void reject() override;

  ConsoleState& state_;

 private:
  int cx_;
  int cy_;
  int helpPanel_;
  bool placed_ = false;
};

// A one-line text that never cuts what it shows: when the text is wider
// than the room it has, its middle gives way to an ellipsis, the whole
// text is the tool tip and the accessible name.
class ElidedText final : public QFrame {
 public:
  explicit ElidedText(QWidget* parent);
  void SetText(const QString& text);
  QString text() const { return text_; }
  // What is painted now (the text, or the text with its middle elided).
  QString ShownText() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
};

}  // namespace gravelock::console
