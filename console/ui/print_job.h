// Printing the graph: the print page drawn on a QPrinter in twips, the job
// properties kept in the profile as a length-prefixed blob, the Select
// Printer dialog (1300) over the CUPS queues, and print jobs that each draw
// one page on a thread of their own.
#pragma once

#include <QDialog>
#include <QObject>
#include <QPrinter>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/console_state.h"
#include "console/graph/graph_capture.h"
#include "console/profile_rules.h"

class QFontInfo;
class QListWidget;

namespace gravelock::console {

class ConsoleGraph;
class MainWindow;

constexpr char kPrintDocumentName[] = "Corvane Graph";
constexpr char kPrintComment[] = "Gravelock";
constexpr int32_t kContextListQueuesFailed = 81;  // "Unable To List Print Queues"
constexpr int32_t kContextNoQueues = 132;         // "No Printer Queues Availables"

// Draws the print page of capture on printer: the page in twips (1/1440
// inch, y up), "Courier" at 240 x 240 twips (880 Hz for 880 ms when that
// font cannot be had exactly; printing goes on in the nearest one). False
// when the printer cannot be painted on.
bool RenderPrintPageOn(QPrinter& printer, const GraphCapture& capture);
// Whether the font the system gives for "Courier" counts as not found.
bool PrintFontMissing(const QFontInfo& info);

// The job properties of a queue as the profile keeps them: a 32-bit
// little-endian length of the whole blob, a version, then the page size,
// orientation, copies, duplex and colour mode.
std::vector<uint8_t> EncodeJobProperties(const QPrinter& printer);
// Applies a blob to printer; false (printer unchanged) when it is not one.
bool ApplyJobProperties(const std::vector<uint8_t>& blob, QPrinter* printer);

// The queues to choose from (the print system's, or the seams'), sorted.
std::vector<std::string> PrintQueueNames(const ConsoleState& state);

// Dialog 1300. OK stores PrintQueue (when it changed), PrintQueueDriver and
// PrintDriver and returns 1; Cancel and the close box return 0.
class SelectPrinterDialog final : public QDialog {
  Q_OBJECT

 public:
  SelectPrinterDialog(ConsoleState& state, const PrinterChoice& choice, QWidget* owner);
  QListWidget* list() const { return list_; }

 private:
  void Choose();
  void JobProperties();

  ConsoleState& state_;
  std::string queueName_;
  QListWidget* list_;
  std::vector<std::string> queues_;
  // Changed in Job properties; saved only by OK.
  std::map<std::string, std::vector<uint8_t>> properties_;
};

// Print jobs: each draws one page on a thread of its own, joined on the
// window thread once it has finished; all are waited for when this goes.
// Window thread only. A job that cannot print beeps: twice when its queue
// cannot be opened (or is gone), three times when its page cannot be drawn.
class PrintJobs {
 public:
  ~PrintJobs() { WaitAll(); }
  // Prints capture on the stored queue (or the seams' PDF file); without a
  // stored choice the Select Printer dialog asks first (nothing is printed
  // when it is cancelled). 0 when a job was started.
  int Print(ConsoleState& state, const GraphCapture& capture, QWidget* owner);
  void WaitAll();
  // Jobs whose threads were not joined yet.
  size_t unjoined() {
    std::lock_guard<std::mutex> hold(lock_);
    return jobs_.size();
  }

 private:
  struct Job {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  static void PrintOne(const GraphCapture& capture, const std::string& queue,
                       const std::vector<uint8_t>& properties, const std::string& pdf);
  static void Beeps(int n);
  void JoinFinished();

  QObject reaper_;  // where a finished job posts its join
  std::mutex lock_;
  std::vector<Job> jobs_;
};

// Graphs > Print Graph (268): nothing without a bar (880 Hz, 100 ms),
// else the live graph as a version-2 record. 0 when a job was started.
int PrintLiveGraph(ConsoleState& state, ConsoleGraph& graph, PrintJobs& jobs, QWidget* owner);

// Commands 268 and the printer selection (275) on the window.
void InstallPrintCommands(MainWindow& window, ConsoleState& state, ConsoleGraph& graph,
                          PrintJobs& jobs);

}  // namespace gravelock::console
