// Prints the live graph and a capture through the console's own print code
// onto a real print queue: the queue is chosen in the Select Printer dialog
// from the queues the print system lists, a sampler fills one bar, and
// Print Graph and the viewer's print path each start a job. Run by
// scripts/print_queue_test.sh against a private cupsd with a cups-pdf queue.
//
// Usage: print_queue_check QUEUE DIR   (DIR: a private scratch directory)
#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>
#include <thread>

#include "console/console_state.h"
#include "console/graph/qt/console_graph.h"
#include "console/ui/print_job.h"
#include "platform/events.h"

using namespace gravelock;
using namespace gravelock::console;

namespace {

class FixedTotals final : public GraphTotalsReader {
 public:
  // The baseline, then six intervals of traffic.
  uint32_t ReadTotals(uint32_t* valid, uint32_t* failed) override {
    static constexpr uint32_t kValid[] = {0, 7, 12, 4, 0, 9, 15};
    static constexpr uint32_t kFailed[] = {0, 3, 1, 6, 0, 2, 4};
    if (calls_ < std::size(kValid)) {
      valid_ += kValid[calls_];
      failed_ += kFailed[calls_];
    }
    ++calls_;
    *valid = valid_;
    *failed = failed_;
    return 0;
  }
  static constexpr uint32_t kIntervals = 6;

 private:
  uint32_t calls_ = 0;
  uint32_t valid_ = 0;
  uint32_t failed_ = 0;
};

class HandTimer final : public GraphTimer {
 public:
  uint32_t Start(uint32_t, platform::EventSem* event) override {
    event_ = event;
    return 0;
  }
  void Stop() override { event_ = nullptr; }
  bool Tick() {
    platform::EventSem* e = event_.load();
    return e != nullptr && e->Post() == 0;
  }

 private:
  std::atomic<platform::EventSem*> event_{nullptr};
};

int Fail(const char* why) {
  std::fprintf(stderr, "print_queue_check: %s\n", why);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: print_queue_check QUEUE DIR");
  const QString queue = QString::fromLocal8Bit(argv[1]);
  const std::string dir = argv[2];
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int qtArgc = 1;
  QApplication app(qtArgc, argv);

  ConsoleState state;
  state.hini.Load(dir + "/Gravedesk.INI");
  state.SetServerName("\\\\QUEUELIVE");

  // The printer choice, made in the Select Printer dialog.
  bool listed = false;
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return;
    auto* list = dialog->findChild<QListWidget*>("printerList");
    for (int i = 0; list != nullptr && i < list->count(); ++i) {
      if (list->item(i)->text() == queue) {
        list->setCurrentRow(i);
        listed = true;
      }
    }
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
      if (b->text() == (listed ? "&OK" : "&Cancel")) b->click();
    }
  });
  {
    SelectPrinterDialog dialog(state, PrinterChoice{}, nullptr);
    if (dialog.exec() != 1 || !listed) return Fail("the queue is not in the Select Printer list");
  }

  // Six bars of live graph.
  FixedTotals totals;
  HandTimer timer;
  ConsoleGraph graph(state, totals, timer, dir);
  state.graphIdle = 0;
  if (!graph.Start(state)) return Fail("the sampler did not start");
  for (uint32_t bar = 1; bar <= FixedTotals::kIntervals; ++bar) {
    for (int i = 0; i < 500 && !timer.Tick(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < 500 && graph.samples().Snapshot().sampleCount < bar; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (graph.samples().Snapshot().sampleCount < bar) return Fail("a bar was not sampled");
  }

  PrintJobs jobs;
  if (PrintLiveGraph(state, graph, jobs, nullptr) != 0) return Fail("Print Graph started no job");

  GraphCapture capture;
  capture.formatVersion = kCaptureFileVersion;
  std::snprintf(capture.serverName.data(), capture.serverName.size(), "%s", "\\\\QUEUECAPTURE");
  capture.captureTime = 1765000000;
  capture.graphTime = 5;
  capture.graphDivisions = 10;
  capture.sampleCount = 2;
  capture.sampleMax = 8;
  capture.samples[1] = {5, 3};
  capture.samples[2] = {8, 0};
  if (jobs.Print(state, capture, nullptr) != 0) return Fail("the capture's print started no job");
  jobs.WaitAll();
  graph.Join();
  std::puts("print_queue_check: two jobs sent");
  return 0;
}
