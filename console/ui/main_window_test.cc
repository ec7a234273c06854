// The main window under QTest, offscreen: menus, title, read-only, the
// graph switch's start-up report, Select Server, help, position saving,
// accessibility, and a request that keeps the window painting and
// answering its close box while it waits for a busy pipe.
#include "console/ui/main_window.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTimer>
#include <QWindow>
#include <QtTest>
#include <chrono>
#include <memory>
#include <thread>

#include "console/console_state.h"
#include "console/graph_seam.h"
#include "console/help_library.h"
#include "console/ids.h"
#include "console/menu_model.h"
#include "console/network_api.h"
#include "console/profile_rules.h"
#include "console/requests.h"
#include "console/testing/service_fixture.h"
#include "console/ui/account_list.h"
#include "console/ui/client_widget.h"
#include "console/ui/desktop_seams.h"
#include "console/ui/entry_dialog.h"
#include "console/ui/help_window.h"
#include "console/ui/product_dialog.h"
#include "console/ui/request_runner.h"
#include "console/ui/show_error.h"
#include "platform/pipe.h"
#include "platform/rundir.h"

using namespace gravelock;
using namespace gravelock::console;

namespace {

// Drives a real MainWindow inside one process and checks what a user would see, hear or find in
// the profile. main points the environment at a private directory before Qt starts, and the tests
// share it, so each Console first removes the profile and beep log left by the one before. A test
// may change the profile between constructing a Console and calling Open, which reads it and
// creates the window. Error boxes are recorded in errors as ShownError entries instead of being
// shown. Dialogs block their caller, so OnNextModal has to be armed before the menu item is
// triggered.
struct ShownError {
  QString title;
  QString line;
};

// The process's private directory. The environment that points into it is
// set once, before QtTest's watchdog thread exists: a setenv while another
// thread reads the environment can crash, so no test changes it.
platform::TempDir* processDir = nullptr;

// Needs processDir, which main sets before any test runs.
std::string ProcessPath(const std::string& name) { return processDir->Join(name); }

// A fresh embedded domain at $GRAVELOCK_DOMAIN with the given users.
bool CreateDomain(const std::vector<std::string>& users) {
  // The tool gets no path here: the domain's place comes from the environment that main sets. The
  // first step that fails ends the work with false.
  if (testing::RunProgram(DOMAINCTL_PATH, {"init", "--name", "DEMO", "--force"}) != 0) return false;
  for (const std::string& user : users) {
    if (testing::RunProgram(DOMAINCTL_PATH, {"user", "add", user}) != 0) return false;
  }
  return true;
}

// One console as start-up builds it; its profile and beeps start empty.
struct Console {
  // The first member, so the old files are gone before state and the others are constructed.
  struct Dir {
    Dir() {
      std::remove(ConsoleProfilePath().c_str());
      std::remove(ProcessPath("beeps.log").c_str());
    }
    std::string Join(const std::string& name) const { return ProcessPath(name); }
  } dir;
  ConsoleState state;
  NetworkApi api;
  // Makes the graph's start fail with code 50, which the tests see as an error box.
  UnavailableSampler sampler;
  std::unique_ptr<MainWindow> window;
  std::vector<ShownError> errors;
  DesktopSeams seams;

