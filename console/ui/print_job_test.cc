// Printing under QTest, offscreen: the page's font, the beeps of a job that
// cannot print, finished jobs' threads, Select Printer's buttons, Config >
// Printing with a stored queue, and Job properties.
#include "console/ui/print_job.h"

#include <QApplication>
#include <QDialog>
#include <QFontInfo>
#include <QListWidget>
#include <QPageSetupDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "console/console_state.h"
#include "console/graph/qt/console_graph.h"
#include "console/ids.h"
#include "console/network_api.h"
#include "console/profile_rules.h"
#include "console/ui/desktop_seams.h"
#include "console/ui/main_window.h"
#include "platform/errors.h"
#include "platform/events.h"
#include "platform/rundir.h"
#include "platform/testing/temp_dir.h"

using namespace gravelock;
using namespace gravelock::console;

namespace {

// The process's private directory; the environment pointing into it is set
// once in main, before QtTest's watchdog thread exists.
platform::TempDir* processDir = nullptr;

std::string BeepLog() { return platform::ReadAll(processDir->Join("beeps.log")); }
void ClearBeeps() { std::remove(processDir->Join("beeps.log").c_str()); }
int CountLines(const std::string& text, const std::string& line) {
  int n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

GraphCapture SmallCapture() {
  GraphCapture c;
  c.formatVersion = kCaptureFileVersion;
  std::snprintf(c.serverName.data(), c.serverName.size(), "%s", "\\\\PRINTSRV");
  c.captureTime = 1765000000;
  c.graphTime = 10;
  c.graphDivisions = 30;
  c.sampleCount = 1;
  c.sampleMax = 3;
  c.samples[1] = {2, 1};
  return c;
}

// Never read: the graph of these tests is never started.
class NoTotals final : public GraphTotalsReader {
 public:
  uint32_t ReadTotals(uint32_t*, uint32_t*) override { return 6; }
};
class NoTimer final : public GraphTimer {
 public:
  uint32_t Start(uint32_t, platform::EventSem*) override { return 6; }
  void Stop() override {}
};

// A console whose profile starts empty, with the print queues the test
// names, and the main window once Open() is called.
struct Rig {
  ConsoleState state;
  DesktopSeams seams;
  std::vector<QString> errors;
  NoTotals totals;
  NoTimer timer;
  std::unique_ptr<ConsoleGraph> graph;
  NetworkApi api;
  PrintJobs jobs;
  std::unique_ptr<MainWindow> window;

  explicit Rig(std::vector<std::string> queues) {
    std::remove(ConsoleProfilePath().c_str());
    (void)platform::EnsureDirectory(processDir->Join("config/gravelock"), 0700);
    state.hini.Load(ConsoleProfilePath());
    seams.printQueues = [queues] { return queues; };
    seams.errorBox = [this](QWidget*, const QString& title, const QString& line) {
      errors.push_back(title + ": " + line);
      return 1;
    };
    state.seams = &seams;
    ClearBeeps();
  }
  ~Rig() { window.reset(); }
  void Open() {
    state.autoGraphOff = 1;
    graph = std::make_unique<ConsoleGraph>(state, totals, timer, processDir->path());
    state.graphSampler = graph.get();
    window = std::make_unique<MainWindow>(state);
    InstallPrintCommands(*window, state, *graph, jobs);
    window->Create(api);
  }
};

// Answers the modal dialog that is up next: what was selected when it
// opened goes to *selected, then row is selected (when not negative) and
// the button of that text pressed.
void AnswerSelectPrinter(QString* selected, int row, const QString& button) {
  *selected = "(none)";
  QTimer::singleShot(0, [selected, row, button] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return;
    auto* list = dialog->findChild<QListWidget*>("printerList");
    if (list->currentItem() != nullptr) *selected = list->currentItem()->text();
    if (row >= 0) list->setCurrentRow(row);
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
      if (b->text() == button) b->click();
    }
  });
}

}  // namespace

