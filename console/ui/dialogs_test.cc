// The Config and Status dialogs under QTest, offscreen, against a real
// gravemon on a temporary domain: the counters, the Details list sorted
// whatever order the service sends, Clear (No leaves the list, Yes
// enables the account in the domain), a non-administrator never clearing,
// what the settings dialog sends, and the graph and workstation options.
#include <zlib.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTimer>
#include <QtTest>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "console/console_state.h"
#include "console/dialog_units.h"
#include "console/graph_seam.h"
#include "console/help_library.h"
#include "console/ids.h"
#include "console/network_api.h"
#include "console/profile_rules.h"
#include "console/requests.h"
#include "console/settings_rules.h"
#include "console/status_rules.h"
#include "console/testing/service_fixture.h"
#include "console/ui/account_list.h"
#include "console/ui/config_dialogs.h"
#include "console/ui/desktop_seams.h"
#include "console/ui/dialog_commands.h"
#include "console/ui/help_window.h"
#include "console/ui/main_window.h"
#include "console/ui/show_error.h"
#include "console/ui/status_dialogs.h"
#include "platform/file.h"
#include "platform/pipe.h"
#include "platform/rundir.h"

using namespace gravelock;
using namespace gravelock::console;

namespace {

const std::string kSep = kColumnSeparator;

struct ShownError {
  QString title;
  QString line;
};

// A sampler that only counts its wake-ups.
class CountingSampler final : public GraphSampler {
 public:
  bool running = false;
  int wakes = 0;
  bool Start(ConsoleState&) override { return false; }
  bool Wake() override {
    ++wakes;
    return true;
  }
  bool HasThread() const override { return running; }
  void Join() override {}
};

// A console in a private directory with a domain and, once started, a
// real service; administrator or not.
struct Rig {
  testing::TestDomain domain;
  platform::ScopedEnv config{"XDG_CONFIG_HOME", domain.dir().Join("config")};
  testing::TestService service;
  ConsoleState state;
  NetworkApi api;
  CountingSampler sampler;
  std::vector<ShownError> errors;
  DesktopSeams seams;

  Rig() {
    (void)platform::EnsureDirectory(domain.dir().Join("config/gravelock"), 0700);
    state.hini.Load(ConsoleProfilePath());
    state.graphSampler = &sampler;
    seams.errorBox = [this](QWidget*, const QString& title, const QString& line) {
      errors.push_back({title, line});
      return 1;
    };
    state.seams = &seams;
  }
  // The service logs to <logDir>/GraveMON.LOG (the private directory's
  // when none is given).
  bool Start(const std::vector<std::string>& users, std::vector<std::string> args,
             std::string logDir = "") {
    if (!domain.Create(users)) return false;
    return service.Start(logDir.empty() ? domain.dir().path() : logDir, std::move(args));
  }
  // As start-up's authority check makes it: an administrator with the
  // controller as server, or (without the network API) read-only.
  void Admit(bool administrator) {
    if (administrator) {
      uint32_t code = 0;
      QCOMPARE(api.Bind(NETAPI_MODULE_PATH, &code), 1);
    }
    CheckAdministratorAuthority(api, state);
    QCOMPARE(state.readOnly, administrator ? 0u : 1u);
  }
  std::string Beeps() const { return domain.Beeps(); }

  // gravemon over the host backend taking only the PAM module's reports
  // (it reads no sshd log, and with no failure reported it changes no
  // account of this machine), with the given settings lines and files of
  // its state directory, once its output has the line ready.
  bool StartHost(const std::string& settings, const std::map<std::string, std::string>& files,
                 const std::string& ready) {
    const std::string state = domain.dir().Join("state");
    if (platform::EnsureDirectory(state, 0700) != 0) return false;
    for (const auto& [name, contents] : files) {
      if (platform::ReplaceFileAtomically(state + "/" + name, contents, 0600) != 0) return false;
    }
    const std::string conf = domain.dir().Join("gravelock.conf");
    const std::string text =
        "backend = host\naudit_source = pam\nstate_directory = " + state + "\n" + settings;
    if (platform::ReplaceFileAtomically(conf, text, 0600) != 0) return false;
    hostSettings.emplace("GRAVELOCK_CONFIG", conf);
    if (!service.Start(domain.dir().path(), {"/E=3", "/W=10"})) return false;
    for (int i = 0; i < 500; ++i) {
      if (platform::ReadAll(domain.dir().Join("gravemon.out")).find(ready) != std::string::npos)
        return true;
      QTest::qWait(10);
    }
    return false;
  }
  std::string Log() const { return platform::ReadAll(domain.dir().Join("GraveMON.LOG")); }
  std::string BlocksFile() const { return platform::ReadAll(domain.dir().Join("state/blocks")); }

  std::optional<platform::ScopedEnv> hostSettings;
};

// What `domainctl user show` says of user.
std::string ShowUser(const std::string& user) {
  const std::string command = std::string(DOMAINCTL_PATH) + " user show " + user;
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  return out;
}

// Runs change on the next modal window (after the current one, when
// given), however soon it shows; a window change left open (a failed
// check returns early) is closed, so no test waits for ever.
// A wait left over from a test that ended early never acts in the next.
int testGeneration = 0;

void OnNextModal(std::function<void(QWidget*)> change, QWidget* current = nullptr,
                 int generation = -1) {
  if (generation < 0) generation = testGeneration;
  QTimer::singleShot(10, [change, current, generation] {
    if (generation != testGeneration) return;
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || modal == current) {
      OnNextModal(change, current, generation);
      return;
    }
    QPointer<QWidget> shown(modal);
    change(modal);
    if (shown && shown->isVisible() && QApplication::activeModalWidget() == shown) shown->close();
  });
}

// While it lives, closes every modal window that shows, keeping the last
// one seen.
class ModalWatch {
 public:
  ModalWatch() {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (QWidget* m = QApplication::activeModalWidget()) {
        shown = m;
        m->close();
      }
    });
    timer_.start(20);
  }
  QWidget* shown = nullptr;

 private:
  QTimer timer_;
};

QPushButton* Button(QWidget* dialog, int id) {
  return dialog->findChild<QPushButton*>(QString("button%1").arg(id));
}

