// What the Status dialogs with a list share (Details, Blocked Sources):
// four headings over the columns of a sorted list, loaded off the window
// thread when the dialog opens and on Refresh, and Clear for an
// administrator (its button, a double-click or Enter on a line), which
// asks first, runs the clear and reloads the list a moment later. A
// listing that fails says so under "Dialog Will Fail" and the dialog
// stays.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "console/requests.h"
#include "console/ui/dialog_frame.h"

class QDialogButtonBox;
class QLabel;

namespace gravelock::console {

class AccountList;

struct ColumnListLayout {
  int dialogId;
  int cx;
  int cy;
  int helpPanel;
  const char* title;  // the template's title, until the first load
  int listId;
  const char* listName;  // the list's accessible name
  std::array<const char*, 4> headings;
  std::array<int, 4> headingIds;  // 0: no id of its own
  std::array<int, 4> (*columnStarts)(int right);
  int clearId;
  const char* clearQuestionTitle;  // the question's title; its text is the target
  int32_t clearErrorContext;
  uint32_t (*clear)(ConsoleState& state, const std::string& target);
};

class ColumnListDialog : public ConsoleDialog {
  Q_OBJECT

 public:
  AccountList* list() const { return list_; }

 protected:
  ColumnListDialog(ConsoleState& state, const ColumnListLayout& layout, QWidget* owner);

  // The OK button (1) of buttons, which ends the dialog with 1.
  void AddOkButton(QDialogButtonBox* buttons);
  // Clear, Refresh and Help, in that order, at the end of buttons.
  void AddListButtons(QDialogButtonBox* buttons);
  // The list's buttons on or off (Clear never for a read-only console).
  virtual void SetButtonsEnabled(bool enabled);
  // Empties the list and fills it with fill's items; a failure is shown.
  void Load(const std::function<uint32_t(ListSink&)>& fill);
  void SetHeading(int column, const char* text);

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Clear();
  void ClearByEnter();
  void PlaceColumns();

  const ColumnListLayout& layout_;
  AccountList* list_;
  QWidget* headings_;
  QLabel* heading_[4];
  QPushButton* clear_ = nullptr;
  QPushButton* refresh_ = nullptr;
};

}  // namespace gravelock::console
