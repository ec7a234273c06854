// The Status dialogs.
#include "console/ui/status_dialogs.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "console/console_state.h"
#include "console/ids.h"
#include "console/menu_model.h"
#include "console/requests.h"
#include "console/status_rules.h"

namespace gravelock::console {
namespace {

// Builds the counter and list dialogs from layout tables and fills them with data from the
// service. The constructors create the widgets and end with PostReload, because the Reload
// overrides write to those widgets. The counter dialog fetches one statistics message and spreads
// it over its labels, while the two list dialogs hand Load a function that fills the rows. Refresh
// and the toggle go through PostReload too, so a first load and a later one take the same path.
QString Q(const char* text) { return QString::fromUtf8(text); }

}  // namespace

// Keeps a reference to layout, not a copy, and Reload walks it again, so the layout must outlive
// the dialog.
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
    // A group with id 0 gets no object name and so can't be found by one.
    if (group.id != 0) box->setObjectName(QString("group%1").arg(group.id));
    auto* grid = new QGridLayout(box);
    // Rows count within one group: its first field sits in row 0, its second in row 1, and the
    // next group starts again at 0.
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
      // Reload and Field find the label by this id. Two fields sharing an id would leave the first
      // label blank, as the later one replaces it here.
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

// Gives null for an id the layout doesn't have; find, unlike operator[], adds no empty entry for
// it.
QLabel* CounterDialog::Field(int id) const {
  auto it = fields_.find(id);
  return it == fields_.end() ? nullptr : it->second;
}

void CounterDialog::Reload() {
  // Refresh stays off until the new figures are shown. The early return below leaves it off, since
  // a failed fetch closes the dialog.
  refresh_->setEnabled(false);
  protocol::ManagementMessage message;
  if (!FetchOrClose(protocol::CMD_GET_STATISTICS, &message)) return;
  protocol::StatisticsBlock block;
  protocol::DecodeStatistics(message, &block);
  startLine_->setText(QString::fromStdString(StartLineText(block.startTime)));
  // The constructor walked this same layout, so fields_ has a label for every id met here. The
  // field's word is a pointer to a member of StatisticsBlock, which picks the counter to show.
  for (const CounterGroup& group : layout_.groups) {
    for (const CounterField& field : group.fields)
      fields_[field.id]->setText(QString::fromStdString(CounterText(block.*field.word)));
  }
  refresh_->setEnabled(true);
}

namespace {

// The Errors and Status headings are starting texts that DetailsDialog::Reload replaces to suit
// the view.
constexpr ColumnListLayout kDetailsLayout{
    IDD_DETAILS,
    kDetailsCx,
    kDetailsCy,
    HELP_DETAILS,
    kDetailsTemplateTitle,
    IDC_DETAILS_LIST,
    "User accounts",
    {"User", "Last Computer", "Errors", "Status"},
    {0, IDC_DETAILS_COMPUTER_HEADING, IDC_DETAILS_ERRORS_HEADING, IDC_DETAILS_STATUS_HEADING},
    &DetailsColumnStarts,
    IDC_DETAILS_CLEAR,
    kClearQuestionTitle,
    ERRCTX_CLEAR_ACCOUNT,
    &ClearAccount,
};

constexpr ColumnListLayout kBlockedLayout{
    IDD_BLOCKED_SOURCES,
    kBlockedCx,
    kBlockedCy,
    HELP_BLOCKED_SOURCES,
    kBlockedTitle,
    IDC_BLOCKED_LIST,
    "Blocked sources",
    {"Source", "Blocked", "Until", "Accounts"},
    {0, IDC_BLOCKED_SINCE_HEADING, IDC_BLOCKED_UNTIL_HEADING, IDC_BLOCKED_ACCOUNTS_HEADING},
    &BlockedColumnStarts,
    IDC_BLOCKED_CLEAR,
    kClearSourceQuestionTitle,
    ERRCTX_CLEAR_SOURCE,
    &ClearSource,
};

}  // namespace

DetailsDialog::DetailsDialog(ConsoleState& state, QWidget* owner)
    : ColumnListDialog(state, kDetailsLayout, owner) {
  auto* buttons = new QDialogButtonBox(this);
  AddOkButton(buttons);
  // Must be set before Reload or SetButtonsEnabled runs, as both use the pointer unchecked.
  toggle_ = AddButton(buttons, IDC_DETAILS_TOGGLE, "~All");
  connect(toggle_, &QPushButton::clicked, this, &DetailsDialog::Toggle);
  AddListButtons(buttons);
  showDisabledOnly_ = 0;
  PostReload();
}

// Adds the toggle to the buttons the base class switches, so the view can't be changed by it while
// they are off.
void DetailsDialog::SetButtonsEnabled(bool enabled) {
  ColumnListDialog::SetButtonsEnabled(enabled);
  toggle_->setEnabled(enabled);
}

void DetailsDialog::Reload() {
  const DetailsView view = DetailsViewFor(showDisabledOnly_);
  toggle_->setText(QString::fromStdString(ToQtMnemonic(view.toggleText)));
  // Columns count from 0, so 2 is Errors and 3 is Status.
  SetHeading(2, view.errorsHeading);
  SetHeading(3, view.statusHeading);
  setWindowTitle(Q(view.title));
  // The filler gets its own copy of the choice, so the rows match the headings set above even if
  // the member changes later.
  const uint32_t disabledOnly = showDisabledOnly_;
  Load([this, disabledOnly](ListSink& items) {
    return disabledOnly == 0 ? FillWatchedList(state_, items) : FillDisabledList(state_, items);
  });
}

// Flips between 0, the watched accounts, and 1, the disabled ones. The button text, headings and
// title are left to Reload, which derives them all from this value.
void DetailsDialog::Toggle() {
  showDisabledOnly_ = showDisabledOnly_ == 0 ? 1 : 0;
  PostReload();
}

BlockedSourcesDialog::BlockedSourcesDialog(ConsoleState& state, QWidget* owner)
    : ColumnListDialog(state, kBlockedLayout, owner) {
  auto* buttons = new QDialogButtonBox(this);
  AddOkButton(buttons);
  AddListButtons(buttons);
  PostReload();
}

// With a single view, the title and headings of kBlockedLayout stand and just the rows are loaded.
void BlockedSourcesDialog::Reload() {
  Load([this](ListSink& items) { return FillBlockedList(state_, items); });
}

}  // namespace gravelock::console