// The dialog's size is at least its template's, and it sits in the
// middle of the screen.
void ExpectPlaced(QWidget* dialog, int cx, int cy) {
  const QSize units = DialogUnitsToPixels(dialog->font(), cx, cy);
  QVERIFY2(dialog->width() >= units.width() && dialog->height() >= units.height(),
           qPrintable(QString("%1x%2 < %3x%4")
                          .arg(dialog->width())
                          .arg(dialog->height())
                          .arg(units.width())
                          .arg(units.height())));
  const QRect screen = dialog->screen()->geometry();
  const QPoint centre = dialog->frameGeometry().center();
  QVERIFY(std::abs(centre.x() - screen.center().x()) <= 1);
  QVERIFY(std::abs(centre.y() - screen.center().y()) <= 1);
}

// Refreshes Details until its list has count items (the service sees the
// domain's failures at its next check).
bool WaitForItems(DetailsDialog& details, int count) {
  for (int i = 0; i < 60; ++i) {
    if (details.list()->count() == count) return true;
    QTest::qWait(500);
    Button(&details, IDC_REFRESH)->click();
    QCoreApplication::processEvents();
  }
  return details.list()->count() == count;
}

// A sender that records each change and passes it on.
struct SendLog {
  std::vector<std::pair<uint32_t, uint32_t>> sent;
  ChangeSender Wrap(const ChangeSender& real) {
    return [this, real](protocol::ManagementMessage* m) {
      sent.emplace_back(m->code, m->value);
      return real(m);
    };
  }
};

// Marks the list's present items, so a reload (new items) can be told
// from none, whatever addresses the new items get.
constexpr int kOldItemRole = Qt::UserRole + 50;
void MarkItems(QListWidget* list) {
  for (int i = 0; i < list->count(); ++i) list->item(i)->setData(kOldItemRole, true);
}
bool Reloaded(QListWidget* list) {
  return list->count() > 0 && !list->item(0)->data(kOldItemRole).toBool();
}

uint32_t Query(ConsoleState& state, uint32_t code) {
  protocol::ManagementMessage m;
  m.code = code;
  if (TransactRequest(state, &m) != 0) return 0xFFFFFFFF;
  return m.value;
}

