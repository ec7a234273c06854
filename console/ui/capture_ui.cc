// The capture command and the capture viewer.
#include "console/ui/capture_ui.h"

#include <QAction>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <cstring>

#include "console/graph/graph_painter.h"
#include "console/graph/qt/console_graph.h"
#include "console/graph/qt/qpainter_surface.h"
#include "console/help_library.h"
#include "console/ids.h"
#include "console/menu_model.h"
#include "console/profile_rules.h"
#include "console/ui/desktop_seams.h"
#include "console/ui/main_window.h"
#include "console/ui/print_job.h"
#include "console/ui/product_dialog.h"
#include "console/ui/show_error.h"
#include "platform/clock.h"
#include "platform/coding.h"

namespace gravelock::console {
namespace {

// Appends the live graph to a capture file and shows the records of such files in viewer windows.
// Capturing and viewing both get their path from ChooseGraphFile, which remembers where its dialog
// stood. In a viewer, the menu actions go through Command; opening, stepping and the contents
// dialog change the record held by the viewer's one CaptureFile, and UpdateMenu then brings the
// menu and the picture into line with it. The client widget and the contents dialog refer to that
// same file, so no record is passed between them.
constexpr size_t kFilePositionSize = 16;
constexpr int32_t kDefaultFilePosition = 50;

// The viewer's client area: the captured graph while a file is open.
class ViewerClient final : public QWidget {
 public:
  ViewerClient(QWidget* parent, const CaptureFile& file) : QWidget(parent), file_(file) {
    setMinimumSize(200, 120);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Base));
    // With no file open the plain background is the whole picture; capture() is read only past
    // this check.
    if (!file_.open()) return;
    painter.setFont(font());
    QPainterSurface surface(painter, height());
    PaintCapturedGraph(surface, width(), height(), file_.capture());
  }

 private:
  const CaptureFile& file_;
};

}  // namespace

void ShowNotCompatible(const ConsoleState& state, QWidget* owner) {
  // The replacement box returns before a QMessageBox is built, so no modal loop starts.
  if (state.seams != nullptr && state.seams->notCompatibleBox) {
    state.seams->notCompatibleBox();
    return;
  }
  QMessageBox box(QMessageBox::Warning, QString(), kNotCompatibleText, QMessageBox::Ok, owner);
  box.exec();
}

QString ChooseGraphFile(ConsoleState& state, const QString& title, const QString& initialName) {
  uint8_t stored[kFilePositionSize] = {};
  size_t size = sizeof stored;
  int32_t x = kDefaultFilePosition;
  int32_t y = kDefaultFilePosition;
  // The stored place counts only if the entry is exactly 16 bytes long; otherwise x and y both
  // stay 50.
  if (state.hini.QueryData(kAppCaptureFiles, kKeyFilePosition, stored, &size) &&
      size == sizeof stored) {
    // The cast back to signed keeps places left of or above the origin: x = -8 is stored as
    // 4294967288 and read as -8 again.
    x = static_cast<int32_t>(platform::GetU32(stored));
    y = static_cast<int32_t>(platform::GetU32(stored + 4));
  }
  // The replacement chooser returns here, so the remembered place is neither used nor rewritten.
  if (state.seams != nullptr && state.seams->graphFileChooser) {
    return state.seams->graphFileChooser(title, initialName);
  }

  QFileDialog dialog(nullptr, title, QString(), "Graph files (*.GPH *.gph);;All files (*)");
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  // AnyFile accepts a name that does not exist yet, which ExistingFile would refuse; a capture may
  // name a new file.
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // A pattern such as "*.GPH" is no file name and is not preselected, while "GRVK.GPH" is.
  if (!initialName.contains('*')) dialog.selectFile(initialName);
  dialog.move(x, y);
  const bool ok = dialog.exec() == QDialog::Accepted;
  // The place is saved before the result is looked at, so a dialog that was moved and then
  // cancelled is remembered too.
  const QPoint at = dialog.pos();
  if (at.x() != x || at.y() != y) {
    uint8_t bytes[kFilePositionSize] = {};  // the last 8 bytes stay zero
    platform::PutU32(bytes, static_cast<uint32_t>(at.x()));
    platform::PutU32(bytes + 4, static_cast<uint32_t>(at.y()));
    state.hini.WriteData(kAppCaptureFiles, kKeyFilePosition, bytes, sizeof bytes);
    (void)state.hini.Save();
  }
  if (!ok || dialog.selectedFiles().isEmpty()) return QString();
  return dialog.selectedFiles().front();
}

