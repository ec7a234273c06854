// The live graph in the real main window, offscreen: the sampler started by
// the window's graph switch, its reports turning the menu item, and a grab
// of the client window that shows bars, from scripted totals and from a
// real gravemon counting audit traffic.
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFontInfo>
#include <QImage>
#include <QListWidget>
#include <QPixmap>
#include <QPointer>
#include <QPrinter>
#include <QProcess>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "console/console_state.h"
#include "console/graph/capture_file.h"
#include "console/graph/qt/console_graph.h"
#include "console/graph_switch.h"
#include "console/help_library.h"
#include "console/ids.h"
#include "console/network_api.h"
#include "console/profile_rules.h"
#include "console/settings_rules.h"
#include "console/testing/service_fixture.h"
#include "console/ui/capture_ui.h"
#include "console/ui/client_widget.h"
#include "console/ui/desktop_seams.h"
#include "console/ui/main_window.h"
#include "console/ui/print_job.h"
#include "console/ui/show_error.h"
#include "platform/errors.h"
#include "platform/pipe.h"
#include "platform/rundir.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait_for.h"

using namespace gravelock;
using namespace gravelock::console;

namespace {

// Totals answered in order; the last one again once they run out.
class ScriptedTotals final : public GraphTotalsReader {
 public:
  explicit ScriptedTotals(std::deque<GraphSample> totals) : totals_(std::move(totals)) {}
  uint32_t ReadTotals(uint32_t* valid, uint32_t* failed) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (totals_.size() > 1) {
      last_ = totals_.front();
      totals_.pop_front();
    } else if (!totals_.empty()) {
      last_ = totals_.front();
    }
    *valid = last_.valid;
    *failed = last_.failed;
    return 0;
  }

 private:
  std::mutex lock_;
  std::deque<GraphSample> totals_;
  GraphSample last_;
};

// Totals of a reading that waits, the first time, until the test lets it
// answer; then a count that grows by one logon each reading.
class GatedTotals final : public GraphTotalsReader {
 public:
  uint32_t ReadTotals(uint32_t* valid, uint32_t* failed) override {
    std::unique_lock<std::mutex> hold(lock_);
    if (calls_++ == 0) {
      holding_ = true;
      changed_.notify_all();
      changed_.wait(hold, [this] { return released_; });
    }
    *valid = calls_;
    *failed = 0;
    return 0;
  }
  bool WaitHolding() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [this] { return holding_; });
  }
  void Release() {
    std::lock_guard<std::mutex> hold(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  uint32_t calls_ = 0;
  bool holding_ = false;
  bool released_ = false;
};

// Totals that grow by one logon a reading until the given reading, which
// fails with 109 (the pipe broke).
class FailingTotals final : public GraphTotalsReader {
 public:
  explicit FailingTotals(uint32_t failingCall) : failingCall_(failingCall) {}
  uint32_t ReadTotals(uint32_t* valid, uint32_t* failed) override {
    const uint32_t call = ++calls_;
    *valid = call;
    *failed = 0;
    return call == failingCall_ ? platform::ERROR_BROKEN_PIPE : 0;
  }

 private:
  const uint32_t failingCall_;
  std::atomic<uint32_t> calls_{0};
};

// The service's pipe with its one instance taken by another client: a
// console request waits for it.
struct BusyPipe {
  platform::PipeServer server;
  platform::PipeEnd served;
  platform::PipeEnd holder;
  bool Hold() {
    if (platform::EnsureDirectory(platform::ClientPipeDir() + "/PIPE", 0755) != 0) return false;
    if (server.Create(platform::ClientPipeDir() + "/PIPE/GMANAGE") != 0) return false;
    std::thread accept([this] { (void)server.Connect(&served); });
    const uint32_t held = platform::PipeOpen(platform::ClientPipeDir() + "/PIPE/GMANAGE", &holder);
    accept.join();
    return held == 0;
  }
};

// A timer ticked by the test.
class HandTimer final : public GraphTimer {
 public:
  uint32_t Start(uint32_t periodMs, platform::EventSem* event) override {
    period = periodMs;
    event_ = event;
    return 0;
  }
  void Stop() override { event_ = nullptr; }
  // The next interval's tick, once the sampler is done with the last one:
  // it resets the event after its update, so a tick posted before that
  // counts as the same interval.
  bool Tick() {
    const bool taken = platform::WaitFor([this] {
      platform::EventSem* e = event_.load();
      return e == nullptr || e->Wait(0) != platform::NO_ERROR;
    });
    platform::EventSem* e = event_.load();
    return taken && e != nullptr && e->Post() == 0;
  }
  std::atomic<uint32_t> period{0};

 private:
  std::atomic<platform::EventSem*> event_{nullptr};
};

// One console as start-up builds it, in a private directory, with the
// live graph wired in as start-up does.
struct Console {
  platform::TempDir dir;
  platform::ScopedEnv config{"XDG_CONFIG_HOME", dir.Join("config")};
  platform::ScopedEnv beeps{"GRAVELOCK_BEEP_LOG", dir.Join("beeps.log")};
  // The console's own names in the test's directory, unless a test
  // service already set the run directory.
  std::optional<platform::ScopedEnv> rundir;
  ConsoleState state;
  DesktopSeams seams;
  NetworkApi api;
  HandTimer timer;
  std::unique_ptr<GraphTotalsReader> reader;
  std::unique_ptr<ConsoleGraph> graph;
  PrintJobs jobs;
  std::unique_ptr<MainWindow> window;
  std::vector<QString> errors;
  int notCompatible = 0;
  std::vector<QString> choices;  // paths the file dialog answers, in turn
  int chooserCalls = 0;

  Console() {
    if (std::getenv("GRAVELOCK_RUNDIR") == nullptr)
      rundir.emplace("GRAVELOCK_RUNDIR", dir.Join("run"));
    (void)platform::EnsureDirectory(dir.Join("config/gravelock"), 0700);
    state.hini.Load(ConsoleProfilePath());
    seams.errorBox = [this](QWidget*, const QString& title, const QString& line) {
      errors.push_back(title + ": " + line);
      return 1;
    };
    seams.notCompatibleBox = [this] { ++notCompatible; };
    seams.graphFileChooser = [this](const QString&, const QString&) {
      ++chooserCalls;
      if (choices.empty()) return QString();
      QString path = choices.front();
      choices.erase(choices.begin());
      return path;
    };
    state.seams = &seams;
  }
  ~Console() {
    if (graph) graph->Join();
    std::vector<QPointer<CaptureViewer>> viewers;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* v = qobject_cast<CaptureViewer*>(w)) viewers.emplace_back(v);
    }
    for (const QPointer<CaptureViewer>& v : viewers) delete v.data();
    window.reset();
  }
  // Without the network API: read-only, which the graph does not mind.
  // nameDir: where the machine-wide names live (this console's directory
  // unless given: each console is on a workstation of its own).
  void Open(std::unique_ptr<GraphTotalsReader> totals, std::string nameDir = "") {
    reader = std::move(totals);
    ReadConsoleProfile(state.hini, DefaultTaskPosition(1024, 768), &state);
    graph = std::make_unique<ConsoleGraph>(state, *reader, timer,
                                           nameDir.empty() ? dir.path() : nameDir);
    state.graphSampler = graph.get();
    window = std::make_unique<MainWindow>(state);
    window->client()->SetPainter(
        [this](QWidget& client, QPainter& painter) { graph->Paint(client, painter); });
    InstallCaptureCommands(*window, state, *graph, jobs);
    InstallPrintCommands(*window, state, *graph, jobs);
    window->resize(640, 400);
    window->Create(api);
  }
  // One interval: a tick, and the update it causes.
  void Tick(uint32_t expectCount) {
    QVERIFY(timer.Tick());
    QTRY_COMPARE(graph->samples().Snapshot().sampleCount, expectCount);
  }
  std::string Beeps() const { return platform::ReadAll(dir.Join("beeps.log")); }
  QImage Grab() {
    QApplication::processEvents();
    return window->client()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  }
};

