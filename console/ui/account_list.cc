// The account list.
#include "console/ui/account_list.h"

#include <QApplication>
#include <QPainter>

namespace gravelock::console {
namespace {

// Keeps a sorted list of column-separated texts and paints each as aligned, elided columns.
// InsertSorted files the whole text under this role; the delegate's paint reads it back, splits it
// with ItemColumns and places the pieces at the list's current column starts. The vector of texts
// and the widget's rows run in parallel, so both must gain and lose entries together.
constexpr int kTextRole = Qt::UserRole + 1;

}  // namespace

QStringList ItemColumns(const std::string& text) {
  return QString::fromStdString(text).split(QString::fromUtf8(kColumnSeparator));
}

AccountList::AccountList(QWidget* parent) : QListWidget(parent) {
  setSelectionMode(QAbstractItemView::SingleSelection);
  // setItemDelegate takes no ownership; the list is the delegate's parent and deletes it.
  setItemDelegate(new ColumnDelegate(this));
  starts_ = {0, 150, 300, 380};
}

void AccountList::SetColumnStarts(std::vector<int> starts) {
  starts_ = std::move(starts);
  viewport()->update();
}

void AccountList::InsertSorted(const std::string& text) {
  // The position is found before the text goes in, and the same index then serves the vector and
  // the widget.
  const size_t row = SortedInsertPosition(texts_, text);
  texts_.insert(texts_.begin() + static_cast<std::ptrdiff_t>(row), text);
  const QStringList columns = ItemColumns(text);
  auto* item = new QListWidgetItem(columns.join("  "));
  item->setData(kTextRole, QString::fromStdString(text));
  // Screen readers and test drivers read the columns as one sentence.
  item->setData(Qt::AccessibleTextRole, columns.join(", "));
  insertItem(static_cast<int>(row), item);
}

std::vector<std::string> AccountList::Texts() const { return texts_; }

void AccountList::ClearItems() {
  clear();
  texts_.clear();
}

void ColumnDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                           const QModelIndex& index) const {
  QStyleOptionViewItem base = option;
  initStyleOption(&base, index);
  // With its text emptied, the style draws the row's background and selection without the joined
  // text showing under the columns.
  base.text.clear();
  QStyle* style = base.widget != nullptr ? base.widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &base, painter, base.widget);

  const QStringList columns = ItemColumns(index.data(kTextRole).toString().toStdString());
  const std::vector<int>& starts = list_->columnStarts();
  painter->save();
  painter->setPen(option.palette.color(
      (option.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text));
  for (int i = 0; i < columns.size(); ++i) {
    const int left = i < static_cast<int>(starts.size()) ? starts[static_cast<size_t>(i)] : 0;
    // With starts 0, 150, 300 and 380, column 1 runs from 150 to 300: its text begins 154 pixels
    // in and has 146 to fit. Column 3 has no next start and reaches the row's right edge.
    const int right = i + 1 < static_cast<int>(starts.size()) ? starts[static_cast<size_t>(i) + 1]
                                                              : option.rect.width();
    QRect cell(option.rect.left() + left + 4, option.rect.top(), right - left - 4,
               option.rect.height());
    painter->drawText(cell, Qt::AlignVCenter | Qt::AlignLeft,
                      painter->fontMetrics().elidedText(columns[i], Qt::ElideRight, cell.width()));
  }
  painter->restore();
}

}  // namespace gravelock::console