int CaptureGraph(ConsoleState& state, ConsoleGraph& graph, QWidget* owner) {
  // With no samples there is nothing to store: it beeps and returns 1 before asking for a file.
  if (graph.samples().Snapshot().sampleCount == 0) {
    ConsoleBeep(880, 100);
    return 1;
  }
  // Built now, so its time is the moment of the command.
  const GraphCapture capture = graph.Capture(kCaptureFileVersion);
  // The capture is taken once, outside the loop, so choosing another file after an error appends
  // the same graph and not a later one. Inside the switch, continue starts the next pass of this
  // loop. A file that cannot be opened or is not compatible leads to a new choice; cancelling or a
  // failed write ends the command with 1.
  for (;;) {
    const QString path = ChooseGraphFile(state, kCaptureDialogTitle, "GRVK.GPH");
    if (path.isEmpty()) return 1;
    uint32_t code = 0;
    switch (AppendCapture(path.toStdString(), capture, &code)) {
      case AppendResult::kAppended:
        return 0;
      case AppendResult::kOpenFailed:
        ShowError(state, owner, static_cast<int32_t>(code), kContextGraphFile);
        continue;
      case AppendResult::kNotCompatible:
        ShowNotCompatible(state, owner);
        continue;
      case AppendResult::kWriteFailed:
        ShowError(state, owner, static_cast<int32_t>(code), kContextGraphFile);
        return 1;
    }
  }
}

CaptureViewer::CaptureViewer(ConsoleState& state, PrintJobs& jobs) : state_(state), jobs_(jobs) {
  // The window deletes itself once closed, so it must be created with new and its creator need not
  // keep the pointer.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle("Gravelock Captured Graph Display");
  setWindowIcon(QIcon(":/gravedesk.png"));
  client_ = new ViewerClient(this, file_);
  client_->setObjectName("viewerClient");
  setCentralWidget(client_);

  // Registers each action under its id in actions_, where UpdateMenu and Action look it up, and
  // routes its trigger to Command with the same id.
  const auto add = [this](QMenu* menu, int id, const char* text) {
    QAction* a = menu->addAction(QString::fromStdString(ToQtMnemonic(text)));
    a->setData(id);
    connect(a, &QAction::triggered, this, [this, id] { Command(id); });
    actions_[id] = a;
    return a;
  };
  QMenu* files = menuBar()->addMenu(QString::fromStdString(ToQtMnemonic("~Files")));
  add(files, IDM_VIEWER_OPEN, "~Open");
  add(files, IDM_VIEWER_CONTENTS, "~Contents");
  add(files, IDM_VIEWER_PRINT_GRAPH, "~Print Graph");
  files->addSeparator();
  add(files, IDM_VIEWER_EXIT, "E~xit");
  // Next and Previous sit directly on the menu bar instead of in a menu, so add cannot build them;
  // they need the same three steps: data, connection and entry in actions_.
  QAction* next = menuBar()->addAction(QString::fromStdString(ToQtMnemonic("~Next")));
  next->setData(IDM_VIEWER_NEXT);
  connect(next, &QAction::triggered, this, [this] { Command(IDM_VIEWER_NEXT); });
  actions_[IDM_VIEWER_NEXT] = next;
  QAction* previous = menuBar()->addAction(QString::fromStdString(ToQtMnemonic("~Previous")));
  previous->setData(IDM_VIEWER_PREVIOUS);
  connect(previous, &QAction::triggered, this, [this] { Command(IDM_VIEWER_PREVIOUS); });
  actions_[IDM_VIEWER_PREVIOUS] = previous;
  QMenu* help = menuBar()->addMenu(QString::fromStdString(ToQtMnemonic("~Help")));
  add(help, IDM_VIEWER_GENERAL_HELP, "~General Help");
  add(help, IDM_VIEWER_HELP_CONTENTS, "~Help Contents");
  add(help, IDM_VIEWER_HELP_INDEX, "Help ~Index");
  add(help, IDM_VIEWER_USING_HELP, "~Using Help");
  help->addSeparator();
  add(help, IDM_VIEWER_PRODUCT_INFO, "~Product Information");
  add(help, IDM_VIEWER_SUPPORT, "~Support");

  resize(640, 400);
  UpdateMenu();
  // Run from the event loop, the file chooser opens after the constructor has returned and the
  // caller has shown the window. Called directly, its modal loop would hold up the constructor.
  QTimer::singleShot(0, this, [this] { Command(IDM_VIEWER_OPEN); });
}