// Pixels of exactly colour; by default only in the rows between the
// legend and the bottom labels, where no text is drawn.
// The text pdftotext finds in a PDF file.
QString PdfText(const std::string& pdf) {
  QProcess p;
  p.start("pdftotext", {QString::fromStdString(pdf), "-"});
  if (!p.waitForFinished(30000)) return QString();
  return QString::fromUtf8(p.readAllStandardOutput());
}

// Records what is asked of the help instance.
class RecordingHelp final : public HelpInstance {
 public:
  void DisplayHelp(int panel) override { calls.push_back("panel " + std::to_string(panel)); }
  void HelpContents() override { calls.push_back("contents"); }
  void HelpIndex() override { calls.push_back("index"); }
  std::vector<std::string> calls;
};

CaptureViewer* OnlyViewer() {
  CaptureViewer* found = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* v = qobject_cast<CaptureViewer*>(w)) found = v;
  }
  return found;
}

int CountColour(const QImage& image, QRgb colour, int margin = 40) {
  int n = 0;
  for (int y = margin; y < image.height() - margin; ++y) {
    const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) n += (line[x] & 0xFFFFFF) == (colour & 0xFFFFFF);
  }
  return n;
}

constexpr QRgb kGreen = qRgb(0, 255, 0);
constexpr QRgb kRed = qRgb(255, 0, 0);
constexpr QRgb kBlue = qRgb(0, 0, 255);

}  // namespace

class ConsoleGraphTest : public QObject {
  Q_OBJECT

