// The main frame.
#include "console/ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QResizeEvent>
#include <QScreen>
#include <QStatusBar>
#include <QThread>
#include <QTimer>

#include "console/entry_dialog_params.h"
#include "console/graph_seam.h"
#include "console/help_library.h"
#include "console/ids.h"
#include "console/menu_model.h"
#include "console/network_api.h"
#include "console/ui/client_widget.h"
#include "console/ui/entry_dialog.h"
#include "console/ui/product_dialog.h"
#include "console/ui/request_runner.h"
#include "console/ui/show_error.h"
#include "platform/beep.h"
#include "platform/rundir.h"

namespace gravelock::console {
namespace {

// Builds the main frame and turns menu triggers, posted messages and window events into calls on
// the shared ConsoleState. The constructor makes the client area and the menus. Create must
// follow: it connects the link, places and shows the frame, and starts the graph last. Each menu
// action passes its id to Command, which handles some ids itself and looks up the rest in
// commands_. Link messages are posted to the client widget and come back through OnUserMessage,
// while moves and resizes end in SavePosition.
QString Text(std::string_view text) { return QString::fromStdString(ToQtMnemonic(text)); }

}  // namespace

void ConsoleBeep(uint32_t frequencyHz, uint32_t durationMs) {
  platform::Beep(frequencyHz, durationMs);
  // The desktop's bell belongs to the window thread; a print job's beep is
  // passed there.
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  if (QThread::currentThread() == app->thread()) {
    QApplication::beep();
  } else {
    // Queued with app as context, so the bell rings in the window thread's event loop and the
    // calling thread does not wait for it.
    QMetaObject::invokeMethod(
        app, [] { QApplication::beep(); }, Qt::QueuedConnection);
  }
}

bool KeepLeastSize(QWidget* window, const QSize& size) {
  // The larger of the layout's hint and the explicit minimum, taken per dimension. With a least
  // size of 200 x 150, a window of 300 x 40 grows to 300 x 150 and keeps its width.
  const QSize least = window->minimumSizeHint().expandedTo(window->minimumSize());
  if (size.width() >= least.width() && size.height() >= least.height()) return false;
  QPointer<QWidget> guarded(window);
  // Runs from the event loop, after the resize event that led here is done, and takes the size the
  // window has by then.
  QTimer::singleShot(0, window, [guarded, least] {
    if (guarded) guarded->resize(guarded->size().expandedTo(least));
  });
  return true;
}

MainWindow::MainWindow(ConsoleState& state) : QMainWindow(nullptr), state_(state) {
  setObjectName("GravedeskWindow");
  client_ = new ClientWidget(this);
  setCentralWidget(client_);
  client_->SetMessageHandler(
      [this](int message, uint32_t param) { OnUserMessage(message, param); });
  BuildMenus();
  // Shown only to tell that a running graph failed.
  statusBar()->setObjectName("graphStatus");
  statusBar()->hide();
  setWindowIcon(QIcon::fromTheme("gravedesk", QIcon(":/gravedesk.png")));
  state_.hwndFrame = this;
  state_.hwndMenu = menuBar();
}

MainWindow::~MainWindow() {
  // Must come first: after this nothing more is posted to the client, which the base class deletes
  // once this body has ended.
  state_.client.Disconnect();
  state_.hwndClient = nullptr;
  state_.hwndFrame = nullptr;
  state_.hwndMenu = nullptr;
}

void MainWindow::BuildMenus() {
  QMenuBar* bar = menuBar();
  bar->setAccessibleName(tr("Menu bar"));
  for (const Submenu& submenu : MainMenu()) {
    QMenu* menu = bar->addMenu(Text(submenu.text));
    menu->setObjectName(QString("menu%1").arg(submenu.id));
    menu->menuAction()->setData(submenu.id);
    menus_[submenu.id] = menu;
    for (const MenuItem& item : submenu.items) {
      // An item without text is a separator; it gets no entry in actions_, so Action finds nothing
      // for it.
      if (item.text == nullptr) {
        menu->addSeparator();
        continue;
      }
      QAction* action = menu->addAction(Text(item.text));
      action->setObjectName(QString("item%1").arg(item.id));
      action->setData(item.id);
      // Copied so that the lambda holds the id itself and not a reference to the loop's item.
      const int id = item.id;
      connect(action, &QAction::triggered, this, [this, id] { Command(id); });
      actions_[id] = action;
    }
  }
  // The help key shows the general panel, as the help menu's first item.
  actions_[IDM_GENERAL_HELP]->setShortcut(QKeySequence::HelpContents);
}

// Null for an id that is not in the menus. Create and SetGraphItemText use the result unchecked,
// so their ids must stay in MainMenu().
QAction* MainWindow::Action(int id) const {
  auto it = actions_.find(id);
  return it == actions_.end() ? nullptr : it->second;
}

QMenu* MainWindow::Menu(int id) const {
  auto it = menus_.find(id);
  return it == menus_.end() ? nullptr : it->second;
}

void MainWindow::Create(const NetworkApi& api) {
  // 1. The state and the client window.
  state_.hwndClient = client_;
  // Posted under the link's lock, which the destructor takes to
  // disconnect before the client goes: the widget is alive for every post.
  ClientWidget* client = client_;
  // Both callbacks only hand work to the client's own thread. postEvent takes over the event, and
  // the update is queued when the call comes from another thread.
  state_.client.Connect(
      [client](int message, uint32_t param) {
        QCoreApplication::postEvent(client, new UserMessageEvent(message, param));
      },
      [client] { QMetaObject::invokeMethod(client, [client] { client->update(); }); });
  // 2. Place and show the frame.
  move(state_.position.x, state_.position.y);
  // created_ is still false, so the events that placing and showing the frame cause here save
  // nothing.
  resize(state_.position.cx, state_.position.cy);
  show();
  activateWindow();
  // 3.-5. Authority, title, read-only.
  CheckAdministratorAuthority(api, state_);
  UpdateTitle();
  // Depends on the authority check above, which settles readOnly.
  if (state_.readOnly == 1) Action(IDM_SERVICE_SETTINGS)->setEnabled(false);
  // 6. The named mutex.
  const uint32_t rc = state_.hmtxPipe.name.Create(platform::UserRunDir(), "\\SEM32\\GRVKPIP");
  // A failure is not fatal: the console beeps, remembers it and runs on.
  state_.pipeMutexCreated = rc == 0;
  if (rc != 0) ConsoleBeep(880, 100);
  created_ = true;
  // 7. The graph.
  GraphAutostart(state_, *this);
}

void MainWindow::UpdateTitle() {
  setWindowTitle(QString::fromStdString(TitleText(state_.ServerNameCopy())));
}

// Replaces an earlier command for the id. An empty function counts as none, and ids that Command
// handles in its switch never get as far as this map.
void MainWindow::SetCommand(int id, std::function<void()> command) {
  commands_[id] = std::move(command);
}

void MainWindow::SetPrinterDialog(std::function<void(PrinterChoice&)> dialog) {
  printerDialog_ = std::move(dialog);
}

void MainWindow::Command(int id) {
  // While this is null the four help items do nothing, without a beep.
  HelpInstance* help = state_.hwndHelp;
  switch (id) {
    case IDM_SELECT_SERVER:
      SelectServer();
      return;
    case IDM_PRINTING:
      SelectPrinter();
      return;
    case IDM_EXIT:
      // Goes through closeEvent, so Exit also waits for a running request.
      close();
      return;
    case IDM_GRAPH_ON_OFF:
      GraphOnOff(state_, *this);
      return;
    case IDM_GENERAL_HELP:
      if (help != nullptr) help->DisplayHelp(HELP_GENERAL);
      return;
    case IDM_HELP_CONTENTS:
      if (help != nullptr) help->HelpContents();
      return;
    case IDM_HELP_INDEX:
      if (help != nullptr) help->HelpIndex();
      return;
    case IDM_USING_HELP:
      if (help != nullptr) help->DisplayHelp(0);
      return;
    case IDM_PRODUCT_INFO:
    case IDM_SUPPORT: {
      ProductDialog dialog(id == IDM_SUPPORT ? IDD_SUPPORT : IDD_PRODUCT_INFO, this);
      dialog.exec();
      return;
    }
    default:
      break;
  }
  // An id that has no menu text is dropped silently, even if a command was set for it; a menu item
  // without a command beeps instead.
  if (MainMenuText(id).empty()) return;
  auto it = commands_.find(id);
  if (it != commands_.end() && it->second) {
    it->second();
  } else {
    ConsoleBeep(880, 100);
  }
}

void MainWindow::SelectServer() {
  EntryDialogParams params;
  params.state = &state_;
  params.helpPanel = HELP_SERVER_NAME;
  params.textLimit = kServerNameSize - 1;
  params.title = "Server Name";
  params.value = state_.ServerNameCopy();
  EntryDialog dialog(params, this);
  // params.value carries the old name in and the entered one out. Any result but 1 (OK), or an
  // unchanged name, leaves state and profile alone.
  if (dialog.exec() != 1 || !ServerNameChanged(state_.ServerNameCopy(), params.value)) return;
  const uint32_t rc = ApplyServerName(state_, params.value);
  UpdateTitle();
  (void)rc;  // the profile keeps the name in memory; the next save writes it
}

void MainWindow::SelectPrinter() {
  // Read afresh each time. The dialog gets this local by reference and nothing is written back
  // here, so keeping a new choice is up to the dialog.
  PrinterChoice choice = ReadPrinterChoice(state_.hini);
  if (printerDialog_) {
    printerDialog_(choice);
  } else {
    ConsoleBeep(880, 100);
  }
}

void MainWindow::SetGraphItemText(std::string_view text) {
  Action(IDM_GRAPH_ON_OFF)->setText(Text(text));
}

void MainWindow::ShowGraphError(uint32_t code) {
  ShowError(state_, client_, static_cast<int32_t>(code), ERRCTX_GRAPH_STOPPED);
}

void MainWindow::ShowGraphFailure(std::string_view text) {
  if (text.empty()) {
    if (statusBar()->isVisible()) statusBar()->hide();
    statusBar()->clearMessage();
    return;
  }
  // The size is passed because a string_view need not end in a null.
  statusBar()->showMessage(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  statusBar()->show();
}

// Runs on the window thread, as the client receives these as events; other message numbers are
// ignored.
void MainWindow::OnUserMessage(int message, uint32_t param) {
  if (message == WMU_GRAPH_STARTED) GraphStarted(state_, *this);
  if (message == WMU_GRAPH_STOPPED) GraphStopped(state_, *this, param);
  if (message == WMU_GRAPH_FAILED) GraphFailed(state_, *this, param);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // RunRequest serves events while it waits, so a close can arrive with the request still on the
  // stack below.
  if (RequestRunning()) {
    // Answer at once: the request stops waiting for the pipe, and the
    // window closes as soon as it has returned.
    state_.stopWaits = true;
    event->ignore();
    CloseWhenIdle();
    return;
  }
  event->accept();
  QCoreApplication::quit();
}

void MainWindow::CloseWhenIdle() {
  // One shot per call, armed again while the request runs. The final close() enters closeEvent
  // once more, which then accepts.
  QTimer::singleShot(50, this, [this] {
    if (RequestRunning()) {
      CloseWhenIdle();
    } else {
      close();
    }
  });
}

FramePosition MainWindow::QueryFramePosition() const {
  // x and y include the window's frame, width and height do not. That is what move and resize take
  // in Create, so a saved position comes back unshifted.
  FramePosition p{x(), y(), width(), height()};
  if (isMinimized()) p.x = kMinimisedX;
  if (isMaximized() && screen() != nullptr) p.cx = screen()->geometry().width();
  return p;
}

void MainWindow::SavePosition() {
  // Until Create has finished, or with saving switched off, the profile is not touched.
  if (!created_ || state_.savePositions == 0) return;
  const FramePosition position = QueryFramePosition();
  const int32_t screenWidth = screen() != nullptr ? screen()->geometry().width() : 0;
  if (!ShouldSavePosition(position, screenWidth)) return;
  if (WritePosition(state_.hini, position) != 0) ConsoleBeep(500, 500);
}

void MainWindow::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  SavePosition();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  // A size that is too small is not saved; the delayed growth brings another resize event, and
  // that one is.
  if (KeepLeastSize(this, event->size())) return;
  client_->update();
  SavePosition();
}

}  // namespace gravelock::console
