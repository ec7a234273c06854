// The Status dialogs.
#include "console/ui/status_dialogs.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "console/console_state.h"
#include "console/help_library.h"
#include "console/ids.h"
#include "console/menu_model.h"
#include "console/requests.h"
#include "console/ui/account_list.h"
#include "console/ui/main_window.h"
#include "console/ui/request_runner.h"
#include "console/ui/show_error.h"

namespace gravelock::console {
namespace {

QString Q(const char* text) { return QString::fromUtf8(text); }

}  // namespace

CounterDialog::CounterDialog(ConsoleState& state, const CounterDialogLayout& layout, QWidget* owner)
    : ConsoleDialog(state, layout.dialogId, layout.cx, layout.cy, layout.helpPanel, owner),
      layout_(layout) {
  setWindowTitle(Q(layout.title));
  auto* top = new QVBoxLayout(this);
  startLine_ = new QLabel(Q(kStartLineInitial), this);
  startLine_->setObjectName(QString("text%1").arg(IDC_START_TIME));
  top->addWidget(startLine_);
  for (const CounterGroup& group : layout.groups) {
    auto* box = new QGroupBox(Q(group.title), this);
    if (group.id != 0) box->setObjectName(QString("group%1").arg(group.id));
    auto* grid = new QGridLayout(box);
    int row = 0;
    for (const CounterField& field : group.fields) {
      auto* label = new QLabel(Q(field.label), box);
      label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      auto* value = new QLabel(box);
      value->setObjectName(QString("value%1").arg(field.id));
      value->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
      value->setTextInteractionFlags(Qt::TextSelectableByMouse);
      // Room for the largest counter, 4294967295, whatever the font.
      value->setMinimumWidth(value->fontMetrics().horizontalAdvance("4294967295") + 4);
      label->setBuddy(value);
      value->setAccessibleName(Q(field.label));
      grid->addWidget(label, row, 0);
      grid->addWidget(value, row, 1);
      fields_[field.id] = value;
      ++row;
    }
    grid->setColumnStretch(1, 1);
    top->addWidget(box);
  }
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* ok = buttons->addButton(QDialogButtonBox::Ok);
  ok->setObjectName("button1");
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, [this] { done(1); });
  refresh_ = AddButton(buttons, IDC_REFRESH, "~Refresh");
  connect(refresh_, &QPushButton::clicked, this, &CounterDialog::PostReload);
  AddHelpButton(buttons);
  top->addWidget(buttons);
  PostReload();
}

QLabel* CounterDialog::Field(int id) const {
  auto it = fields_.find(id);
  return it == fields_.end() ? nullptr : it->second;
}

void CounterDialog::Reload() {
  refresh_->setEnabled(false);
  protocol::ManagementMessage message;
  if (!FetchOrClose(protocol::CMD_GET_STATISTICS, &message)) return;
  protocol::StatisticsBlock block;
  protocol::DecodeStatistics(message, &block);
  startLine_->setText(QString::fromStdString(StartLineText(block.startTime)));
  for (const CounterGroup& group : layout_.groups) {
    for (const CounterField& field : group.fields)
      fields_[field.id]->setText(QString::fromStdString(CounterText(block.*field.word)));
  }
  refresh_->setEnabled(true);
}

DetailsDialog::DetailsDialog(ConsoleState& state, QWidget* owner)
    : ConsoleDialog(state, IDD_DETAILS, kDetailsCx, kDetailsCy, HELP_DETAILS, owner) {
  setWindowTitle(Q(kDetailsTemplateTitle));
  auto* top = new QVBoxLayout(this);

  // The headings sit over the columns they name (placed by PlaceColumns).
  headings_ = new QWidget(this);
  const char* initial[4] = {"User", "Last Computer", "Errors", "Status"};
  const int ids[4] = {0, IDC_DETAILS_COMPUTER_HEADING, IDC_DETAILS_ERRORS_HEADING,
                      IDC_DETAILS_STATUS_HEADING};
  for (int i = 0; i < 4; ++i) {
    heading_[i] = new QLabel(Q(initial[i]), headings_);
    if (ids[i] != 0) heading_[i]->setObjectName(QString("heading%1").arg(ids[i]));
  }
  headings_->setFixedHeight(heading_[0]->sizeHint().height());
  top->addWidget(headings_);

  list_ = new AccountList(this);
  list_->setObjectName(QString("list%1").arg(IDC_DETAILS_LIST));
  list_->setAccessibleName(tr("User accounts"));
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->viewport()->installEventFilter(this);
  list_->installEventFilter(this);
  // The list's own height: 56 of the template's 92 dialog units.
  list_->setMinimumHeight(DialogUnitsToPixels(font(), 250, 56).height());
  top->addWidget(list_, 1);
  // A double-click clears, for an administrator only; so does Enter (see
  // eventFilter).
  connect(list_, &QListWidget::itemDoubleClicked, this, &DetailsDialog::ClearByEnter);

  auto* buttons = new QDialogButtonBox(this);
  QPushButton* ok = buttons->addButton(QDialogButtonBox::Ok);
  ok->setObjectName("button1");
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, [this] { done(1); });
  toggle_ = AddButton(buttons, IDC_DETAILS_TOGGLE, "~All");
  connect(toggle_, &QPushButton::clicked, this, &DetailsDialog::Toggle);
  clear_ = AddButton(buttons, IDC_DETAILS_CLEAR, "~Clear");
  connect(clear_, &QPushButton::clicked, this, &DetailsDialog::Clear);
  refresh_ = AddButton(buttons, IDC_REFRESH, "~Refresh");
  connect(refresh_, &QPushButton::clicked, this, &DetailsDialog::PostReload);
  AddHelpButton(buttons);
  top->addWidget(buttons);

  showDisabledOnly_ = 0;
  if (state_.readOnly == 1) clear_->setEnabled(false);
  PostReload();
}