  Console() {
    (void)platform::EnsureDirectory(dir.Join("config/gravelock"), 0700);
    state.hini.Load(ConsoleProfilePath());
    // Answers 1 at once without opening a box, so no modal loop can hold up a test.
    seams.errorBox = [this](QWidget*, const QString& title, const QString& line) {
      errors.push_back({title, line});
      return 1;
    };
    state.seams = &seams;
  }
  // Members go in reverse order, which would destroy seams and errors before window. The reset
  // takes the window down while all it refers to still exists.
  ~Console() { window.reset(); }
  void Open(bool bindApi) {
    uint32_t code = 0;
    // Without the binding the authority check leaves the console read-only, which many tests use
    // to do without a domain.
    if (bindApi) QCOMPARE(api.Bind(NETAPI_MODULE_PATH, &code), 1);
    // Reads the profile held in memory, so values a test wrote to state.hini before Open count.
    // The 1024 x 768 screen gives the default position.
    ReadConsoleProfile(state.hini, DefaultTaskPosition(1024, 768), &state);
    // Has to be set before Create, which starts the graph.
    state.graphSampler = &sampler;
    window = std::make_unique<MainWindow>(state);
    window->Create(api);
  }
  std::string Beeps() const { return platform::ReadAll(dir.Join("beeps.log")); }
};

// Closes the next modal dialog after running change on it.
void OnNextModal(std::function<void(QWidget*)> change) {
  // Fires in the event loop that the dialog's exec runs. If no dialog is up yet it arms itself
  // again. change must end the dialog itself, usually by clicking a button, or exec does not
  // return.
  QTimer::singleShot(0, [change] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr) {
      OnNextModal(change);
      return;
    }
    change(modal);
  });
}

}  // namespace

