// The account list.
#include "console/ui/account_list.h"

#include <QApplication>
#include <QPainter>
#include <algorithm>

namespace gravelock::console {
namespace {

// Keeps a sorted list of texts and draws each one split into columns. InsertSorted puts a text at
// the same index in texts_ and in the widget, and stores the uncut text under a private role. The
// delegate reads that role back on every paint, splits it and lays it out against the list's
// column starts. Rows and texts_ must change together, or later inserts land on the wrong row.
constexpr int kTextRole = Qt::UserRole + 1;

}  // namespace

QStringList ItemColumns(const std::string& text) {
  return QString::fromStdString(text).split(QString::fromUtf8(kColumnSeparator));
}

std::vector<ColumnCell> LayOutColumns(const QFontMetrics& metrics, const QStringList& columns,
                                      const std::vector<int>& starts, const QRect& item) {
  // A column beyond the given starts falls back to 0, the item's left edge.
  const auto start = [&starts](qsizetype i) {
    return i < static_cast<qsizetype>(starts.size()) ? starts[static_cast<size_t>(i)] : 0;
  };
  std::vector<ColumnCell> cells;
  for (qsizetype i = 0; i < columns.size(); ++i) {
    int right = item.width();
    // Empty columns lend their room to the left: with starts 0, 150, 300 and texts "a", "", "c",
    // column 0 runs to 300 and its rect is 296 wide.
    for (qsizetype next = i + 1; next < columns.size(); ++next) {
      if (!columns[next].isEmpty() && next < static_cast<qsizetype>(starts.size())) {
        right = start(next);
        break;
      }
    }
    const int left = start(i);
    // A start past the item's edge would give a negative width: 350 - 380 - 4 is -34, held at 0.
    const QRect rect(item.left() + left + 4, item.top(), std::max(0, right - left - 4),
                     item.height());
    cells.push_back({rect, metrics.elidedText(columns[i], Qt::ElideRight, rect.width())});
  }
  return cells;
}

AccountList::AccountList(QWidget* parent) : QListWidget(parent) {
  setSelectionMode(QAbstractItemView::SingleSelection);
  setItemDelegate(new ColumnDelegate(this));
  starts_ = {0, 150, 300, 380};
}

void AccountList::SetColumnStarts(std::vector<int> starts) {
  starts_ = std::move(starts);
  viewport()->update();
}

void AccountList::InsertSorted(const std::string& text) {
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
  // The style still draws background and selection; with the text left in, the joined string would
  // show beneath the columns.
  base.text.clear();
  QStyle* style = base.widget != nullptr ? base.widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &base, painter, base.widget);

  const QStringList columns = ItemColumns(index.data(kTextRole).toString().toStdString());
  painter->save();
  painter->setPen(option.palette.color(
      (option.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text));
  for (const ColumnCell& cell :
       LayOutColumns(painter->fontMetrics(), columns, list_->columnStarts(), option.rect)) {
    painter->drawText(cell.rect, Qt::AlignVCenter | Qt::AlignLeft, cell.text);
  }
  painter->restore();
}

}  // namespace gravelock::console
