// The Status dialogs' list, headings and Clear.
#include "console/ui/list_dialog.h"

#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <optional>

#include "console/console_state.h"
#include "console/ids.h"
#include "console/status_rules.h"
#include "console/ui/account_list.h"
#include "console/ui/main_window.h"
#include "console/ui/request_runner.h"
#include "console/ui/show_error.h"

namespace gravelock::console {
namespace {

QString Q(const char* text) { return QString::fromUtf8(text); }

}  // namespace

ColumnListDialog::ColumnListDialog(ConsoleState& state, const ColumnListLayout& layout,
                                   QWidget* owner)
    : ConsoleDialog(state, layout.dialogId, layout.cx, layout.cy, layout.helpPanel, owner),
      layout_(layout) {
  setWindowTitle(Q(layout.title));
  auto* top = new QVBoxLayout(this);

  // The headings sit over the columns they name (placed by PlaceColumns).
  headings_ = new QWidget(this);
  for (int i = 0; i < 4; ++i) {
    heading_[i] = new QLabel(Q(layout.headings[i]), headings_);
    const int id = layout.headingIds[i];
    if (id != 0) heading_[i]->setObjectName(QString("heading%1").arg(id));
  }
  headings_->setFixedHeight(heading_[0]->sizeHint().height());
  top->addWidget(headings_);

  list_ = new AccountList(this);
  list_->setObjectName(QString("list%1").arg(layout.listId));
  list_->setAccessibleName(tr(layout.listName));
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->viewport()->installEventFilter(this);
  list_->installEventFilter(this);
  // The list's own height: 56 of the template's 92 dialog units.
  list_->setMinimumHeight(DialogUnitsToPixels(font(), 250, 56).height());
  top->addWidget(list_, 1);
  // A double-click clears, for an administrator only; so does Enter (see
  // eventFilter).
  connect(list_, &QListWidget::itemDoubleClicked, this, &ColumnListDialog::ClearByEnter);
}

void ColumnListDialog::AddOkButton(QDialogButtonBox* buttons) {
  QPushButton* ok = buttons->addButton(QDialogButtonBox::Ok);
  ok->setObjectName("button1");
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, [this] { done(1); });
}

void ColumnListDialog::AddListButtons(QDialogButtonBox* buttons) {
  clear_ = AddButton(buttons, layout_.clearId, "~Clear");
  connect(clear_, &QPushButton::clicked, this, &ColumnListDialog::Clear);
  refresh_ = AddButton(buttons, IDC_REFRESH, "~Refresh");
  connect(refresh_, &QPushButton::clicked, this, &ColumnListDialog::PostReload);
  AddHelpButton(buttons);
  layout()->addWidget(buttons);
  if (state_.readOnly == 1) clear_->setEnabled(false);
}

void ColumnListDialog::SetButtonsEnabled(bool enabled) {
  refresh_->setEnabled(enabled);
  clear_->setEnabled(enabled && state_.readOnly == 0);
}

void ColumnListDialog::SetHeading(int column, const char* text) {
  heading_[column]->setText(Q(text));
}

void ColumnListDialog::Load(const std::function<uint32_t(ListSink&)>& fill) {
  SetButtonsEnabled(false);
  list_->ClearItems();
  PlaceColumns();
  // The listing runs off the window thread; its items go into the list
  // here, in the order the list keeps.
  SortedItems items;
  const uint32_t rc = RunRequest(state_, [&] { return fill(items); });
  for (const std::string& text : items.items()) list_->InsertSorted(text);
  // Each line is as high as the font's lines.
  const int height = list_->fontMetrics().height();
  for (int i = 0; i < list_->count(); ++i) list_->item(i)->setSizeHint(QSize(0, height));
  SetButtonsEnabled(true);
  // A listing that failed says so; the dialog stays, and Refresh tries
  // again.
  if (rc != 0) ShowError(state_, this, static_cast<int32_t>(rc), ERRCTX_DIALOG_WILL_FAIL);
}

void ColumnListDialog::Clear() {
  if (state_.readOnly == 1) return;
  SetButtonsEnabled(false);
  const QList<QListWidgetItem*> selected = list_->selectedItems();
  if (selected.isEmpty()) {
    ConsoleBeep(880, 100);
    SetButtonsEnabled(true);
    return;
  }
  const int row = list_->row(selected.first());
  const std::vector<std::string> texts = list_->Texts();
  const std::optional<std::string> target = row >= 0 && static_cast<size_t>(row) < texts.size()
                                                ? ClearTargetOf(texts[row])
                                                : std::nullopt;
  if (!target) {
    SetButtonsEnabled(true);
    return;
  }
  QMessageBox ask(QMessageBox::Question, Q(layout_.clearQuestionTitle),
                  QString::fromStdString(*target), QMessageBox::Yes | QMessageBox::No, this);
  ask.setObjectName("clearQuestion");
  if (ask.exec() != QMessageBox::Yes) {
    SetButtonsEnabled(true);
    return;
  }
  const std::string name = *target;
  const uint32_t rc = RunRequest(state_, [&] { return layout_.clear(state_, name); });
  if (rc != 0) ShowError(state_, this, static_cast<int32_t>(rc), layout_.clearErrorContext);
  SetButtonsEnabled(true);
  // The service's new state shows a moment later.
  QTimer::singleShot(kClearReloadDelayMs, this, &ColumnListDialog::PostReload);
}

void ColumnListDialog::ClearByEnter() {
  if (state_.readOnly == 0) QTimer::singleShot(0, this, &ColumnListDialog::Clear);
}

bool ColumnListDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_->viewport() && event->type() == QEvent::Resize) PlaceColumns();
  if (watched == list_ && event->type() == QEvent::KeyPress) {
    // The list takes Enter itself, so it never reaches the default button.
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      ClearByEnter();
      return true;
    }
  }
  return ConsoleDialog::eventFilter(watched, event);
}

void ColumnListDialog::PlaceColumns() {
  const std::array<int, 4> starts = layout_.columnStarts(list_->viewport()->width());
  list_->SetColumnStarts(std::vector<int>(starts.begin(), starts.end()));
  // The delegate draws each column 4 pixels in from its start.
  const int origin = list_->x() - headings_->x() + list_->viewport()->x() + 4;
  for (int i = 0; i < 4; ++i) {
    const int right = i < 3 ? starts[i + 1] : list_->viewport()->width();
    heading_[i]->setGeometry(origin + starts[i], 0, std::max(0, right - starts[i] - 4),
                             headings_->height());
  }
}

}  // namespace gravelock::console