// Uses find because operator[] would add a null entry for an unknown id; such an id gives nullptr.
QAction* CaptureViewer::Action(int id) const {
  auto it = actions_.find(id);
  return it == actions_.end() ? nullptr : it->second;
}

// Call this after each change of file or record. Records count from 1: with three records, record
// 1 has Next on and Previous off, and record 3 the reverse. The update() at the end queues the
// repaint that shows the new record.
void CaptureViewer::UpdateMenu() {
  const bool open = file_.open();
  // These three ids must already be in actions_; operator[] would otherwise yield a null pointer
  // that is then used. The constructor therefore calls this after building the menus.
  actions_[IDM_VIEWER_CONTENTS]->setEnabled(open);
  actions_[IDM_VIEWER_NEXT]->setEnabled(open && file_.currentRecord() < file_.recordCount());
  actions_[IDM_VIEWER_PREVIOUS]->setEnabled(open && file_.currentRecord() > 1);
  client_->update();
}

// Also callable from outside, without the menu, so the commands that need a file check for one
// here even where UpdateMenu disables the action.
void CaptureViewer::Command(int id) {
  HelpInstance* help = state_.hwndHelp;
  switch (id) {
    case IDM_VIEWER_OPEN:
      Open();
      break;
    case IDM_VIEWER_CONTENTS:
      if (file_.open()) Contents();
      break;
    case IDM_VIEWER_NEXT:
      // The upper end is kept by the disabled menu action; Step reports any nonzero code that Show
      // returns.
      if (file_.open()) Step(file_.currentRecord() + 1);
      break;
    case IDM_VIEWER_PREVIOUS:
      // Stops at record 1, so record 0 is never requested.
      if (file_.open() && file_.currentRecord() > 1) Step(file_.currentRecord() - 1);
      break;
    case IDM_VIEWER_PRINT_GRAPH:
      // UpdateMenu leaves Print Graph enabled, so this check alone makes it do nothing when no
      // file is open.
      if (file_.open()) (void)jobs_.Print(state_, file_.capture(), this);
      break;
    case IDM_VIEWER_GENERAL_HELP:
      if (help != nullptr) help->DisplayHelp(HELP_CAPTURE_VIEWER);
      break;
    case IDM_VIEWER_HELP_CONTENTS:
      if (help != nullptr) help->HelpContents();
      break;
    case IDM_VIEWER_HELP_INDEX:
      if (help != nullptr) help->HelpIndex();
      break;
    case IDM_VIEWER_USING_HELP:
      if (help != nullptr) help->DisplayHelp(0);
      break;
    case IDM_VIEWER_PRODUCT_INFO:
    case IDM_VIEWER_SUPPORT: {
      ProductDialog dialog(id == IDM_VIEWER_PRODUCT_INFO ? IDD_PRODUCT_INFO : IDD_SUPPORT, this);
      dialog.exec();
      break;
    }
    case IDM_VIEWER_EXIT:
      // Posted, so the triggered action finishes before the window closes and is deleted.
      QTimer::singleShot(0, this, &QWidget::close);
      break;
    default:
      break;
  }
}

// The file on display is closed before the dialog; a cancelled or failed
// open leaves the viewer empty, with Contents, Next and Previous off.
void CaptureViewer::Open() {
  file_.Close();
  UpdateMenu();
  const QString path = ChooseGraphFile(state_, kCaptureDialogTitle, "*.GPH");
  if (path.isEmpty()) return;
  uint32_t code = 0;
  switch (file_.Open(path.toStdString(), &code)) {
    case CaptureFile::OpenResult::kOpened:
      break;
    case CaptureFile::OpenResult::kOpenFailed:
      ShowError(state_, this, static_cast<int32_t>(code), kContextGraphFile);
      break;
    case CaptureFile::OpenResult::kNotGraphFile:
      // This outcome takes no error code from Open, so 0 is passed and the context carries the
      // message.
      ShowError(state_, this, 0, kContextNotGraphFile);
      break;
    case CaptureFile::OpenResult::kNotCompatible:
      ShowNotCompatible(state_, this);
      break;
  }
  // Reached on success and on each failure, so the menu matches whatever state the file was left
  // in.
  UpdateMenu();
}