// QTest runs each private slot as one test, in the order written. Most build their own Console, so
// little but the process directory carries over.
class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void MenusHaveEveryIdAndTextAndAReadOnlyConsoleDisablesItem259() {
    Console c;
    c.Open(false);  // no module: read-only
    QCOMPARE(c.state.readOnly, 1u);
    // The server name is still empty, so the title ends after the dash.
    QCOMPARE(c.window->windowTitle(), QString("Gravelock - "));
    QList<QAction*> bar = c.window->menuBar()->actions();
    QCOMPARE(bar.size(), static_cast<qsizetype>(MainMenu().size()));
    int row = 0;
    for (const Submenu& submenu : MainMenu()) {
      QAction* top = bar[row++];
      QCOMPARE(top->text(), QString::fromStdString(ToQtMnemonic(submenu.text)));
      QCOMPARE(top->data().toInt(), submenu.id);
      for (const MenuItem& item : submenu.items) {
        if (item.text == nullptr) continue;
        QAction* action = c.window->Action(item.id);
        QVERIFY2(action != nullptr, item.text);
        QCOMPARE(action->data().toInt(), item.id);
        QVERIFY(top->menu()->actions().contains(action));
        // The graph item's text follows the graph's state and so differs from the model's; the
        // graph test checks it.
        if (item.id != IDM_GRAPH_ON_OFF)
          QCOMPARE(action->text(), QString::fromStdString(ToQtMnemonic(item.text)));
        // Read-only disables the settings item alone, so each other item must be enabled.
        QCOMPARE(action->isEnabled(), item.id != IDM_SERVICE_SETTINGS);
      }
    }
    QCOMPARE(c.window->Action(IDM_SERVICE_SETTINGS)->text(), QString("&Gravelock"));
    QCOMPARE(c.window->Action(IDM_GENERAL_HELP)->shortcut(),
             QKeySequence(QKeySequence::HelpContents));
  }

  void AnAdministratorGetsTheControllerInTheTitle() {
    Console c;
    QVERIFY(CreateDomain({}));
    c.Open(true);
    QCOMPARE(c.state.readOnly, 0u);
    // With nothing saved, the name comes from the domain: for a computer called HOST the title is
    // "Gravelock - \\HOST".
    const QString server = QString::fromStdString("\\\\" + platform::ComputerName());
    QCOMPARE(c.window->windowTitle(), "Gravelock - " + server);
    QVERIFY(c.window->Action(IDM_SERVICE_SETTINGS)->isEnabled());
    QVERIFY(c.state.pipeMutexCreated);
  }

  void TheGraphStartsAtStartUpAndReportsItsFailedStart() {
    Console c;
    c.Open(false);
    // The failure is reported by a posted message, so until the event loop runs the item still
    // offers Stop and graphIdle is 0. The QTRY line below runs the loop.
    QCOMPARE(c.window->Action(IDM_GRAPH_ON_OFF)->text(), QString("Stop &Graphing"));
    QCOMPARE(c.state.graphIdle.load(), 0u);
    QTRY_COMPARE(c.errors.size(), size_t{1});
    QCOMPARE(c.errors[0].title, QString("Unknown Result"));
    QCOMPARE(c.errors[0].line, QString("  50: The network request is not supported"));
    QCOMPARE(c.window->Action(IDM_GRAPH_ON_OFF)->text(), QString("&Begin Graphing"));
    QCOMPARE(c.state.graphIdle.load(), 1u);
    // Begin again from the menu: the same report.
    c.window->Action(IDM_GRAPH_ON_OFF)->trigger();
    QTRY_COMPARE(c.errors.size(), size_t{2});
  }

  void AutoGraphOffStartsIdle() {
    Console c;
    // A stored 1 switches the automatic start off. It must be written before Open reads the
    // profile.
    const uint8_t off = 1;
    c.state.hini.WriteData(kAppConsole, kKeyAutoGraph, &off, 1);
    c.Open(false);
    QCOMPARE(c.window->Action(IDM_GRAPH_ON_OFF)->text(), QString("&Begin Graphing"));
    // Gives a graph that had started after all the time to report its failure.
    QTest::qWait(50);
    QVERIFY(c.errors.empty());
  }

  void ASecondConsoleBeepsAndStillRuns() {
    Console c;
    platform::NamedLock other;
    // Takes the lock under the name Create uses, so the console's own attempt fails as it would
    // beside a second console.
    QCOMPARE(other.Create(platform::UserRunDir(), "\\SEM32\\GRVKPIP"), 0u);
    c.Open(false);
    QVERIFY(!c.state.pipeMutexCreated);
    QVERIFY(c.Beeps().find("880 100") != std::string::npos);
    QVERIFY(c.window->isVisible());
  }

  void SelectServerWritesOnlyAChangedName() {
    Console c;
    c.Open(false);
    // Armed first, because trigger() returns only when the dialog has closed.
    OnNextModal([](QWidget* modal) {
      QCOMPARE(modal->windowTitle(), QString("Server Name"));
      auto* entry = modal->findChild<QLineEdit*>("entry203");
      QCOMPARE(entry->maxLength(), 17);
      // No help library in this console: Help is disabled.
      QVERIFY(!modal->findChild<QPushButton*>("button202")->isEnabled());
      entry->setText("\\\\NEWSERVER");
      modal->findChild<QPushButton*>("button1")->click();
    });
    c.window->Action(IDM_SELECT_SERVER)->trigger();
    QCOMPARE(c.window->windowTitle(), QString("Gravelock - \\\\NEWSERVER"));
    // A second Profile loaded from the file shows that the name reached the disk and not just the
    // console's memory.
    platform::Profile saved;
    saved.Load(ConsoleProfilePath());
    QCOMPARE(saved.QueryString(kAppConsole, kKeyServerName, ""), std::string("\\\\NEWSERVER"));

    // The same name again: nothing is written.
    QVERIFY(std::remove(ConsoleProfilePath().c_str()) == 0);
    OnNextModal([](QWidget* modal) { modal->findChild<QPushButton*>("button1")->click(); });
    c.window->Action(IDM_SELECT_SERVER)->trigger();
    QVERIFY(platform::ReadAll(ConsoleProfilePath()).empty());
    // Cancel changes nothing either.
    OnNextModal([](QWidget* modal) {
      modal->findChild<QLineEdit*>("entry203")->setText("\\\\OTHER");
      modal->findChild<QPushButton*>("button2")->click();
    });
    c.window->Action(IDM_SELECT_SERVER)->trigger();
    QCOMPARE(c.window->windowTitle(), QString("Gravelock - \\\\NEWSERVER"));
  }

  void HelpShowsItsPanelsAndIsAbsentWithoutALibrary() {
    Console c;
    // Set in the state before Open, as start-up would have it; the window reads the pointer anew
    // for each command.
    HelpWindow help(QString::fromStdString(FindHelpLibrary(HelpSearchDirs())));
    c.state.hwndHelp = &help;
    c.Open(false);
    c.window->Action(IDM_GENERAL_HELP)->trigger();
    QVERIFY(help.isVisible());
    QCOMPARE(help.windowTitle(), QString("Gravelock Help"));
    // The general panel is an anchor in the contents page, while the index and the page on using
    // help are files of their own.
    QCOMPARE(help.CurrentSource(), QString("Gravedesk.html#panel30000"));
    c.window->Action(IDM_HELP_INDEX)->trigger();
    QCOMPARE(help.CurrentSource(), QString("index.html"));
    c.window->Action(IDM_USING_HELP)->trigger();
    QCOMPARE(help.CurrentSource(), QString("using.html"));
    c.window->Action(IDM_HELP_CONTENTS)->trigger();
    QCOMPARE(help.CurrentSource(), QString("Gravedesk.html"));
    for (int panel : kHelpPanels) {
      help.DisplayHelp(panel);
      QCOMPARE(help.CurrentSource(), QString("Gravedesk.html#panel%1").arg(panel));
    }
    OnNextModal([](QWidget* modal) {
      auto* button = modal->findChild<QPushButton*>("button202");
      QVERIFY(button->isEnabled());
      modal->findChild<QPushButton*>("button2")->click();
    });
    c.window->Action(IDM_SELECT_SERVER)->trigger();
    // help is declared after c and so destroyed before it; the state must not point to it while
    // the window goes down.
    c.state.hwndHelp = nullptr;
  }

  void APositionIsSavedWhileSavePositionsIsOnAndAFailedWriteBeeps() {
    Console c;
    const uint8_t on = 1;
    // Open copies this into state.savePositions, and without it SavePosition returns early.
    c.state.hini.WriteData(kAppConsole, kKeySavePositions, &on, 1);
    c.Open(false);
    c.window->move(120, 90);
    c.window->resize(700, 420);
    // Waits, because the move and resize events may arrive only once the event loop runs.
    QTRY_VERIFY(platform::ReadAll(ConsoleProfilePath()).find("Position=hex:") != std::string::npos);
    platform::Profile saved;
    saved.Load(ConsoleProfilePath());
    ConsoleState back;
    ReadConsoleProfile(saved, {}, &back);
    QCOMPARE(back.position.cx, 700);
    QCOMPARE(back.position.cy, 420);

    // The directory does not exist, so the next save fails. Saving itself stays on, since
    // state.savePositions was read by Open.
    c.state.hini.Load(c.dir.Join("gone/Gravedesk.INI"));
    c.window->resize(640, 400);
    QTRY_VERIFY(c.Beeps().find("500 500") != std::string::npos);
  }

  // The frame never becomes smaller than its client's 200 x 120, also
  // when the window system resizes it without a window manager to hold it
  // to the size hints (here the platform window is resized directly).
  void TheFrameKeepsTheClientsMinimumSize() {
    Console c;
    c.Open(false);
    QVERIFY(QTest::qWaitForWindowExposed(c.window.get()));
    // Goes past QWidget's own minimum size, as a bare window system would.
    c.window->windowHandle()->resize(60, 40);
    QApplication::processEvents();
    // The growth comes from a zero timer, so it needs further turns of the event loop.
    QTRY_VERIFY(c.window->windowHandle()->width() >= 200);
    QVERIFY(c.window->windowHandle()->height() >= c.window->minimumSizeHint().height());
    QCOMPARE(c.window->size(), c.window->windowHandle()->size());
    QVERIFY(c.window->client()->width() >= 200);
    QVERIFY(c.window->client()->height() >= 120);
  }

  void TheLogoDialogClosesByItselfOrWaitsForOk() {
    ProductDialog shortLogo(IDD_PRODUCT_INFO, nullptr);
    // The timer ends the dialog with 1, the same result as OK.
    shortLogo.DismissAfter(100);
    QCOMPARE(shortLogo.exec(), 1);

    ProductDialog stay(IDD_PRODUCT_INFO, nullptr);
    // A negative time means no timer: the dialog must still be up after 400 ms, four times the
    // delay used above, and then closes by its button.
    stay.DismissAfter(-1);
    bool stillUp = false;
    QTimer::singleShot(400, [&] {
      stillUp = stay.isVisible();
      stay.findChild<QPushButton*>("button1")->click();
    });
    QCOMPARE(stay.exec(), 1);
    QVERIFY(stillUp);
  }

  void EveryMenuItemReportsItsTextToAccessibility() {
    Console c;
    c.Open(false);
    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(c.window->menuBar());
    QVERIFY(bar != nullptr);
    QCOMPARE(bar->childCount(), 4);
    // Names are reported without the mnemonic mark that the menu text carries.
    QCOMPARE(bar->child(0)->text(QAccessible::Name), QString("Config"));
    QCOMPARE(bar->child(3)->text(QAccessible::Name), QString("Help"));
    QMenu* config = c.window->Menu(IDM_CONFIG);
    QAccessibleInterface* menu = QAccessible::queryAccessibleInterface(config);
    QVERIFY(menu != nullptr);
    QStringList names;
    for (int i = 0; i < menu->childCount(); ++i) names << menu->child(i)->text(QAccessible::Name);
    QVERIFY(names.contains("Select Server"));
    QVERIFY(names.contains("Workstation"));
    QVERIFY(names.contains("Exit"));
    QAccessibleInterface* client = QAccessible::queryAccessibleInterface(c.window->client());
    QCOMPARE(client->text(QAccessible::Name), QString("Live logon graph"));
  }

  void AccountRowsAreSortedAndReportTheirColumns() {
    AccountList list(nullptr);
    const std::string sep = kColumnSeparator;
    // Inserted as zed, bob, Amy and expected as Amy, bob, zed, so bob is the item at row 1.
    list.InsertSorted("zed" + sep + "WKS09" + sep + "1" + sep + "No Action");
    list.InsertSorted("bob" + sep + "WKS07" + sep + "3" + sep + "Disabled");
    list.InsertSorted("Amy" + sep + "WKS01" + sep + "1" + sep + "No Action");
    list.show();
    QCOMPARE(list.count(), 3);
    QCOMPARE(list.Texts()[0], "Amy" + sep + "WKS01" + sep + "1" + sep + "No Action");
    // The accessible text puts a comma and a space where the row has its column separator, so a
    // screen reader speaks whole columns.
    QCOMPARE(list.item(1)->data(Qt::AccessibleTextRole).toString(),
             QString("bob, WKS07, 3, Disabled"));
    QAccessibleInterface* view = QAccessible::queryAccessibleInterface(&list);
    QVERIFY(view != nullptr);
    QStringList rows;
    for (int i = 0; i < view->childCount(); ++i) rows << view->child(i)->text(QAccessible::Name);
    QVERIFY2(rows.contains("zed, WKS09, 1, No Action"), qPrintable(rows.join("|")));
    list.ClearItems();
    // A line without separators is reported unchanged.
    list.InsertSorted(kNoWatchedText);
    QCOMPARE(list.item(0)->data(Qt::AccessibleTextRole).toString(), QString(kNoWatchedText));
  }

  void ARequestReachesTheServiceThroughTheRunner() {
    Console c;
    QVERIFY(CreateDomain({"alice"}));
    testing::TestService service;
    QVERIFY(service.Start(processDir->path(), {"/E=3"}));
    c.Open(true);
    protocol::ManagementMessage message;
    message.code = protocol::CMD_GET_SETTINGS;
    // message is both request and answer: a result of 0 says the exchange worked, and value then
    // holds what the service filled in.
    QCOMPARE(RunRequest(c.state, [&] { return TransactRequest(c.state, &message); }), 0u);
    QCOMPARE(message.value, protocol::SETTINGS_MARKER);
  }

  void AWaitingRequestKeepsPaintingAndAnswersTheCloseBox() {
    Console c;
    c.Open(false);
    // Waiting for this report first keeps it out of the request's wait below.
    QTRY_COMPARE(c.errors.size(), size_t{1});  // the graph's start-up report
    // The pipe's one instance is taken for the whole test, so the request
    // would wait 20 times 500 ms.
    QCOMPARE(platform::EnsureDirectory(platform::ClientPipeDir() + "/PIPE", 0755), 0u);
    platform::PipeServer server;
    QCOMPARE(server.Create(platform::ClientPipeDir() + "/PIPE/GMANAGE"), 0u);
    platform::PipeEnd served;
    // Connect waits for a client, so it runs on a second thread while this one opens the pipe.
    std::thread accept([&] { (void)server.Connect(&served); });
    platform::PipeEnd holder;
    const uint32_t held = platform::PipeOpen(platform::ClientPipeDir() + "/PIPE/GMANAGE", &holder);
    // Joined before held is checked: a failing QCOMPARE returns from the test, and destroying a
    // thread that was not joined would end the process.
    accept.join();
    QCOMPARE(held, 0u);

    const int paintsBefore = c.window->client()->paintCount();
    int paintsDuring = -1;
    // Both timers fire while RunRequest waits. The update at 600 ms must have been painted by 1200
    // ms, when the count is taken and the window is told to close.
    QTimer::singleShot(600, [&] { c.window->client()->update(); });
    QTimer::singleShot(1200, [&] {
      paintsDuring = c.window->client()->paintCount();
      c.window->close();  // as the close box does
    });
    const auto begin = std::chrono::steady_clock::now();
    protocol::ManagementMessage message;
    message.code = protocol::CMD_GET_STATISTICS;
    const uint32_t rc = RunRequest(c.state, [&] { return TransactRequest(c.state, &message); });
    const auto waited = std::chrono::steady_clock::now() - begin;
    QCOMPARE(rc, 95u);  // stopped waiting because the console is closing
    // The full wait would be 20 times 500 ms, or 10 seconds. Closing comes at 1.2 seconds, so a
    // limit of 4 tells an early return from a full wait with room for a slow machine.
    QVERIFY(waited < std::chrono::seconds(4));
    QVERIFY(paintsDuring > paintsBefore);
    QCOMPARE(c.state.hPipe.load(), nullptr);
    // The first close was refused while the request ran; the window goes at a later check by
    // CloseWhenIdle, so this has to wait.
    QTRY_VERIFY(!c.window->isVisible());
    server.Disconnect(&served);
    server.Close();
  }
};

// dir is declared first and so outlives the application and the test object, which use files in
// it.
int main(int argc, char** argv) {
  platform::TempDir dir;
  processDir = &dir;
  setenv("XDG_CONFIG_HOME", dir.Join("config").c_str(), 1);
  setenv("GRAVELOCK_RUNDIR", dir.Join("run").c_str(), 1);
  setenv("GRAVELOCK_BEEP_LOG", dir.Join("beeps.log").c_str(), 1);
  setenv("GRAVELOCK_DOMAIN", dir.Join("domain.db").c_str(), 1);
  // Settings from the caller's own environment must not decide which help or network library the
  // tests find.
  unsetenv("GRAVELOCK_HELP");
  unsetenv("GRAVELOCK_NETAPI");
  QApplication app(argc, argv);
  MainWindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "main_window_test.moc"