// The service's file of the unfamiliar scope's locks and counts: a
// header ("GRVKUNFL", format 1, the body's length and CRC-32), then the
// records, each its name's length and name, failures, last failure and
// when it was locked (0: counting only), little-endian.
struct ScopeRecord {
  std::string user;
  uint32_t count;
  uint32_t last;
  uint32_t lockedAt;
};
std::string ScopeFile(const std::vector<ScopeRecord>& records) {
  const auto put = [](std::string* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string body;
  put(&body, static_cast<uint32_t>(records.size()));
  for (const ScopeRecord& r : records) {
    body.push_back(static_cast<char>(r.user.size()));
    body += r.user;
    put(&body, r.count);
    put(&body, r.last);
    put(&body, r.lockedAt);
  }
  std::string file = "GRVKUNFL";
  put(&file, 1);
  put(&file, static_cast<uint32_t>(body.size()));
  put(&file, static_cast<uint32_t>(
                 crc32(0L, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
  return file + body;
}

// Every column of every line of list shows whole.
bool ColumnsShowWhole(AccountList* list) {
  for (int i = 0; i < list->count(); ++i) {
    const QStringList columns = ItemColumns(list->Texts()[size_t(i)]);
    const std::vector<ColumnCell> cells = LayOutColumns(
        list->fontMetrics(), columns, list->columnStarts(), list->visualItemRect(list->item(i)));
    for (qsizetype c = 0; c < columns.size(); ++c) {
      if (cells[size_t(c)].text != columns[c]) {
        qWarning("cut: %s", qPrintable(columns[c]));
        return false;
      }
    }
  }
  return true;
}

}  // namespace

class DialogsTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { ++testGeneration; }

  void TheCountersAreTheServicesAndEveryMenuItemOpensItsDialog() {
    Rig r;
    QVERIFY(r.Start({"alice", "bob"}, {"/E=3", "/W=10"}));
    r.Admit(true);
    MainWindow window(r.state);
    InstallDialogCommands(window, r.state);
    protocol::ManagementMessage stats;
    stats.code = protocol::CMD_GET_STATISTICS;
    QCOMPARE(TransactRequest(r.state, &stats), 0u);
    protocol::StatisticsBlock block;
    protocol::DecodeStatistics(stats, &block);

    struct Case {
      int command;
      const char* object;
      const char* title;
      const CounterDialogLayout* layout;
    };
    const Case cases[] = {
        {IDM_OVERVIEW, "dialog800", "Gravelock Overview", &OverviewLayout()},
        {IDM_ACTIONS, "dialog900", "Gravelock Actions", &ActionsLayout()},
    };
    for (const Case& c : cases) {
      CounterDialog dialog(r.state, *c.layout, nullptr);
      dialog.show();
      QCOMPARE(dialog.objectName(), QString(c.object));
      QCOMPARE(dialog.windowTitle(), QString(c.title));
      auto* start = dialog.findChild<QLabel*>("text801");
      QTRY_VERIFY(start->text().startsWith("Start: "));
      QCOMPARE(start->text().size(), 31);
      QVERIFY(Button(&dialog, IDC_REFRESH)->isEnabled());
      for (const CounterGroup& g : c.layout->groups) {
        for (const CounterField& f : g.fields) {
          auto* value = dialog.findChild<QLabel*>(QString("value%1").arg(f.id));
          QVERIFY2(value != nullptr, f.label);
          QCOMPARE(value->text(), QString::number(block.*f.word));
          // Room for ten digits, so no counter is ever cut.
          QVERIFY(value->width() >= value->fontMetrics().horizontalAdvance("4294967295"));
        }
      }
      ExpectPlaced(&dialog, c.layout->cx, c.layout->cy);
      // Help is unavailable in this console: the button is disabled.
      QVERIFY(!Button(&dialog, IDC_HELP)->isEnabled());
      Button(&dialog, DID_OK)->click();
      QCOMPARE(dialog.result(), 1);
      QVERIFY(!dialog.isVisible());
    }
    // The counters follow the service: a failure and a valid logon.
    QVERIFY(r.domain.Fail("bob", "WKS07"));
    QCOMPARE(testing::RunProgram(DOMAINCTL_PATH, {"audit", "logon", "alice", "--from", "WKS03"}),
             0);
    CounterDialog overview(r.state, OverviewLayout(), nullptr);
    overview.show();
    for (int i = 0; i < 60 && overview.findChild<QLabel*>("value809")->text() != "1"; ++i) {
      QTest::qWait(500);
      Button(&overview, IDC_REFRESH)->click();
    }
    QCOMPARE(overview.findChild<QLabel*>("value809")->text(), QString("1"));
    QTRY_COMPARE(overview.findChild<QLabel*>("value808")->text(), QString("1"));
    QCOMPARE(overview.findChild<QLabel*>("value802")->text(), QString("1"));
    QCOMPARE(overview.findChild<QLabel*>("value803")->text(), QString("1"));
    overview.close();
    QCOMPARE(overview.result(), 0);
    QVERIFY(r.errors.empty());

    // The Config items open their dialogs; Cancel closes each with 0.
    const std::pair<int, const char*> config[] = {
        {IDM_SERVICE_SETTINGS, "dialog400"}, {IDM_WORKSTATION, "dialog700"},
        {IDM_GRAPHING, "dialog600"},         {IDM_DETAILS, "dialog1000"},
        {IDM_BLOCKED_SOURCES, "dialog1400"},
    };
    for (const auto& [command, object] : config) {
      QString opened;
      OnNextModal([&](QWidget* modal) {
        opened = modal->objectName();
        modal->close();
      });
      window.Command(command);
      QCOMPARE(opened, QString(object));
    }
    QVERIFY(r.errors.empty());

    // A failed load: "Dialog Will Fail" and the dialog closes with 0.
    r.service.Stop();
    CounterDialog failing(r.state, OverviewLayout(), nullptr);
    QCOMPARE(failing.exec(), 0);
    QCOMPARE(r.errors.size(), size_t{1});
    QCOMPARE(r.errors[0].title, QString("Dialog Will Fail"));
    QCOMPARE(r.errors[0].line, QString("   3: Unable To Open Pipe"));
  }

  void DetailsIsSortedAndClearAsksClearsAndReloads() {
    Rig r;
    QVERIFY(r.Start({"zed", "amy", "bob"}, {"/E=3", "/W=10", "/F=60"}));
    r.Admit(true);
    // The service keeps its records in the order of their first failure:
    // zed, bob, amy.
    QVERIFY(r.domain.Fail("zed", "WKS09"));
    for (int i = 0; i < 3; ++i) QVERIFY(r.domain.Fail("bob", "WKS07"));
    QVERIFY(r.domain.Fail("amy", "WKS01"));

    DetailsDialog details(r.state, nullptr);
    details.show();
    QVERIFY(WaitForItems(details, 3));
    QCOMPARE(details.windowTitle(), QString("Gravelock Details - All Accounts"));
    QCOMPARE(Button(&details, IDC_DETAILS_TOGGLE)->text(), QString("&Disabled"));
    QCOMPARE(details.findChild<QLabel*>("heading1006")->text(), QString("Errors"));
    QCOMPARE(details.findChild<QLabel*>("heading1007")->text(), QString("Status"));
    AccountList* list = details.list();
    QCOMPARE(list->Texts(),
             (std::vector<std::string>{"amy" + kSep + "WKS01" + kSep + "1" + kSep + "No Action",
                                       "bob" + kSep + "WKS07" + kSep + "3" + kSep + "Disabled",
                                       "zed" + kSep + "WKS09" + kSep + "1" + kSep + "No Action"}));
    QCOMPARE(list->item(1)->data(Qt::AccessibleTextRole).toString(),
             QString("bob, WKS07, 3, Disabled"));
    QCOMPARE(list->visualItemRect(list->item(1)).height(), list->fontMetrics().height());
    // The columns at fixed fractions of the row, the headings over them.
    const std::array<int, 4> starts = DetailsColumnStarts(list->viewport()->width());
    QCOMPARE(list->columnStarts(), std::vector<int>(starts.begin(), starts.end()));
    const QLabel* errorsHeading = details.findChild<QLabel*>("heading1006");
    QCOMPARE(errorsHeading->mapTo(&details, QPoint(0, 0)).x(),
             list->viewport()->mapTo(&details, QPoint(starts[2] + 4, 0)).x());
    ExpectPlaced(&details, kDetailsCx, kDetailsCy);
    QVERIFY(Button(&details, IDC_DETAILS_CLEAR)->isEnabled());

    // Clear with nothing selected only beeps.
    list->clearSelection();
    Button(&details, IDC_DETAILS_CLEAR)->click();
    QVERIFY(r.Beeps().find("880 100") != std::string::npos);
    QVERIFY(QApplication::activeModalWidget() == nullptr);

    // The disabled view.
    Button(&details, IDC_DETAILS_TOGGLE)->click();
    QTRY_COMPARE(details.windowTitle(), QString("Gravelock Details - Disabled Accounts"));
    QTRY_COMPARE(list->count(), 1);
    QCOMPARE(Button(&details, IDC_DETAILS_TOGGLE)->text(), QString("&All"));
    QCOMPARE(details.findChild<QLabel*>("heading1006")->text(), QString("Disabled"));
    QCOMPARE(details.findChild<QLabel*>("heading1007")->text(), QString(""));
    QVERIFY(QString::fromStdString(list->Texts()[0])
                .startsWith(QString::fromStdString("bob" + kSep + "WKS07" + kSep)));
    // The disable time shows whole: no column follows it, so it reaches to
    // the row's end.
    const QStringList disabledColumns = ItemColumns(list->Texts()[0]);
    QCOMPARE(disabledColumns.size(), 3);
    const std::vector<ColumnCell> cells =
        LayOutColumns(list->fontMetrics(), disabledColumns, list->columnStarts(),
                      list->visualItemRect(list->item(0)));
    QCOMPARE(cells[2].text, disabledColumns[2]);
    QVERIFY(ShowUser("bob").find("disabled: yes") != std::string::npos);

    // Enter, then No: nothing is sent, the list is not even reloaded.
    list->setCurrentRow(0);
    MarkItems(list);
    QString asked;
    QString question;
    OnNextModal([&](QWidget* modal) {
      asked = modal->windowTitle();
      auto* box = qobject_cast<QMessageBox*>(modal);
      question = box->text();
      box->button(QMessageBox::No)->click();
    });
    QTest::keyClick(list, Qt::Key_Return);  // Enter on a line clears, as a double-click does
    QTRY_COMPARE(asked, QString("Clear The Account Record?"));
    QCOMPARE(question, QString("bob"));
    QVERIFY(details.isVisible());
    QTest::qWait(400);
    QVERIFY(!Reloaded(list));
    QVERIFY(ShowUser("bob").find("disabled: yes") != std::string::npos);

    // Yes by a double-click: the account is enabled in the domain, and the
    // list shows it after the reload.
    asked.clear();
    OnNextModal([&](QWidget* modal) {
      asked = modal->windowTitle();
      qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Yes)->click();
    });
    const QRect row = list->visualItemRect(list->item(0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, row.center());
    QTRY_COMPARE(asked, QString("Clear The Account Record?"));
    QTRY_VERIFY(ShowUser("bob").find("disabled: no") != std::string::npos);
    QTRY_VERIFY_WITH_TIMEOUT(list->count() == 1 && list->Texts()[0] == kNoDisabledText, 10000);
    QVERIFY(r.errors.empty());

    // The no-accounts item: Clear asks nothing.
    list->setCurrentRow(0);
    QWidget* shown = nullptr;
    QTimer watch;
    connect(&watch, &QTimer::timeout, [&] {
      if (QWidget* m = QApplication::activeModalWidget()) {
        shown = m;
        m->close();
      }
    });
    watch.start(20);
    Button(&details, IDC_DETAILS_CLEAR)->click();
    QTest::qWait(100);
    QCOMPARE(shown, nullptr);

    // Details opens in the all-accounts view again.
    details.close();
    DetailsDialog again(r.state, nullptr);
    again.show();
    QTRY_COMPARE(again.windowTitle(), QString("Gravelock Details - All Accounts"));
    QCOMPARE(again.showDisabledOnly(), 0u);

    // A console that is not an administrator's never gets Clear, neither
    // from its button nor by a double-click.
    ConsoleState reader;
    reader.readOnly = 1;
    DetailsDialog readOnly(reader, nullptr);
    readOnly.show();
    QTRY_VERIFY(readOnly.list()->count() == 2);
    QVERIFY(!Button(&readOnly, IDC_DETAILS_CLEAR)->isEnabled());
    Button(&readOnly, IDC_REFRESH)->click();
    QTRY_VERIFY(Button(&readOnly, IDC_REFRESH)->isEnabled());
    QVERIFY(!Button(&readOnly, IDC_DETAILS_CLEAR)->isEnabled());
    readOnly.list()->setCurrentRow(0);
    const QPoint line = readOnly.list()->visualItemRect(readOnly.list()->item(0)).center();
    QTest::mouseClick(readOnly.list()->viewport(), Qt::LeftButton, {}, line);
    QTest::mouseDClick(readOnly.list()->viewport(), Qt::LeftButton, {}, line);
    QTest::keyClick(readOnly.list(), Qt::Key_Return);  // the list keeps Enter
    QTest::qWait(200);
    QCOMPARE(shown, nullptr);
    QVERIFY(readOnly.isVisible());
    watch.stop();
  }

  // Blocked Sources against a real service with three blocks: sorted,
  // each column whole under its heading; Clear asks, No keeps the block,
  // Yes lifts it in the service and its file, and the list reloads; a
  // read-only console never clears; a service that is gone is said.
  void BlockedSourcesAreListedAndClearLiftsOne() {
    Rig r;
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    const auto block = [now](const char* group, uint32_t age, uint32_t left, int accounts) {
      return std::string(group) + " " + std::to_string(now - age) + " " +
             std::to_string(now + left) + " " + std::to_string(accounts) + "\n";
    };
    QVERIFY(r.StartHost("",
                        {{"blocks", block("203.0.113.9", 60, 3600, 12) +
                                        block("ffff:ffff:ffff:ffff::/64", 30, 7200, 10) +
                                        block("198.51.100.20", 300, 600, 11)}},
                        "Start: 3 Source Blocks Resumed"));
    r.Admit(true);

    BlockedSourcesDialog dialog(r.state, nullptr);
    dialog.show();
    AccountList* list = dialog.list();
    QTRY_COMPARE(list->count(), 3);
    QCOMPARE(dialog.objectName(), QString("dialog1400"));
    QCOMPARE(dialog.windowTitle(), QString("Gravelock Blocked Sources"));
    QCOMPARE(dialog.findChild<QLabel*>("heading1405")->text(), QString("Blocked"));
    QCOMPARE(dialog.findChild<QLabel*>("heading1406")->text(), QString("Until"));
    QCOMPARE(dialog.findChild<QLabel*>("heading1407")->text(), QString("Accounts"));
    const auto row = [&](const char* group, uint32_t age, uint32_t left, int accounts) {
      return group + kSep + ListTimeText(now - age) + kSep + ListTimeText(now + left) + kSep +
             std::to_string(accounts);
    };
    QCOMPARE(list->Texts(),
             (std::vector<std::string>{row("198.51.100.20", 300, 600, 11),
                                       row("203.0.113.9", 60, 3600, 12),
                                       row("ffff:ffff:ffff:ffff::/64", 30, 7200, 10)}));
    QCOMPARE(list->item(1)->data(Qt::AccessibleTextRole).toString(),
             QString::fromStdString("203.0.113.9, " + ListTimeText(now - 60) + ", " +
                                    ListTimeText(now + 3600) + ", 12"));
    ExpectPlaced(&dialog, kBlockedCx, kBlockedCy);
    const std::array<int, 4> starts = BlockedColumnStarts(list->viewport()->width());
    QCOMPARE(list->columnStarts(), std::vector<int>(starts.begin(), starts.end()));
    QCOMPARE(dialog.findChild<QLabel*>("heading1406")->mapTo(&dialog, QPoint(0, 0)).x(),
             list->viewport()->mapTo(&dialog, QPoint(starts[2] + 4, 0)).x());
    // Every column of every line shows whole, the IPv6 group and the
    // dates included.
    QVERIFY(ColumnsShowWhole(list));

    // Clear with nothing selected only beeps.
    list->clearSelection();
    Button(&dialog, IDC_BLOCKED_CLEAR)->click();
    QVERIFY(r.Beeps().find("880 100") != std::string::npos);
    QVERIFY(QApplication::activeModalWidget() == nullptr);

    // The Clear button, then No: the block stays.
    list->setCurrentRow(1);
    QString asked;
    QString question;
    OnNextModal([&](QWidget* modal) {
      asked = modal->windowTitle();
      auto* box = qobject_cast<QMessageBox*>(modal);
      question = box->text();
      box->button(QMessageBox::No)->click();
    });
    Button(&dialog, IDC_BLOCKED_CLEAR)->click();
    QTRY_COMPARE(asked, QString("Clear The Source Block?"));
    QCOMPARE(question, QString("203.0.113.9"));
    QTest::qWait(400);
    QCOMPARE(list->count(), 3);
    QVERIFY(r.BlocksFile().find("203.0.113.9 ") != std::string::npos);

    // Enter, then Yes: the service lifts the block, says so in its log,
    // writes its file without it, and the list shows the two left.
    list->setCurrentRow(1);
    asked.clear();
    OnNextModal([&](QWidget* modal) {
      asked = modal->windowTitle();
      qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Yes)->click();
    });
    QTest::keyClick(list, Qt::Key_Return);
    QTRY_COMPARE(asked, QString("Clear The Source Block?"));
    QTRY_COMPARE(list->count(), 2);
    QCOMPARE(list->Texts(),
             (std::vector<std::string>{row("198.51.100.20", 300, 600, 11),
                                       row("ffff:ffff:ffff:ffff::/64", 30, 7200, 10)}));
    QTRY_VERIFY(r.Log().find("Source 203.0.113.9 Cleared By Remote Command") != std::string::npos);
    QVERIFY(r.BlocksFile().find("203.0.113.9 ") == std::string::npos);
    QVERIFY(r.BlocksFile().find("198.51.100.20 ") != std::string::npos);
    QVERIFY(r.errors.empty());

    // A console that is not an administrator's lists but never clears.
    ConsoleState reader;
    reader.readOnly = 1;
    BlockedSourcesDialog readOnly(reader, nullptr);
    readOnly.show();
    QTRY_COMPARE(readOnly.list()->count(), 2);
    QVERIFY(!Button(&readOnly, IDC_BLOCKED_CLEAR)->isEnabled());
    ModalWatch watch;
    readOnly.list()->setCurrentRow(0);
    const QPoint line = readOnly.list()->visualItemRect(readOnly.list()->item(0)).center();
    QTest::mouseDClick(readOnly.list()->viewport(), Qt::LeftButton, {}, line);
    QTest::keyClick(readOnly.list(), Qt::Key_Return);
    QTest::qWait(200);
    QCOMPARE(watch.shown, nullptr);
    QCOMPARE(r.Log().find("Source 198.51.100.20 Cleared"), std::string::npos);

    // The service gone: Refresh says so and the dialog stays.
    r.service.Stop();
    Button(&dialog, IDC_REFRESH)->click();
    QTRY_COMPARE(r.errors.size(), size_t{1});
    QCOMPARE(r.errors[0].title, QString("Dialog Will Fail"));
    QCOMPARE(r.errors[0].line, QString("   3: Unable To Open Pipe"));
    QVERIFY(dialog.isVisible());
    QCOMPARE(list->count(), 0);
  }

  // The unfamiliar scope in Details, against a real service that resumed
  // two such accounts (amy locked, zoe only counting): each its own line
  // with "Unfamiliar Sources" where a whole-account line has its last
  // computer, in both views; Clear ends amy's lock in the service.
  void UnfamiliarScopeLocksShowInDetailsAndClearEndsOne() {
    Rig r;
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    QVERIFY(r.StartHost(
        "lock_scope = unfamiliar\n",
        {{"unfamiliar", ScopeFile({{"amy", 3, now - 100, now - 100}, {"zoe", 1, now - 50, 0}})}},
        "Start: Lock Scope Unfamiliar Sources"));
    r.Admit(true);
    DetailsDialog details(r.state, nullptr);
    details.show();
    AccountList* list = details.list();
    QTRY_COMPARE(list->count(), 2);
    const std::string scope = kUnfamiliarScopeText;
    QCOMPARE(list->Texts(),
             (std::vector<std::string>{"amy" + kSep + scope + kSep + "3" + kSep + "Disabled",
                                       "zoe" + kSep + scope + kSep + "1" + kSep + "No Action"}));
    QVERIFY(ColumnsShowWhole(list));

    Button(&details, IDC_DETAILS_TOGGLE)->click();
    QTRY_COMPARE(details.windowTitle(), QString("Gravelock Details - Disabled Accounts"));
    QTRY_COMPARE(list->count(), 1);
    QCOMPARE(list->Texts()[0], "amy" + kSep + scope + kSep + ListTimeText(now - 100));
    QVERIFY(ColumnsShowWhole(list));

    // Clear asks for the account, as for any other, and the service ends
    // its lock for unfamiliar sources.
    list->setCurrentRow(0);
    QString question;
    OnNextModal([&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      question = box->windowTitle() + ": " + box->text();
      box->button(QMessageBox::Yes)->click();
    });
    QTest::keyClick(list, Qt::Key_Return);
    QTRY_COMPARE(question, QString("Clear The Account Record?: amy"));
    QTRY_VERIFY_WITH_TIMEOUT(list->count() == 1 && list->Texts()[0] == kNoDisabledText, 10000);
    QVERIFY(r.Log().find("User amy Cleared For Unfamiliar Sources By Remote Command") !=
            std::string::npos);
    QVERIFY(r.Log().find("User Account amy Enabled For Unfamiliar Sources") != std::string::npos);
    QCOMPARE(r.Log().find("User amy Cleared By Remote Command"), std::string::npos);
    Button(&details, IDC_DETAILS_TOGGLE)->click();
    QTRY_VERIFY(list->count() == 1 &&
                list->Texts()[0] == "zoe" + kSep + scope + kSep + "1" + kSep + "No Action");
    QVERIFY(r.errors.empty());
  }

  // A service whose backend blocks no sources lists none: the one
  // "No Sources Blocked" line, which Clear does not act on.
  void NoBlockedSourcesIsOneLineThatClearPassesOver() {
    Rig r;
    QVERIFY(r.Start({"amy"}, {"/E=3", "/W=10"}));
    r.Admit(true);
    BlockedSourcesDialog dialog(r.state, nullptr);
    dialog.show();
    QTRY_COMPARE(dialog.list()->count(), 1);
    QCOMPARE(dialog.list()->Texts(), std::vector<std::string>{kNoBlockedText});
    dialog.list()->setCurrentRow(0);
    ModalWatch watch;
    Button(&dialog, IDC_BLOCKED_CLEAR)->click();
    QTest::qWait(100);
    QCOMPARE(watch.shown, nullptr);
    QVERIFY(r.errors.empty());
  }

  // A listing that cannot reach the service says so in "Dialog Will Fail";
  // the dialog stays open with Refresh on, and Refresh tries again.
  void AFailedListingShowsItsCodeAndTheDialogStays() {
    Rig r;
    QVERIFY(r.Start({"amy"}, {"/E=3", "/W=10"}));
    r.Admit(true);
    r.service.Stop();
    DetailsDialog details(r.state, nullptr);
    details.show();
    QTRY_COMPARE(r.errors.size(), size_t{1});
    QCOMPARE(r.errors[0].title, QString("Dialog Will Fail"));
    QCOMPARE(r.errors[0].line, QString("   3: Unable To Open Pipe"));
    QVERIFY(details.isVisible());
    QCOMPARE(details.list()->count(), 0);
    QVERIFY(Button(&details, IDC_REFRESH)->isEnabled());
    Button(&details, IDC_REFRESH)->click();
    QTRY_COMPARE(r.errors.size(), size_t{2});
  }

  // A column reaches to the next column that has text, or to the row's
  // end; only where that room ends is it cut.
  void AColumnIsCutOnlyWhereTheNextTextStarts() {
    QListWidget plain;
    const QFontMetrics metrics = plain.fontMetrics();
    const QString longName = "a-rather-long-account-name-for-the-list";
    const QRect row(0, 0, 480, metrics.height());
    const std::vector<int> starts = {0, 150, 300, 380};
    const struct {
      const char* name;
      QStringList columns;
      int cut;    // the column that must be cut, or -1
      int right;  // its cell's right edge
    } cases[] = {
        {"next column has text", {longName, "WKS01", "1", "No Action"}, 0, 150},
        {"next columns empty", {longName, "", "", ""}, -1, 480},
        {"skips an empty column", {longName + longName, "", "3", "x"}, 0, 300},
        {"last column", {"amy", "WKS01", "1", longName + longName}, 3, 480},
    };
    for (const auto& c : cases) {
      const std::vector<ColumnCell> cells = LayOutColumns(metrics, c.columns, starts, row);
      QVERIFY2(cells.size() == size_t(c.columns.size()), c.name);
      const size_t checked = c.cut >= 0 ? size_t(c.cut) : 0;
      QVERIFY2(cells[checked].rect.right() + 1 == c.right, c.name);
      for (size_t i = 0; i < cells.size(); ++i) {
        const bool whole = cells[i].text == c.columns[int(i)];
        QVERIFY2(whole == (int(i) != c.cut), c.name);
      }
    }
  }

  void TheSettingsDialogSendsOnlyWhatChanged() {
    Rig r;
    // Dated logs in a directory whose name is 240 characters long, about
    // as long as the service takes (its files' names are 13 more).
    std::string logDir = r.domain.dir().path();
    while (logDir.size() < 227) {
      logDir += "/" + std::string(std::min<size_t>(40, 227 - logDir.size() - 1), 'l');
      QCOMPARE(platform::EnsureDirectory(logDir, 0755), 0u);
    }
    const std::string location = logDir + "/GraveMON.LOG";
    QCOMPARE(platform::EnsureDirectory(location, 0755), 0u);
    QVERIFY(r.Start({"alice"}, {"/E=3", "/W=10", "/M"}, logDir));
    r.Admit(true);

    struct Case {
      const char* name;
      void (*change)(SettingsDialog&);
      std::vector<std::pair<uint32_t, uint32_t>> sent;
      uint32_t watchPeriod;  // the service's afterwards
      uint32_t noClearOnLogon;
    };
    const Case cases[] = {
        {"nothing changed", [](SettingsDialog&) {}, {}, 10000, 0},
        {"watch period 30",
         [](SettingsDialog& d) { d.findChild<QSpinBox*>("spin403")->setValue(30); },
         {{protocol::CMD_SET_WATCH_PERIOD, 30000}},
         30000,
         0},
        {"Clear On Valid Logon unchecked",
         [](SettingsDialog& d) { d.findChild<QCheckBox*>("check408")->setChecked(false); },
         {{protocol::CMD_SET_NO_CLEAR_ON_LOGON, 1}},
         30000,
         1},
    };
    for (const Case& c : cases) {
      SettingsDialog dialog(r.state, nullptr);
      SendLog log;
      dialog.SetChangeSender(log.Wrap(dialog.changeSender()));
      dialog.show();
      QTRY_VERIFY(!dialog.findChild<QLabel*>("text402")->text().isEmpty());
      c.change(dialog);
      Button(&dialog, DID_OK)->click();
      QTRY_VERIFY(!dialog.isVisible());
      QCOMPARE(dialog.result(), 1);
      QVERIFY2(log.sent == c.sent, c.name);
      QCOMPARE(Query(r.state, protocol::CMD_GET_WATCH_PERIOD), c.watchPeriod);
      QCOMPARE(Query(r.state, protocol::CMD_GET_NO_CLEAR_ON_LOGON), c.noClearOnLogon);
    }
    QVERIFY(r.errors.empty());

    // What the dialog shows: version, the dated logs' label and the long
    // location elided in its middle, never cut.
    SettingsDialog shown(r.state, nullptr);
    shown.show();
    QTRY_COMPARE(shown.findChild<QLabel*>("text402")->text(), QString("2.0"));
    QCOMPARE(shown.findChild<QLabel*>("label409")->text(), QString("Log File Location"));
    auto* locationText = shown.findChild<ElidedText*>("text406");
    QCOMPARE(locationText->text(), QString::fromStdString(location));
    QVERIFY(locationText->ShownText().contains(QChar(0x2026)));
    QVERIFY(locationText->ShownText().endsWith("/GraveMON.LOG"));
    QCOMPARE(locationText->toolTip(), QString::fromStdString(location));
    QCOMPARE(shown.findChild<QSpinBox*>("spin403")->minimum(), 10);
    QCOMPARE(shown.findChild<QSpinBox*>("spin403")->maximum(), 60);
    for (const char* spin : {"spin404", "spin405", "spin407"}) {
      QCOMPARE(shown.findChild<QSpinBox*>(spin)->minimum(), 1);
      QCOMPARE(shown.findChild<QSpinBox*>(spin)->maximum(), 65536);
    }
    QVERIFY(!shown.findChild<QCheckBox*>("check408")->isChecked());  // noClearOnLogon is 1 now
    QVERIFY(!shown.findChild<QCheckBox*>("check401")->isChecked());
    QVERIFY(shown.findChild<QCheckBox*>("check410")->isChecked());
    ExpectPlaced(&shown, 142, 143);
    QVERIFY(r.Beeps().find("660 200") == std::string::npos);
  }

  void ARefusedFailureLimitStopsBeforeTheWatchPeriod() {
    Rig r;
    // /S: the service refuses every remote change (authorisation fails).
    QVERIFY(r.Start({"alice"}, {"/E=3", "/W=10", "/S"}));
    r.Admit(true);
    QVERIFY(r.domain.Fail("alice", "WKS03"));  // for the Clear below
    SettingsDialog dialog(r.state, nullptr);
    SendLog log;
    dialog.SetChangeSender(log.Wrap(dialog.changeSender()));
    dialog.show();
    QTRY_VERIFY(!dialog.findChild<QLabel*>("text402")->text().isEmpty());
    dialog.findChild<QSpinBox*>("spin404")->setValue(9);
    dialog.findChild<QSpinBox*>("spin403")->setValue(30);
    Button(&dialog, DID_OK)->click();
    // The dialog stays open and shows the service's settings again.
    QVERIFY(dialog.isVisible());
    QTRY_COMPARE(dialog.findChild<QSpinBox*>("spin404")->value(), 3);
    QCOMPARE(dialog.findChild<QSpinBox*>("spin403")->value(), 10);
    Button(&dialog, DID_CANCEL)->click();
    QCOMPARE(dialog.result(), 0);
    QCOMPARE(log.sent.size(), size_t{1});
    QCOMPARE(log.sent[0].first, protocol::CMD_SET_FAILURE_LIMIT);
    QCOMPARE(r.errors.size(), size_t{1});
    QCOMPARE(r.errors[0].title, QString("Error Setting ErrorLimit"));
    QCOMPARE(r.errors[0].line, QString("4101: Unexpected Problem"));
    QCOMPARE(r.state.failureLimit, 3u);
    QCOMPARE(Query(r.state, protocol::CMD_GET_WATCH_PERIOD), 10000u);

    // A Clear the service does not authorise: "Problem Clearing User
    // Account" with 4101, and the list is loaded again all the same.
    DetailsDialog details(r.state, nullptr);
    details.show();
    for (int i = 0; i < 60; ++i) {
      QTest::qWait(500);
      if (details.list()->count() == 1 &&
          details.list()->Texts()[0].find(kSep) != std::string::npos)
        break;
      Button(&details, IDC_REFRESH)->click();
    }
    QCOMPARE(details.list()->count(), 1);
    details.list()->setCurrentRow(0);
    MarkItems(details.list());
    OnNextModal([](QWidget* modal) {
      qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Yes)->click();
    });
    Button(&details, IDC_DETAILS_CLEAR)->click();
    QTRY_COMPARE(r.errors.size(), size_t{2});
    QCOMPARE(r.errors[1].title, QString("Problem Clearing User Account"));
    QCOMPARE(r.errors[1].line, QString("4101: Unexpected Problem"));
    QTRY_VERIFY(details.list()->count() == 1 && Reloaded(details.list()));
    QVERIFY(QString::fromStdString(details.list()->Texts()[0]).startsWith("alice"));
  }

  void GraphAndWorkstationOptionsAreWrittenOnlyWhenChanged() {
    Rig r;
    r.sampler.running = true;
    r.state.graphCommand = GRAPH_COMMAND_STOP;
    {
      GraphConfigDialog unchanged(r.state, nullptr);
      OnNextModal([&](QWidget* modal) {
        QCOMPARE(modal->windowTitle(), QString("Graph Configuration"));
        QCOMPARE(modal->findChild<QSpinBox*>("spin601")->value(), 10);
        QCOMPARE(modal->findChild<QSpinBox*>("spin601")->maximum(), 120);
        QCOMPARE(modal->findChild<QSpinBox*>("spin603")->value(), 30);
        QCOMPARE(modal->findChild<QSpinBox*>("spin603")->maximum(), 60);
        ExpectPlaced(modal, 162, 53);
        Button(modal, DID_OK)->click();
      });
      QCOMPARE(unchanged.exec(), 1);
    }
    QVERIFY(platform::ReadAll(ConsoleProfilePath()).empty());
    QCOMPARE(r.sampler.wakes, 0);
    QCOMPARE(r.state.graphCommand.load(), GRAPH_COMMAND_STOP);
    {
      GraphConfigDialog changed(r.state, nullptr);
      OnNextModal([&](QWidget* modal) {
        modal->findChild<QSpinBox*>("spin603")->setValue(45);
        Button(modal, DID_OK)->click();
      });
      QCOMPARE(changed.exec(), 1);
    }
    QCOMPARE(r.sampler.wakes, 1);
    QCOMPARE(r.state.graphCommand.load(), GRAPH_COMMAND_SETTINGS_CHANGED);
    QCOMPARE(r.state.graphDivisions, 45u);
    QVERIFY(platform::ReadAll(ConsoleProfilePath()).find("GraphDiv=") != std::string::npos);
    QVERIFY(platform::ReadAll(ConsoleProfilePath()).find("GraphTime=") == std::string::npos);

    {
      WorkstationDialog workstation(r.state, nullptr);
      OnNextModal([&](QWidget* modal) {
        QCOMPARE(modal->windowTitle(), QString("Workstation Configuration"));
        auto* autostart = modal->findChild<QCheckBox*>("check702");
        QVERIFY(autostart->isChecked());
        QVERIFY(!modal->findChild<QCheckBox*>("check701")->isChecked());
        ExpectPlaced(modal, 151, 48);
        autostart->setChecked(false);
        Button(modal, DID_OK)->click();
      });
      QCOMPARE(workstation.exec(), 1);
    }
    const std::string file = platform::ReadAll(ConsoleProfilePath());
    QVERIFY2(file.find("AutoGraph=hex:01") != std::string::npos, file.c_str());
    QVERIFY(file.find("SavePositions") == std::string::npos);
    QCOMPARE(r.sampler.wakes, 1);  // the running graph is left alone
  }

  void ALoadDisablesRefreshUntilItEnds() {
    Rig r;
    r.state.readOnly = 0;
    // The pipe's one instance is taken, so every load waits for it.
    QCOMPARE(platform::EnsureDirectory(platform::ClientPipeDir() + "/PIPE", 0755), 0u);
    platform::PipeServer server;
    QCOMPARE(server.Create(platform::ClientPipeDir() + "/PIPE/GMANAGE"), 0u);
    platform::PipeEnd served;
    std::thread accept([&] { (void)server.Connect(&served); });
    platform::PipeEnd holder;
    const uint32_t held = platform::PipeOpen(platform::ClientPipeDir() + "/PIPE/GMANAGE", &holder);
    accept.join();
    QCOMPARE(held, 0u);

    // Overview: Refresh is off while it waits; the failed load closes it.
    CounterDialog overview(r.state, OverviewLayout(), nullptr);
    bool refreshDuring = true;
    QTimer::singleShot(700, [&] {
      refreshDuring = Button(&overview, IDC_REFRESH)->isEnabled();
      r.state.stopWaits = true;  // the wait ends with 95
    });
    QCOMPARE(overview.exec(), 0);
    QVERIFY(!refreshDuring);
    QCOMPARE(r.errors.size(), size_t{1});
    QCOMPARE(r.errors[0].title, QString("Dialog Will Fail"));
    QVERIFY(r.errors[0].line.startsWith("  95: "));

    // Details: Refresh, Clear and the toggle are off while it waits; a
    // failed listing leaves the list empty, says so, and stays open.
    r.state.stopWaits = false;
    DetailsDialog details(r.state, nullptr);
    details.show();
    std::vector<bool> during;
    QTimer::singleShot(700, [&] {
      for (int id : {IDC_REFRESH, IDC_DETAILS_CLEAR, IDC_DETAILS_TOGGLE})
        during.push_back(Button(&details, id)->isEnabled());
      r.state.stopWaits = true;
    });
    QTRY_COMPARE(during.size(), size_t{3});
    QCOMPARE(during, (std::vector<bool>{false, false, false}));
    QTRY_VERIFY(Button(&details, IDC_REFRESH)->isEnabled());
    QVERIFY(Button(&details, IDC_DETAILS_CLEAR)->isEnabled());
    QVERIFY(details.isVisible());
    QCOMPARE(details.list()->count(), 0);
    QTRY_COMPARE(r.errors.size(), size_t{2});
    QCOMPARE(r.errors[1].title, QString("Dialog Will Fail"));
    QVERIFY(r.errors[1].line.startsWith("  95: "));
    server.Disconnect(&served);
    server.Close();
  }

  void ASettingsReplyOfAnotherVersionBeepsAndIsShownAnyway() {
    Rig r;
    // A service of another version: its settings reply lacks the marker.
    QCOMPARE(platform::EnsureDirectory(platform::ClientPipeDir() + "/PIPE", 0755), 0u);
    platform::PipeServer server;
    QCOMPARE(server.Create(platform::ClientPipeDir() + "/PIPE/GMANAGE"), 0u);
    std::thread peer([&] {
      platform::PipeEnd served;
      if (server.Connect(&served) != 0) return;
      uint8_t bytes[protocol::kMessageSize];
      size_t got = 0;
      if (served.Read(bytes, sizeof bytes, &got) != 0) return;
      protocol::SettingsBlock block;
      block.versionWord = (1u << 16) | 5;
      block.failureLimit = 4;
      block.watchPeriod = 20000;
      block.forgiveTime = 30;
      block.resetMinutes = 90;
      std::snprintf(block.logLocation, sizeof block.logLocation, "%s", "/srv/logs");
      block.datedLogs = 1;
      protocol::ManagementMessage reply;
      reply.code = protocol::CMD_GET_SETTINGS;
      protocol::EncodeSettings(block, &reply);
      reply.value = 306;
      protocol::WireMessage wire;
      protocol::Encode(reply, &wire);
      (void)served.Write(wire.data(), wire.size());
      (void)served.Read(bytes, sizeof bytes, &got);  // until the console closes
      server.Disconnect(&served);
    });
    SettingsDialog dialog(r.state, nullptr);
    dialog.show();
    QTRY_COMPARE(dialog.findChild<QLabel*>("text402")->text(), QString("1.5"));
    peer.join();
    server.Close();
    QVERIFY(r.Beeps().find("660 200") != std::string::npos);
    QCOMPARE(dialog.findChild<QSpinBox*>("spin403")->value(), 20);
    QCOMPARE(dialog.findChild<QSpinBox*>("spin404")->value(), 4);
    QCOMPARE(dialog.findChild<QLabel*>("label409")->text(), QString("Log File Location"));
    QCOMPARE(dialog.findChild<ElidedText*>("text406")->ShownText(), QString("/srv/logs"));
    QVERIFY(dialog.isVisible());
    QVERIFY(r.errors.empty());
  }

  void HelpButtonsShowTheirPanelsAndTheHelpKeyTheGeneralOne() {
    Rig r;
    HelpWindow help(QString::fromStdString(FindHelpLibrary(HelpSearchDirs())));
    r.state.hwndHelp = &help;
    r.state.readOnly = 1;
    struct Case {
      std::function<ConsoleDialog*()> make;
      int panel;
    };
    const Case cases[] = {
        {[&] { return new SettingsDialog(r.state, nullptr); }, HELP_SERVICE_SETTINGS},
        {[&] { return new WorkstationDialog(r.state, nullptr); }, HELP_WORKSTATION},
        {[&] { return new GraphConfigDialog(r.state, nullptr); }, HELP_GRAPH_CONFIG},
        {[&] { return new CounterDialog(r.state, OverviewLayout(), nullptr); }, HELP_OVERVIEW},
        {[&] { return new CounterDialog(r.state, ActionsLayout(), nullptr); }, HELP_ACTIONS},
        {[&] { return new DetailsDialog(r.state, nullptr); }, HELP_DETAILS},
        {[&] { return new BlockedSourcesDialog(r.state, nullptr); }, HELP_BLOCKED_SOURCES},
    };
    for (const Case& c : cases) {
      std::unique_ptr<ConsoleDialog> dialog(c.make());
      dialog->show();
      QTest::keyClick(dialog.get(), Qt::Key_F1);
      QCOMPARE(help.CurrentSource(), QString("Gravedesk.html#panel%1").arg(HELP_GENERAL));
      QPushButton* button = Button(dialog.get(), IDC_HELP);
      QVERIFY(button->isEnabled());
      button->click();
      QCOMPARE(help.CurrentSource(), QString("Gravedesk.html#panel%1").arg(c.panel));
    }
    r.state.hwndHelp = nullptr;
  }
};

QTEST_MAIN(DialogsTest)
#include "dialogs_test.moc"