void CaptureViewer::Step(uint32_t number) {
  const uint32_t rc = file_.Show(number);
  // Code 13 gets the compatibility box; any other nonzero code is shown as an error. The menu is
  // refreshed in both cases, as on success.
  if (rc == 13) {
    ShowNotCompatible(state_, this);  // a record out of its limits is never drawn
  } else if (rc != 0) {
    ShowError(state_, this, static_cast<int32_t>(rc), kContextGraphFile);
  }
  UpdateMenu();
}

void CaptureViewer::Contents() {
  GraphFileContentsDialog dialog(state_, file_, this);
  // The dialog returns 1 after a choice and also when closed from its title bar, which merely
  // repaints the same record. Cancel returns 0 and skips the refresh.
  if (dialog.exec() == 1) UpdateMenu();
}

void CaptureViewer::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  (void)KeepLeastSize(this, event->size());
}

void CaptureViewer::closeEvent(QCloseEvent* event) {
  // Closes the file at once; the window object itself is deleted later, from the event loop.
  file_.Close();
  event->accept();
}

GraphFileContentsDialog::GraphFileContentsDialog(ConsoleState& state, CaptureFile& file,
                                                 QWidget* owner)
    : QDialog(owner), state_(state), file_(file) {
  setWindowTitle("Graph File Contents");
  auto* layout = new QVBoxLayout(this);
  list_ = new QListWidget(this);
  list_->setObjectName("graphFileList");
  list_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  layout->addWidget(list_);
  // In the template's order whatever the desktop's button order: OK,
  // Cancel, Help.
  auto* buttons = new QDialogButtonBox(this);
  // Buttons with ActionRole do not make the box emit accepted or rejected, so each one is
  // connected by hand below.
  QPushButton* ok = buttons->addButton("&OK", QDialogButtonBox::ActionRole);
  ok->setDefault(true);
  QPushButton* cancel = buttons->addButton("&Cancel", QDialogButtonBox::ActionRole);
  QPushButton* helpButton = buttons->addButton("&Help", QDialogButtonBox::ActionRole);
  layout->addWidget(buttons);
  connect(ok, &QPushButton::clicked, this, &GraphFileContentsDialog::Choose);
  connect(cancel, &QPushButton::clicked, this, [this] { done(0); });
  connect(list_, &QListWidget::itemActivated, this, [this] { Choose(); });
  // Tested once, here: the click handler uses the pointer unchecked, so the help instance must
  // stay in place while the dialog is open.
  if (state_.hwndHelp == nullptr) {
    helpButton->setEnabled(false);
  } else {
    connect(helpButton, &QPushButton::clicked, this,
            [this] { state_.hwndHelp->DisplayHelp(HELP_GRAPH_FILE_CONTENTS); });
  }
  std::vector<std::string> lines;
  (void)file_.ContentsLines(&lines);
  // Lines are added in file order and must stay so, because Choose turns the row into a record
  // number.
  for (const std::string& line : lines) list_->addItem(QString::fromStdString(line));
  resize(480, 260);
  CentreOnScreen(this);
}

void GraphFileContentsDialog::Choose() {
  const int row = list_->currentRow();
  // A list can have a current row with nothing selected, so both are tested; without a selection
  // it beeps and stays open.
  if (row < 0 || list_->selectedItems().isEmpty()) {
    ConsoleBeep(880, 100);
    return;
  }
  // Row 0 is record 1. Show acts on the viewer's own file, so the choice is already made when the
  // dialog returns; an error leaves the dialog open for another choice.
  const uint32_t rc = file_.Show(static_cast<uint32_t>(row) + 1);
  if (rc == 13) {
    ShowNotCompatible(state_, this);
    return;
  }
  if (rc != 0) {
    ShowError(state_, this, static_cast<int32_t>(rc), kContextGraphFile);
    return;
  }
  done(1);
}

void GraphFileContentsDialog::closeEvent(QCloseEvent* event) {
  // Closed from its title bar: the record on display stays.
  event->ignore();
  done(1);
}

// The handlers hold references, so the state, graph and jobs must live as long as the window can
// run these commands.
void InstallCaptureCommands(MainWindow& window, ConsoleState& state, ConsoleGraph& graph,
                            PrintJobs& jobs) {
  window.SetCommand(IDM_CAPTURE_GRAPH,
                    [&window, &state, &graph] { (void)CaptureGraph(state, graph, &window); });
  window.SetCommand(IDM_DISPLAY_CAPTURE, [&state, &jobs] {
    // Each command opens a further viewer with its own file; the pointer can be dropped because
    // the viewer deletes itself on close.
    auto* viewer = new CaptureViewer(state, jobs);
    viewer->show();
  });
}

}  // namespace gravelock::console