class PrintJobTest : public QObject {
  Q_OBJECT

 private slots:
  // The page asks for "Courier"; the system's own substitute for it (a
  // fixed-pitch font of another name) is what printing takes, without the
  // beep that means no such font could be had.
  void TheSystemsSubstituteForCourierDoesNotBeep() {
    ClearBeeps();
    const std::string pdf = processDir->Join("page.pdf");
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(QString::fromStdString(pdf));
    QVERIFY(RenderPrintPageOn(printer, SmallCapture()));
    QFont courier("Courier");
    courier.setStyleHint(QFont::TypeWriter);
    const QFontInfo info(courier);
    QVERIFY2(info.fixedPitch(), qPrintable(info.family()));
    QCOMPARE(CountLines(BeepLog(), "880 880"), 0);
  }

  // Only a font that is not fixed-pitch counts as Courier not found.
  void OnlyAFontOfVaryingPitchIsCourierNotFound() {
    QFont courier("Courier");
    courier.setStyleHint(QFont::TypeWriter);
    QVERIFY(!PrintFontMissing(QFontInfo(courier)));
    QFont sans("DejaVu Sans");
    sans.setStyleHint(QFont::SansSerif);
    QVERIFY2(!QFontInfo(sans).fixedPitch(), qPrintable(QFontInfo(sans).family()));
    QVERIFY(PrintFontMissing(QFontInfo(sans)));
  }

  // A stored queue the print system does not have is two beeps; a page
  // that cannot be drawn on (here a PDF file in a folder that is not
  // there) is three; neither prints anywhere else.
  void PrintFailuresAreTwoOrThreeBeeps() {
    const struct {
      const char* name;
      std::string queue;
      std::string pdf;
      int beeps;
    } cases[] = {
        {"queue gone", "gvk-no-such-queue-" + std::to_string(getpid()), "", 2},
        {"page cannot be drawn", "", processDir->Join("no-such-dir/page.pdf"), 3},
    };
    for (const auto& c : cases) {
      Rig rig({});
      const std::vector<uint8_t> properties = EncodeJobProperties(QPrinter());
      rig.state.hini.WriteString(kAppPrinting, kKeyPrintQueue, c.queue.empty() ? "q" : c.queue);
      rig.state.hini.WriteData(kAppPrinting, kKeyPrintQueueDriver, properties.data(),
                               properties.size());
      rig.seams.pdfOutput = c.pdf;
      QCOMPARE(rig.jobs.Print(rig.state, SmallCapture(), nullptr), 0);
      rig.jobs.WaitAll();
      QVERIFY2(CountLines(BeepLog(), "880 100") == c.beeps, c.name);
      QVERIFY2(BeepLog().find("880 880") == std::string::npos, c.name);
    }
  }

  // A job's thread is joined once it has finished, not only at exit.
  void AFinishedJobsThreadIsJoined() {
    Rig rig({});
    rig.seams.pdfOutput = processDir->Join("joined.pdf");
    QCOMPARE(rig.jobs.Print(rig.state, SmallCapture(), nullptr), 0);
    QCOMPARE(rig.jobs.Print(rig.state, SmallCapture(), nullptr), 0);
    QTRY_COMPARE(rig.jobs.unjoined(), size_t{0});
    QVERIFY(platform::ReadAll(rig.seams.pdfOutput).rfind("%PDF", 0) == 0);
  }