void DetailsDialog::SetButtonsEnabled(bool enabled) {
  refresh_->setEnabled(enabled);
  clear_->setEnabled(enabled && state_.readOnly == 0);
  toggle_->setEnabled(enabled);
}

void DetailsDialog::EnableButtons() { SetButtonsEnabled(true); }

void DetailsDialog::Reload() {
  SetButtonsEnabled(false);
  list_->ClearItems();
  const DetailsView view = DetailsViewFor(showDisabledOnly_);
  toggle_->setText(QString::fromStdString(ToQtMnemonic(view.toggleText)));
  heading_[2]->setText(Q(view.errorsHeading));
  heading_[3]->setText(Q(view.statusHeading));
  PlaceColumns();
  setWindowTitle(Q(view.title));
  // The listing runs off the window thread; its items go into the list
  // here, in the order the list keeps.
  SortedItems items;
  const uint32_t disabledOnly = showDisabledOnly_;
  const uint32_t rc = RunRequest(state_, [&] {
    return disabledOnly == 0 ? FillWatchedList(state_, items) : FillDisabledList(state_, items);
  });
  for (const std::string& text : items.items()) list_->InsertSorted(text);
  // Each line is as high as the font's lines.
  const int height = list_->fontMetrics().height();
  for (int i = 0; i < list_->count(); ++i) list_->item(i)->setSizeHint(QSize(0, height));
  EnableButtons();
  // A listing that failed says so; the dialog stays, and Refresh tries
  // again.
  if (rc != 0) ShowError(state_, this, static_cast<int32_t>(rc), ERRCTX_DIALOG_WILL_FAIL);
}

void DetailsDialog::Toggle() {
  showDisabledOnly_ = showDisabledOnly_ == 0 ? 1 : 0;
  PostReload();
}

void DetailsDialog::Clear() {
  if (state_.readOnly == 1) return;
  SetButtonsEnabled(false);
  const QList<QListWidgetItem*> selected = list_->selectedItems();
  if (selected.isEmpty()) {
    ConsoleBeep(880, 100);
    EnableButtons();
    return;
  }
  const int row = list_->row(selected.first());
  const std::vector<std::string> texts = list_->Texts();
  const std::optional<std::string> user = row >= 0 && static_cast<size_t>(row) < texts.size()
                                              ? ClearTargetOf(texts[row])
                                              : std::nullopt;
  if (!user) {
    EnableButtons();
    return;
  }
  QMessageBox ask(QMessageBox::Question, Q(kClearQuestionTitle), QString::fromStdString(*user),
                  QMessageBox::Yes | QMessageBox::No, this);
  ask.setObjectName("clearQuestion");
  if (ask.exec() != QMessageBox::Yes) {
    EnableButtons();
    return;
  }
  const std::string name = *user;
  const uint32_t rc = RunRequest(state_, [&] { return ClearAccount(state_, name); });
  if (rc != 0) ShowError(state_, this, static_cast<int32_t>(rc), 10);
  EnableButtons();
  // The service's new state shows a moment later.
  QTimer::singleShot(kClearReloadDelayMs, this, &DetailsDialog::PostReload);
}

void DetailsDialog::ClearByEnter() {
  if (state_.readOnly == 0) QTimer::singleShot(0, this, &DetailsDialog::Clear);
}

bool DetailsDialog::eventFilter(QObject* watched, QEvent* event) {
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

void DetailsDialog::PlaceColumns() {
  const std::array<int, 4> starts = DetailsColumnStarts(list_->viewport()->width());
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
