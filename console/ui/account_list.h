// The account list of the Details dialog: a list whose items are the
// listings' texts (columns split by the column separator), drawn in
// columns by its own delegate, kept sorted, each row reporting its columns
// as its accessible text.
#pragma once

#include <QFontMetrics>
#include <QListWidget>
#include <QRect>
#include <QStyledItemDelegate>
#include <vector>

#include "console/requests.h"

namespace gravelock::console {

// The columns of an item text.
QStringList ItemColumns(const std::string& text);

// Where each column of an item is drawn and what of it shows: a column
// starts at its start (4 pixels in) and reaches to the start of the next
// column that has text, or to the item's right edge when none after it
// has; it is cut with an ellipsis only where that room ends.
struct ColumnCell {
  QRect rect;
  QString text;
};
std::vector<ColumnCell> LayOutColumns(const QFontMetrics& metrics, const QStringList& columns,
                                      const std::vector<int>& starts, const QRect& item);

class AccountList final : public QListWidget, public ListSink {
  Q_OBJECT

 public:
  explicit AccountList(QWidget* parent);
  // The left edges of the columns, in pixels.
  void SetColumnStarts(std::vector<int> starts);
  const std::vector<int>& columnStarts() const { return starts_; }

  void InsertSorted(const std::string& text) override;
  // The item texts, as the listings gave them.
  std::vector<std::string> Texts() const;
  void ClearItems();

 private:
  std::vector<int> starts_;
  std::vector<std::string> texts_;
};

class ColumnDelegate final : public QStyledItemDelegate {
 public:
  explicit ColumnDelegate(AccountList* list) : QStyledItemDelegate(list), list_(list) {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;

 private:
  AccountList* list_;
};

}  // namespace gravelock::console