  // Select Printer's buttons, left to right: OK, Cancel, Job properties,
  // Help.
  void SelectPrintersButtonsAreInTheirOrder() {
    Rig rig({"alpha"});
    SelectPrinterDialog dialog(rig.state, PrinterChoice{}, nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    std::vector<QPushButton*> buttons;
    for (QPushButton* b : dialog.findChildren<QPushButton*>()) buttons.push_back(b);
    std::sort(buttons.begin(), buttons.end(), [&dialog](QPushButton* a, QPushButton* b) {
      return a->mapTo(&dialog, QPoint()).x() < b->mapTo(&dialog, QPoint()).x();
    });
    QStringList texts;
    for (QPushButton* b : buttons) texts << b->text();
    QCOMPARE(texts, QStringList({"&OK", "&Cancel", "&Job properties...", "&Help"}));
  }

  // Config > Printing with a stored queue whose name is longer than nine
  // characters: the dialog opens with that queue selected (not one that
  // shares its first nine), and Cancel changes nothing.
  void ConfigPrintingSelectsTheStoredQueue() {
    Rig rig({"Office_Laser", "Office_Lab", "alpha"});  // sorted: Office_Lab, Office_Laser, alpha
    rig.Open();
    QString selected;
    AnswerSelectPrinter(&selected, 1, "&OK");
    rig.window->Command(IDM_PRINTING);
    QCOMPARE(selected, QString("(none)"));
    QCOMPARE(rig.state.hini.QueryString(kAppPrinting, kKeyPrintQueue, ""),
             std::string("Office_Laser"));

    const std::string before = rig.state.hini.ToText();
    AnswerSelectPrinter(&selected, 2, "&Cancel");
    rig.window->Command(IDM_PRINTING);
    QCOMPARE(selected, QString("Office_Laser"));
    QCOMPARE(rig.state.hini.ToText(), before);
    QVERIFY(rig.errors.empty());
  }

  // Job properties: the page set-up dialog for the selected queue; what
  // it changed is saved by OK, and not before.
  void JobPropertiesAreSavedByOk() {
    Rig rig({"alpha", "beta"});
    SelectPrinterDialog dialog(rig.state, PrinterChoice{}, nullptr);
    dialog.show();
    QPushButton* properties = nullptr;
    QPushButton* ok = nullptr;
    for (QPushButton* b : dialog.findChildren<QPushButton*>()) {
      if (b->text() == "&Job properties...") properties = b;
      if (b->text() == "&OK") ok = b;
    }
    QVERIFY(properties != nullptr && ok != nullptr);
    // Without a selection: a beep and no dialog.
    properties->click();
    QCOMPARE(CountLines(BeepLog(), "880 100"), 1);

    dialog.list()->setCurrentRow(1);
    bool shown = false;
    QTimer::singleShot(0, [&shown] {
      auto* setup = qobject_cast<QPageSetupDialog*>(QApplication::activeModalWidget());
      if (setup == nullptr) return;
      auto* landscape = setup->findChild<QRadioButton*>("landscape");
      if (landscape == nullptr) return;
      shown = true;
      landscape->click();
      setup->accept();
    });
    properties->click();
    QVERIFY(shown);
    size_t size = 0;
    QVERIFY(!rig.state.hini.QuerySize(kAppPrinting, kKeyPrintQueueDriver, &size));
    ok->click();
    QCOMPARE(dialog.result(), 1);
    QCOMPARE(rig.state.hini.QueryString(kAppPrinting, kKeyPrintQueue, ""), std::string("beta"));
    std::vector<uint8_t> blob(28);
    size = blob.size();
    QVERIFY(rig.state.hini.QueryData(kAppPrinting, kKeyPrintQueueDriver, blob.data(), &size));
    QPrinter printer;
    QVERIFY(ApplyJobProperties(blob, &printer));
    QCOMPARE(printer.pageLayout().orientation(), QPageLayout::Landscape);
  }
};

int main(int argc, char** argv) {
  platform::TempDir dir;
  processDir = &dir;
  setenv("XDG_CONFIG_HOME", dir.Join("config").c_str(), 1);
  setenv("GRAVELOCK_RUNDIR", dir.Join("run").c_str(), 1);
  setenv("GRAVELOCK_BEEP_LOG", dir.Join("beeps.log").c_str(), 1);
  unsetenv("GRAVELOCK_HELP");
  QApplication app(argc, argv);
  PrintJobTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "print_job_test.moc"