 private slots:
  void TheRealWindowShowsBarsOfScriptedTotals() {
    Console c;
    c.Open(std::make_unique<ScriptedTotals>(
        std::deque<GraphSample>{{100, 10}, {110, 12}, {130, 20}, {130, 20}, {160, 21}}));
    QTRY_COMPARE(c.window->Action(IDM_GRAPH_ON_OFF)->text(), QString("&End Graphing"));
    QCOMPARE(c.state.graphIdle.load(), 0u);
    QCOMPARE(c.timer.period.load(), 600000u);  // 10 minutes a bar
    QVERIFY(c.errors.empty());

    const QImage empty = c.Grab();
    QCOMPARE(CountColour(empty, kGreen), 0);
    QVERIFY(CountColour(empty, qRgb(204, 204, 204)) > 100);  // the grid is up

    for (uint32_t n = 1; n <= 4; ++n) c.Tick(n);
    const QImage bars = c.Grab();
    QVERIFY2(CountColour(bars, kGreen) > 1000, "valid logons");
    QVERIFY2(CountColour(bars, kRed) > 300, "password failures");
    QVERIFY2(CountColour(bars, kBlue, 0) > 0, "the interval with nothing counted");

    // End Graphing: the graph goes, the menu turns back, no message.
    c.window->Command(IDM_GRAPH_ON_OFF);
    QTRY_VERIFY(!c.graph->HasThread());
    QCOMPARE(c.window->Action(IDM_GRAPH_ON_OFF)->text(), QString("&Begin Graphing"));
    QTRY_COMPARE(CountColour(c.Grab(), kGreen), 0);
    QVERIFY(c.errors.empty());
  }

  void CapturesAppendToAFileTheViewerSteps() {
    Console c;
    c.Open(std::make_unique<ScriptedTotals>(
        std::deque<GraphSample>{{100, 10}, {110, 12}, {130, 20}, {150, 20}}));
    QTRY_COMPARE(c.window->Action(IDM_GRAPH_ON_OFF)->text(), QString("&End Graphing"));

    // No bar yet: a beep and no dialog.
    c.window->Command(IDM_CAPTURE_GRAPH);
    QCOMPARE(c.chooserCalls, 0);
    QVERIFY(c.Beeps().find("880 100") != std::string::npos);

    c.Tick(1);
    c.Tick(2);
    const QString path = QString::fromStdString(c.dir.Join("GRVK.GPH"));
    c.choices = {path};
    c.window->Command(IDM_CAPTURE_GRAPH);
    c.Tick(3);
    c.choices = {path};
    c.window->Command(IDM_CAPTURE_GRAPH);
    QCOMPARE(platform::ReadAll(path.toStdString()).size(), size_t{1192});

    // A text file is refused and left as it was; the dialog comes again.
    const std::string notes = c.dir.Join("notes.txt");
    std::ofstream(notes) << "shopping list\n";
    c.choices = {QString::fromStdString(notes)};
    c.window->Command(IDM_CAPTURE_GRAPH);
    QCOMPARE(c.notCompatible, 1);
    QCOMPARE(platform::ReadAll(notes), std::string("shopping list\n"));
    QCOMPARE(c.chooserCalls, 4);  // the last one cancelled

    // The viewer asks for the file at once and shows the first capture.
    c.choices = {path};
    c.window->Command(IDM_DISPLAY_CAPTURE);
    QTRY_VERIFY(OnlyViewer() != nullptr && OnlyViewer()->file().open());
    CaptureViewer* v = OnlyViewer();
    QCOMPARE(v->windowTitle(), QString("Gravelock Captured Graph Display"));
    QCOMPARE(v->file().recordCount(), 2u);
    QVERIFY(v->Action(IDM_VIEWER_CONTENTS)->isEnabled());
    QVERIFY(v->Action(IDM_VIEWER_NEXT)->isEnabled());
    QVERIFY(!v->Action(IDM_VIEWER_PREVIOUS)->isEnabled());
    QCOMPARE(v->file().capture().sampleCount, 2u);
    v->resize(640, 400);
    QApplication::processEvents();
    const QImage shown = v->client()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QVERIFY(CountColour(shown, kGreen) > 500);
    QVERIFY(CountColour(shown, kRed) > 100);

    v->Command(IDM_VIEWER_NEXT);
    QCOMPARE(v->file().currentRecord(), 2u);
    QCOMPARE(v->file().capture().sampleCount, 3u);
    QVERIFY(!v->Action(IDM_VIEWER_NEXT)->isEnabled());
    QVERIFY(v->Action(IDM_VIEWER_PREVIOUS)->isEnabled());

    // Contents: two lines; choosing the first shows it again.
    QString firstLine;
    QTimer::singleShot(0, [&firstLine] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      QVERIFY(dialog != nullptr);
      auto* list = dialog->findChild<QListWidget*>("graphFileList");
      QCOMPARE(list->count(), 2);
      firstLine = list->item(0)->text();
      list->setCurrentRow(0);
      for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
        if (b->text() == "&OK") b->click();
      }
    });
    v->Command(IDM_VIEWER_CONTENTS);
    QCOMPARE(v->file().currentRecord(), 1u);
    QVERIFY(v->Action(IDM_VIEWER_NEXT)->isEnabled());
    QVERIFY(!v->Action(IDM_VIEWER_PREVIOUS)->isEnabled());
    QVERIFY2(firstLine.startsWith("\\\\"), qPrintable(firstLine));
    QCOMPARE(firstLine.size(), 13 + 24);

    // Open again on a text file: an error box, the viewer empty.
    c.choices = {QString::fromStdString(notes)};
    v->Command(IDM_VIEWER_OPEN);
    QVERIFY(!v->file().open());
    QCOMPARE(c.errors.size(), size_t{1});
    QVERIFY2(c.errors[0].startsWith("File Not A Gravelock Graph Data File"),
             qPrintable(c.errors[0]));
    QVERIFY(!v->Action(IDM_VIEWER_CONTENTS)->isEnabled());
    QVERIFY(!v->Action(IDM_VIEWER_NEXT)->isEnabled());
    QVERIFY(!v->Action(IDM_VIEWER_PREVIOUS)->isEnabled());
  }

  void ThePrintPageDrawsOnAPdfPrinter() {
    platform::TempDir dir;
    platform::ScopedEnv beeps("GRAVELOCK_BEEP_LOG", dir.Join("beeps.log"));
    GraphCapture c;
    c.formatVersion = kCaptureFileVersion;
    std::snprintf(c.serverName.data(), c.serverName.size(), "%s", "\\\\PRINTSRV");
    c.captureTime = 1765000000;
    c.graphTime = 10;
    c.graphDivisions = 30;
    c.sampleCount = 3;
    c.sampleMax = 12;
    c.samples[1] = {7, 5};
    c.samples[3] = {12, 0};
    const std::string pdf = dir.Join("page.pdf");
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(QString::fromStdString(pdf));
    QVERIFY(RenderPrintPageOn(printer, c));
    QVERIFY(platform::ReadAll(pdf).rfind("%PDF", 0) == 0);
    const QString text = PdfText(pdf);
    QVERIFY2(text.contains("Logons"), qPrintable(text));
    QVERIFY2(text.contains("\\\\PRINTSRV"), qPrintable(text));
    QVERIFY(text.contains("Success"));
    QVERIFY(text.contains("10 Minutes"));
    // The beep for a Courier that cannot be had (no fixed-pitch font), and
    // only then.
    QFont courier("Courier");
    courier.setStyleHint(QFont::TypeWriter);
    const bool missing = PrintFontMissing(QFontInfo(courier));
    QCOMPARE(platform::ReadAll(dir.Join("beeps.log")).find("880 880") != std::string::npos,
             missing);
  }

  void PrintGraphPrintsTheLiveGraphAsAJob() {
    Console c;
    c.Open(std::make_unique<ScriptedTotals>(std::deque<GraphSample>{{0, 0}, {9, 4}}));
    c.state.SetServerName("\\\\LIVESRV");  // after the profile was read
    QTRY_COMPARE(c.window->Action(IDM_GRAPH_ON_OFF)->text(), QString("&End Graphing"));
    const std::string pdf = c.dir.Join("live.pdf");
    c.seams.pdfOutput = pdf;
    c.window->Command(IDM_PRINT_GRAPH);  // no bar yet: a beep, no job
    c.jobs.WaitAll();
    QVERIFY(platform::ReadAll(pdf).empty());
    QVERIFY(c.Beeps().find("880 100") != std::string::npos);
    c.Tick(1);
    c.window->Command(IDM_PRINT_GRAPH);
    c.jobs.WaitAll();
    const QString text = PdfText(pdf);
    QVERIFY2(text.contains("Logons"), qPrintable(text));
    QVERIFY2(text.contains("\\\\LIVESRV"), qPrintable(text));
  }

  void TheFirstPrintAsksForAPrinterAndOkStoresTheChoice() {
    Console c;
    c.seams.printQueues = [] { return std::vector<std::string>{"zeta", "alpha", "mid"}; };
    c.Open(std::make_unique<ScriptedTotals>(std::deque<GraphSample>{{0, 0}, {3, 1}}));
    QTRY_COMPARE(c.window->Action(IDM_GRAPH_ON_OFF)->text(), QString("&End Graphing"));
    c.Tick(1);
    QStringList listed;
    QTimer::singleShot(0, [&listed] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      QVERIFY(dialog != nullptr);
      auto* list = dialog->findChild<QListWidget*>("printerList");
      for (int i = 0; i < list->count(); ++i) listed << list->item(i)->text();
      for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
        if (b->text() == "&Cancel") b->click();
      }
    });
    c.window->Command(IDM_PRINT_GRAPH);
    QCOMPARE(listed, QStringList({"alpha", "mid", "zeta"}));
    size_t size = 0;
    QVERIFY(!c.state.hini.QuerySize(kAppPrinting, kKeyPrintQueue, &size));  // cancelled: nothing

    QTimer::singleShot(0, [] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      QVERIFY(dialog != nullptr);
      auto* list = dialog->findChild<QListWidget*>("printerList");
      list->setCurrentRow(1);
      for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
        if (b->text() == "&OK") b->click();
      }
    });
    c.window->Command(IDM_PRINTING);  // Config > Printing
    c.jobs.WaitAll();
    QCOMPARE(c.state.hini.QueryString(kAppPrinting, kKeyPrintQueue, ""), std::string("mid"));
    QVERIFY(c.state.hini.QuerySize(kAppPrinting, kKeyPrintQueueDriver, &size));
    QCOMPARE(size, size_t{28});
    QVERIFY(!c.state.hini.QueryString(kAppPrinting, kKeyPrintDriver, "").empty());

    // Config > Printing again: the stored queue is selected; Cancel keeps
    // the profile as it was.
    const std::string before = c.state.hini.ToText();
    QString selected;
    QTimer::singleShot(0, [&selected] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      QVERIFY(dialog != nullptr);
      auto* list = dialog->findChild<QListWidget*>("printerList");
      if (list->currentItem() != nullptr) selected = list->currentItem()->text();
      list->setCurrentRow(2);
      for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
        if (b->text() == "&Cancel") b->click();
      }
    });
    c.window->Command(IDM_PRINTING);
    QCOMPARE(selected, QString("mid"));
    QCOMPARE(c.state.hini.ToText(), before);
  }

  void JobPropertiesBlobReadsBack() {
    QPrinter printer;
    printer.setPageSize(QPageSize(QPageSize::A5));
    printer.setPageOrientation(QPageLayout::Landscape);
    printer.setCopyCount(3);
    const std::vector<uint8_t> blob = EncodeJobProperties(printer);
    QCOMPARE(blob.size(), size_t{28});
    QCOMPARE(int(blob[0]), 28);  // its own length first
    QPrinter other;
    QVERIFY(ApplyJobProperties(blob, &other));
    QCOMPARE(other.pageLayout().pageSize().id(), QPageSize::A5);
    QCOMPARE(other.pageLayout().orientation(), QPageLayout::Landscape);
    QCOMPARE(other.copyCount(), 3);
    std::vector<uint8_t> bad = blob;
    bad[0] = 27;
    QVERIFY(!ApplyJobProperties(bad, &other));
    bad = blob;
    bad[4] = 9;  // unknown version
    QVERIFY(!ApplyJobProperties(bad, &other));
    QVERIFY(!ApplyJobProperties({}, &other));
  }

  void TheViewerPrintsTheCaptureOnDisplay() {
    Console c;
    c.Open(std::make_unique<ScriptedTotals>(std::deque<GraphSample>{{0, 0}, {6, 2}}));
    QTRY_COMPARE(c.window->Action(IDM_GRAPH_ON_OFF)->text(), QString("&End Graphing"));
    c.Tick(1);
    c.state.SetServerName("\\\\CAPSRV");
    const QString path = QString::fromStdString(c.dir.Join("GRVK.GPH"));
    c.choices = {path};
    c.window->Command(IDM_CAPTURE_GRAPH);
    c.state.SetServerName("\\\\OTHER");  // the capture keeps its own server
    c.choices = {path};
    c.window->Command(IDM_DISPLAY_CAPTURE);
    QTRY_VERIFY(OnlyViewer() != nullptr && OnlyViewer()->file().open());
    const std::string pdf = c.dir.Join("capture.pdf");
    c.seams.pdfOutput = pdf;
    OnlyViewer()->Command(IDM_VIEWER_PRINT_GRAPH);
    c.jobs.WaitAll();
    const QString text = PdfText(pdf);
    QVERIFY2(text.contains("\\\\CAPSRV"), qPrintable(text));
    QVERIFY(!text.contains("OTHER"));
  }

  void TheFileDialogsPlaceIsRemembered() {
    Console c;
    c.Open(std::make_unique<ScriptedTotals>(std::deque<GraphSample>{{0, 0}}));
    c.seams.graphFileChooser = nullptr;  // the real dialog
    QTimer::singleShot(0, [] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      QVERIFY(dialog != nullptr);
      dialog->move(123, 77);
      dialog->reject();
    });
    QVERIFY(ChooseGraphFile(c.state, kCaptureDialogTitle, "GRVK.GPH").isEmpty());
    uint8_t stored[16] = {};
    size_t size = sizeof stored;
    QVERIFY(c.state.hini.QueryData(kAppCaptureFiles, kKeyFilePosition, stored, &size));
    QCOMPARE(size, sizeof stored);
    QCOMPARE(int(stored[0]), 123);
    QCOMPARE(int(stored[4]), 77);
    for (size_t i = 8; i < 16; ++i) QCOMPARE(int(stored[i]), 0);
    // The next dialog opens there.
    QPoint at;
    QTimer::singleShot(0, [&at] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      QVERIFY(dialog != nullptr);
      at = dialog->pos();
      dialog->reject();
    });
    (void)ChooseGraphFile(c.state, kCaptureDialogTitle, "GRVK.GPH");
    QCOMPARE(at, QPoint(123, 77));

    // The next run: a console that reads the profile from its file opens
    // the dialog there too.
    ConsoleState next;
    next.hini.Load(ConsoleProfilePath());
    at = QPoint();
    QTimer::singleShot(0, [&at] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      QVERIFY(dialog != nullptr);
      at = dialog->pos();
      dialog->reject();
    });
    (void)ChooseGraphFile(next, kCaptureDialogTitle, "*.GPH");
    QCOMPARE(at, QPoint(123, 77));
  }

  // At exit a sampler still waiting for the pipe's one instance stops
  // waiting: its reading ends with 95 instead of sitting out its waits.
  void ExitStopsASamplerWaitingForThePipe() {
    Console c;
    BusyPipe busy;
    QVERIFY(busy.Hold());
    c.Open(std::make_unique<ConsoleTotalsReader>(c.state));
    QVERIFY(c.graph->threadActive());
    c.graph->Join();
    QVERIFY(!c.graph->threadActive());
    // Its start-up report, shown once the window's queue runs again.
    QTRY_COMPARE(c.errors.size(), size_t{1});
    QVERIFY2(c.errors[0].contains("95"), qPrintable(c.errors[0]));
  }

  // The program's shut-down does the same for a sampler that is still
  // starting (no wake-up event yet): it does not leave the thread to sit
  // out its pipe waits.
  void ShutDownEndsASamplerThatIsStillStarting() {
    Console c;
    BusyPipe busy;
    QVERIFY(busy.Hold());
    c.Open(std::make_unique<ConsoleTotalsReader>(c.state));
    QVERIFY(c.graph->threadActive());
    GraphShutdown(c.state);
    QVERIFY(!c.graph->threadActive());
  }

  // Between Graph Configuration's OK and the sampler's new baseline the
  // bars on hand were taken with the old settings: a capture made then
  // keeps them with those settings (the viewer would refuse a record with
  // more bars than divisions), and the painter draws them so.
  void ACaptureKeepsTheSettingsItsBarsWereTakenWith() {
    Console c;
    c.Open(std::make_unique<ScriptedTotals>(
        std::deque<GraphSample>{{0, 0}, {1, 0}, {3, 0}, {6, 0}, {10, 0}, {15, 0}, {21, 0}}));
    QTRY_COMPARE(c.window->Action(IDM_GRAPH_ON_OFF)->text(), QString("&End Graphing"));
    for (uint32_t n = 1; n <= 6; ++n) c.Tick(n);
    // The dialog's new values, the sampler not woken yet.
    c.state.graphTime = 1;
    c.state.graphDivisions = 5;
    const QString path = QString::fromStdString(c.dir.Join("GRVK.GPH"));
    c.choices = {path};
    c.window->Command(IDM_CAPTURE_GRAPH);
    CaptureFile file;
    uint32_t code = 0;
    QCOMPARE(file.Open(path.toStdString(), &code), CaptureFile::OpenResult::kOpened);
    QCOMPARE(file.capture().sampleCount, 6u);
    QCOMPARE(file.capture().graphDivisions, 30u);
    QCOMPARE(file.capture().graphTime, 10);
    QCOMPARE(c.notCompatible, 0);
  }

  // The window may go while a sampler is still starting: its reports then
  // reach no window, and the two never touch the posting hook at once (a
  // race the thread sanitizer shows when they do).
  void TheWindowGoesWhileTheSamplerStarts() {
    Console c;
    auto gated = std::make_unique<GatedTotals>();
    GatedTotals* totals = gated.get();
    c.Open(std::move(gated));
    QVERIFY(totals->WaitHolding());
    totals->Release();
    c.window.reset();
    c.graph->Join();
    QVERIFY(!c.graph->threadActive());
    QApplication::processEvents();
  }

  // A change made in Graph Configuration while the sampler still reads its
  // first baseline reaches it: the new period, the new number of bars, and
  // the painter and a capture agree with them.
  void GraphSettingsChangedWhileStartingReachTheSampler() {
    Console c;
    auto gated = std::make_unique<GatedTotals>();
    GatedTotals* totals = gated.get();
    c.Open(std::move(gated));
    QVERIFY(totals->WaitHolding());
    QVERIFY(ApplyGraphConfig(c.state, 1, 5));
    totals->Release();
    QTRY_COMPARE(c.window->Action(IDM_GRAPH_ON_OFF)->text(), QString("&End Graphing"));
    QCOMPARE(c.timer.period.load(), 60000u);
    for (uint32_t n = 1; n <= 5; ++n) c.Tick(n);
    // Two more intervals (the second tick waits until the sampler is done
    // with the first): the graph scrolls at five bars.
    QVERIFY(c.timer.Tick());
    QVERIFY(c.timer.Tick());
    QCOMPARE(c.graph->samples().Snapshot().sampleCount, 5u);
    const QString path = QString::fromStdString(c.dir.Join("GRVK.GPH"));
    c.choices = {path};
    c.window->Command(IDM_CAPTURE_GRAPH);
    CaptureFile file;
    uint32_t code = 0;
    QCOMPARE(file.Open(path.toStdString(), &code), CaptureFile::OpenResult::kOpened);
    QCOMPARE(file.capture().graphDivisions, 5u);
    QCOMPARE(file.capture().sampleCount, 5u);
    QCOMPARE(file.capture().graphTime, 1);
  }

  // A reading that fails while the graph runs ends graphing and says so
  // once in the window's status line, not in a box; Begin Graphing takes
  // the line away again.
  void ARunningGraphThatFailsSaysSoInTheStatusLine() {
    Console c;
    c.Open(std::make_unique<FailingTotals>(3));
    QTRY_COMPARE(c.window->Action(IDM_GRAPH_ON_OFF)->text(), QString("&End Graphing"));
    auto* status = c.window->findChild<QStatusBar*>("graphStatus");
    QVERIFY(status != nullptr);
    QVERIFY(!status->isVisible());
    c.Tick(1);
    QVERIFY(c.timer.Tick());
    QTRY_COMPARE(c.window->Action(IDM_GRAPH_ON_OFF)->text(), QString("&Begin Graphing"));
    QTRY_VERIFY(status->isVisible());
    QCOMPARE(status->currentMessage(), QString("Graphing stopped: 109: Unexpected Problem"));
    QVERIFY(c.errors.empty());
    c.window->Command(IDM_GRAPH_ON_OFF);
    QTRY_COMPARE(c.window->Action(IDM_GRAPH_ON_OFF)->text(), QString("&End Graphing"));
    QVERIFY(!status->isVisible());
    QVERIFY(c.errors.empty());
  }

  // Graph File Contents' buttons, left to right: OK, Cancel, Help.
  void GraphFileContentsButtonsAreInTheirOrder() {
    Console c;
    CaptureFile file;
    GraphFileContentsDialog dialog(c.state, file, nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    std::vector<QPushButton*> buttons;
    for (QPushButton* b : dialog.findChildren<QPushButton*>()) buttons.push_back(b);
    std::sort(buttons.begin(), buttons.end(), [&dialog](QPushButton* a, QPushButton* b) {
      return a->mapTo(&dialog, QPoint()).x() < b->mapTo(&dialog, QPoint()).x();
    });
    QStringList texts;
    for (QPushButton* b : buttons) texts << b->text();
    QCOMPARE(texts, QStringList({"&OK", "&Cancel", "&Help"}));
  }

  void TheViewersHelpItemsAndDialogHelpButtons() {
    Console c;
    RecordingHelp help;
    c.state.hwndHelp = &help;
    c.Open(std::make_unique<ScriptedTotals>(std::deque<GraphSample>{{0, 0}, {2, 1}}));
    QTRY_COMPARE(c.window->Action(IDM_GRAPH_ON_OFF)->text(), QString("&End Graphing"));
    c.Tick(1);
    const QString path = QString::fromStdString(c.dir.Join("GRVK.GPH"));
    c.choices = {path};
    c.window->Command(IDM_CAPTURE_GRAPH);
    c.choices = {path};
    c.window->Command(IDM_DISPLAY_CAPTURE);
    QTRY_VERIFY(OnlyViewer() != nullptr && OnlyViewer()->file().open());
    CaptureViewer* v = OnlyViewer();
    for (int id : {IDM_VIEWER_GENERAL_HELP, IDM_VIEWER_HELP_CONTENTS, IDM_VIEWER_HELP_INDEX,
                   IDM_VIEWER_USING_HELP}) {
      v->Command(id);
    }
    QTimer::singleShot(0, [] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      QVERIFY(dialog != nullptr);
      for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
        if (b->text() == "&Help") b->click();
      }
      for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
        if (b->text() == "&Cancel") b->click();
      }
    });
    v->Command(IDM_VIEWER_CONTENTS);
    QCOMPARE(help.calls, (std::vector<std::string>{"panel 31053", "contents", "index", "panel 0",
                                                   "panel 34120"}));
    c.state.hwndHelp = nullptr;
  }

  void ASecondConsoleGraphingGetsAnErrorBoxAndStaysIdle() {
    Console c;
    platform::NamedLock other;  // the other console's sampler
    QCOMPARE(other.Create(c.dir.path(), kGraphTimerSemName), 0u);
    c.Open(std::make_unique<ScriptedTotals>(std::deque<GraphSample>{{1, 1}}));
    QTRY_COMPARE(c.errors.size(), size_t{1});
    QVERIFY2(c.errors[0].contains("285"), qPrintable(c.errors[0]));
    QCOMPARE(c.window->Action(IDM_GRAPH_ON_OFF)->text(), QString("&Begin Graphing"));
    QCOMPARE(c.state.graphIdle.load(), 1u);
    QTRY_VERIFY(!c.graph->HasThread());
  }

  // Two consoles on two workstations graph the same service at once: both
  // count the same traffic, neither gets an error. A third on the first
  // one's workstation is refused (285) and stays idle; the first goes on.
  void TwoConsolesGraphTheSameServiceAtOnce() {
    testing::TestDomain domain;
    QVERIFY(domain.Create({"alice", "bob"}));
    testing::TestService service;
    QVERIFY(service.Start(domain.dir().path(), {"/E=5", "/W=10"}));
    // The second starts once the first has read its baseline: two first
    // readings of the same user at the same instant could find the pipe
    // busy (see below).
    Console a;
    a.Open(std::make_unique<ConsoleTotalsReader>(a.state));
    QTRY_COMPARE(a.window->Action(IDM_GRAPH_ON_OFF)->text(), QString("&End Graphing"));
    Console b;
    b.Open(std::make_unique<ConsoleTotalsReader>(b.state));
    QTRY_COMPARE(b.window->Action(IDM_GRAPH_ON_OFF)->text(), QString("&End Graphing"));

    QCOMPARE(testing::RunProgram(DOMAINCTL_PATH, {"audit", "logon", "alice", "--from", "WKS01"}),
             0);
    QVERIFY(domain.Fail("bob", "WKS07"));
    const auto holds = [](Console& c) {
      const SampleBlock block = c.graph->samples().Snapshot();
      for (uint32_t i = 1; i <= block.sampleCount; ++i) {
        if (block.samples[i].valid == 1 && block.samples[i].failed == 1) return true;
      }
      return false;
    };
    // Each interval both read the service, one after the other (two
    // readings of the same user at the same instant may find the pipe's
    // one instance busy, which the console then shows in its status line).
    for (int i = 0; i < 40 && !(holds(a) && holds(b)); ++i) {
      QTest::qWait(1000);
      for (Console* c : {&a, &b}) {
        const uint32_t before = c->graph->samples().Snapshot().sampleCount;
        QVERIFY(c->timer.Tick());
        QTRY_VERIFY(c->graph->samples().Snapshot().sampleCount != before ||
                    before == kDefaultGraphDivisions);
      }
    }
    QVERIFY(holds(a));
    QVERIFY(holds(b));
    QVERIFY(a.errors.empty());
    QVERIFY(b.errors.empty());

    Console third;
    third.Open(std::make_unique<ConsoleTotalsReader>(third.state), a.dir.path());
    QTRY_COMPARE(third.errors.size(), size_t{1});
    QVERIFY2(third.errors[0].contains("285"), qPrintable(third.errors[0]));
    QCOMPARE(third.window->Action(IDM_GRAPH_ON_OFF)->text(), QString("&Begin Graphing"));
    QTRY_VERIFY(!third.graph->HasThread());
    QVERIFY(a.graph->HasThread());
    QCOMPARE(a.window->Action(IDM_GRAPH_ON_OFF)->text(), QString("&End Graphing"));
  }

  // The demo's traffic (valid logons and bad passwords written to the
  // audit trail with domainctl) counted by a real gravemon and read through
  // the console's own requests.
  void ARealServiceCountingAuditTrafficShowsAsBars() {
    testing::TestDomain domain;
    QVERIFY(domain.Create({"alice", "bob"}));
    testing::TestService service;
    QVERIFY(service.Start(domain.dir().path(), {"/E=3", "/W=10"}));
    Console c;
    auto reader = std::make_unique<ConsoleTotalsReader>(c.state);
    c.Open(std::move(reader));
    QTRY_COMPARE(c.window->Action(IDM_GRAPH_ON_OFF)->text(), QString("&End Graphing"));

    QCOMPARE(testing::RunProgram(DOMAINCTL_PATH, {"audit", "logon", "alice", "--from", "WKS01"}),
             0);
    QCOMPARE(testing::RunProgram(DOMAINCTL_PATH, {"audit", "logon", "alice", "--from", "WKS01"}),
             0);
    QVERIFY(domain.Fail("bob", "WKS07"));
    QVERIFY(domain.Fail("bob", "WKS07"));

    // The service reads its trail every 10 s; one interval a second until
    // an interval holds the traffic.
    bool seen = false;
    for (int i = 0; i < 40 && !seen; ++i) {
      QTest::qWait(1000);
      const uint32_t before = c.graph->samples().Snapshot().sampleCount;
      QVERIFY(c.timer.Tick());
      QTRY_VERIFY(c.graph->samples().Snapshot().sampleCount != before ||
                  before == kDefaultGraphDivisions);
      const SampleBlock b = c.graph->samples().Snapshot();
      for (uint32_t s = 1; s <= b.sampleCount; ++s) {
        seen = seen || (b.samples[s].valid == 2 && b.samples[s].failed == 2);
      }
    }
    QVERIFY2(seen, "no interval held two valid logons and two password failures");
    const QImage bars = c.Grab();
    QVERIFY(CountColour(bars, kGreen) > 100);
    QVERIFY(CountColour(bars, kRed) > 100);
    QVERIFY(c.errors.empty());
  }
};

QTEST_MAIN(ConsoleGraphTest)
#include "graph_window_test.moc"
