// The print page, the printer choice and the print jobs.
#include "console/ui/print_job.h"

#include <QFontInfo>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPageSetupDialog>
#include <QPainter>
#include <QPrinterInfo>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <memory>

#include "console/graph/graph_painter.h"
#include "console/graph/qt/console_graph.h"
#include "console/graph/qt/qpainter_surface.h"
#include "console/help_library.h"
#include "console/ids.h"
#include "console/ui/desktop_seams.h"
#include "console/ui/main_window.h"
#include "console/ui/product_dialog.h"
#include "console/ui/show_error.h"
#include "platform/clock.h"
#include "platform/coding.h"

namespace gravelock::console {
namespace {

// A captured graph becomes one printed page here: Print reads the stored printer choice from the
// profile, opens the Select Printer dialog if there is none, then starts a thread that sets up its
// own QPrinter and draws the page in twips. The dialog and Print hand the choice over only through
// the profile, so Print reads it again once the dialog closes. Printer settings travel as a
// fixed-size blob that is checked before it is applied. The job list is guarded by a mutex; a
// finished thread sets its flag and posts its own join back to the window thread.
constexpr uint32_t kJobPropertiesVersion = 1;
// Seven 32-bit fields, 28 bytes. This must match the fields array in EncodeJobProperties, which
// writes one word per entry without checking the end of the blob.
constexpr size_t kJobPropertiesSize = 7 * 4;
constexpr double kTwipsPerInch = 1440.0;

// The stored choice, read fresh: queue, job properties and driver. An
// unreadable job-properties value empties the queue, as if none was
// chosen.
struct StoredPrinter {
  std::string queue;
  std::vector<uint8_t> properties;
  std::string driver;
};
StoredPrinter ReadStoredPrinter(const platform::Profile& profile) {
  StoredPrinter p;
  p.queue = profile.QueryString(kAppPrinting, kKeyPrintQueue, "");
  size_t size = 0;
  // With no size to be had, as in a fresh profile, properties stay empty, and that is what makes
  // Print ask for a printer.
  if (!profile.QuerySize(kAppPrinting, kKeyPrintQueueDriver, &size)) {
    p.queue.clear();
    return p;
  }
  p.properties.resize(size);
  // In: the room in the buffer; out: the bytes delivered. A count other than the size just queried
  // is treated as unreadable.
  size_t got = size;
  if (!profile.QueryData(kAppPrinting, kKeyPrintQueueDriver, p.properties.data(), &got) ||
      got != size) {
    p.queue.clear();
    // Print decides by the properties, not the queue name, so a half-read blob must not stay
    // behind.
    p.properties.clear();
    return p;
  }
  p.driver = profile.QueryString(kAppPrinting, kKeyPrintDriver, "");
  return p;
}

}  // namespace

bool RenderPrintPageOn(QPrinter& printer, const GraphCapture& capture) {
  QPainter painter;
  if (!painter.begin(&printer)) return false;
  const QRect pixels = printer.pageLayout().paintRectPixels(printer.resolution());
  // Device pixels per twip. At 720 dpi this is 0.5, so a printable width of 5760 pixels gives a cx
  // of 11520 twips, or 8 inches.
  const double scale = printer.resolution() / kTwipsPerInch;
  painter.scale(scale, scale);
  const int cx = static_cast<int>(pixels.width() / scale);
  const int cy = static_cast<int>(pixels.height() / scale);

  QFont font("Courier");
  font.setStyleHint(QFont::TypeWriter);
  // A pixel size is in the painter's own units and so follows the scale above; 240 twips is a
  // sixth of an inch. A point size would be converted by the printer's resolution and then scaled
  // again.
  font.setPixelSize(240);  // 240 twips high, in the twips the painter draws in
  painter.setFont(font);
  if (PrintFontMissing(painter.fontInfo())) ConsoleBeep(880, 880);

  QPainterSurface surface(painter, cy);
  RenderPrintPage(surface, cx, cy, capture);
  return painter.end();
}

// The system may serve "Courier" with a metric-compatible substitute of
// another name (Nimbus Mono PS, Liberation Mono): that is the font found.
bool PrintFontMissing(const QFontInfo& info) { return !info.fixedPitch(); }

// ApplyJobProperties reads these fields back by index, so their order is part of the stored
// format. The page and mode fields are Qt's enum values as numbers.
std::vector<uint8_t> EncodeJobProperties(const QPrinter& printer) {
  std::vector<uint8_t> blob(kJobPropertiesSize);
  const uint32_t fields[] = {
      static_cast<uint32_t>(kJobPropertiesSize),
      kJobPropertiesVersion,
      static_cast<uint32_t>(printer.pageLayout().pageSize().id()),
      static_cast<uint32_t>(printer.pageLayout().orientation()),
      static_cast<uint32_t>(std::max(printer.copyCount(), 1)),
      static_cast<uint32_t>(printer.duplex()),
      static_cast<uint32_t>(printer.colorMode()),
  };
  for (size_t i = 0; i < std::size(fields); ++i) platform::PutU32(blob.data() + 4 * i, fields[i]);
  return blob;
}

bool ApplyJobProperties(const std::vector<uint8_t>& blob, QPrinter* printer) {
  // The size is checked before any field is read, since field(6) reaches up to byte 27.
  if (blob.size() != kJobPropertiesSize) return false;
  const auto field = [&](size_t i) { return platform::GetU32(blob.data() + 4 * i); };
  if (field(0) != kJobPropertiesSize || field(1) != kJobPropertiesVersion) return false;
  const uint32_t pageId = field(2);
  const uint32_t orientation = field(3);
  const uint32_t copies = field(4);
  const uint32_t duplex = field(5);
  const uint32_t colour = field(6);
  // Every range is tested before the first setter runs, so a refused blob changes nothing. The
  // fields are unsigned, so upper bounds are enough for the enums; copies of 0 or 1000 are
  // refused, 1 and 999 pass.
  if (pageId > QPageSize::LastPageSize || orientation > 1 || copies < 1 || copies > 999 ||
      duplex > QPrinter::DuplexShortSide || colour > QPrinter::Color) {
    return false;
  }
  printer->setPageSize(QPageSize(static_cast<QPageSize::PageSizeId>(pageId)));
  printer->setPageOrientation(static_cast<QPageLayout::Orientation>(orientation));
  printer->setCopyCount(static_cast<int>(copies));
  printer->setDuplex(static_cast<QPrinter::DuplexMode>(duplex));
  printer->setColorMode(static_cast<QPrinter::ColorMode>(colour));
  return true;
}

std::vector<std::string> PrintQueueNames(const ConsoleState& state) {
  std::vector<std::string> names;
  if (state.seams != nullptr && state.seams->printQueues) {
    names = state.seams->printQueues();
  } else {
    for (const QString& name : QPrinterInfo::availablePrinterNames())
      names.push_back(name.toStdString());
  }
  // Byte order puts capitals first: Office_Lab, Office_Laser, alpha. The dialog adds its rows in
  // this order and uses an index into the names as the row number.
  std::sort(names.begin(), names.end());
  return names;
}

SelectPrinterDialog::SelectPrinterDialog(ConsoleState& state, const PrinterChoice& choice,
                                         QWidget* owner)
    : QDialog(owner), state_(state), queueName_(choice.queueName) {
  setWindowTitle("Select Printer");
  auto* layout = new QVBoxLayout(this);
  list_ = new QListWidget(this);
  list_->setObjectName("printerList");
  layout->addWidget(list_);
  // The buttons in the template's order, left to right: a button box
  // would move them to the desktop's order.
  auto* row = new QHBoxLayout();
  const auto add = [this, row](const char* text) {
    auto* button = new QPushButton(text, this);
    // Buttons in a dialog are auto-default unless told otherwise, and Enter would then press
    // whichever has the focus; this keeps Enter on OK.
    button->setAutoDefault(false);
    row->addWidget(button);
    return button;
  };
  QPushButton* ok = add("&OK");
  ok->setDefault(true);
  QPushButton* cancel = add("&Cancel");
  QPushButton* properties = add("&Job properties...");
  QPushButton* help = add("&Help");
  row->addStretch();
  layout->addLayout(row);
  connect(ok, &QPushButton::clicked, this, &SelectPrinterDialog::Choose);
  connect(list_, &QListWidget::itemActivated, this, [this] { Choose(); });
  connect(cancel, &QPushButton::clicked, this, [this] { done(0); });
  connect(properties, &QPushButton::clicked, this, &SelectPrinterDialog::JobProperties);
  // The click handler dereferences the help pointer, so it is connected only when there is one.
  if (state_.hwndHelp == nullptr) {
    help->setEnabled(false);
  } else {
    connect(help, &QPushButton::clicked, this,
            [this] { state_.hwndHelp->DisplayHelp(HELP_SELECT_PRINTER); });
  }

  queues_ = PrintQueueNames(state_);
  if (queues_.empty()) {
    ShowError(state_, this, 0, kContextNoQueues);
  }
  for (const std::string& q : queues_) list_->addItem(QString::fromStdString(q));
  if (!queueName_.empty()) {
    const auto it = std::find(queues_.begin(), queues_.end(), queueName_);
    if (it != queues_.end()) list_->setCurrentRow(static_cast<int>(it - queues_.begin()));
  }
  resize(420, 220);
  CentreOnScreen(this);
}

void SelectPrinterDialog::Choose() {
  // A list can have a current row that is not selected, so both are checked.
  if (list_->currentRow() < 0 || list_->selectedItems().isEmpty()) {
    ConsoleBeep(880, 100);
    return;
  }
  const std::string name = list_->currentItem()->text().toStdString();
  if (name != queueName_) {
    queueName_ = name;
    state_.hini.WriteString(kAppPrinting, kKeyPrintQueue, name);
  }
  std::vector<uint8_t> properties;
  // Settings edited in this dialog for the chosen queue win; otherwise those of a fresh QPrinter
  // on that queue are stored.
  if (auto it = properties_.find(name); it != properties_.end()) {
    properties = it->second;
  } else {
    QPrinter printer;
    printer.setPrinterName(QString::fromStdString(name));
    properties = EncodeJobProperties(printer);
  }
  // Written even when the queue is the same as before, because Print takes a missing blob to mean
  // that no printer was chosen.
  state_.hini.WriteData(kAppPrinting, kKeyPrintQueueDriver, properties.data(), properties.size());
  const QPrinterInfo info = QPrinterInfo::printerInfo(QString::fromStdString(name));
  // A queue unknown to the print system, or one without a model, is stored under its own name.
  const std::string driver = info.isNull() ? name : info.makeAndModel().toStdString();
  state_.hini.WriteString(kAppPrinting, kKeyPrintDriver, driver.empty() ? name : driver);
  (void)state_.hini.Save();
  done(1);
}

void SelectPrinterDialog::JobProperties() {
  if (list_->currentRow() < 0 || list_->selectedItems().isEmpty()) {
    ConsoleBeep(880, 100);
    return;
  }
  const std::string name = list_->currentItem()->text().toStdString();
  QPrinter printer;
  printer.setPrinterName(QString::fromStdString(name));
  // Edits are kept per queue name, so reopening the page set-up, even after visiting another row,
  // starts from what was accepted earlier.
  if (auto it = properties_.find(name); it != properties_.end()) {
    (void)ApplyJobProperties(it->second, &printer);
  }
  QPageSetupDialog dialog(&printer, this);
  if (dialog.exec() == QDialog::Accepted) properties_[name] = EncodeJobProperties(printer);
}

int PrintJobs::Print(ConsoleState& state, const GraphCapture& capture, QWidget* owner) {
  StoredPrinter stored = ReadStoredPrinter(state.hini);
  // A PDF path replaces the printer altogether, so no stored choice is needed and the dialog is
  // skipped.
  const std::string pdf = state.seams != nullptr ? state.seams->pdfOutput : std::string();
  if (pdf.empty() && stored.properties.empty()) {
    // The first print: ask for a printer before the job starts.
    PrinterChoice choice;
    SelectPrinterDialog dialog(state, choice, owner);
    if (dialog.exec() != 1) return 1;
    stored = ReadStoredPrinter(state.hini);
    if (stored.properties.empty()) return 1;
  }
  // This has to come before the lock below: JoinFinished takes the same mutex, which is not
  // recursive.
  JoinFinished();
  // Shared by the thread and its Job entry, because entries move when the vector grows or shrinks
  // and the thread could not keep a pointer to one.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> hold(lock_);
  // The thread works on copies of the capture and the choice, so the caller's may go once Print
  // returns. It still uses this object, which is why the destructor waits for the threads.
  jobs_.push_back({std::thread([this, capture, stored, pdf, done] {
                     PrintOne(capture, stored.queue, stored.properties, pdf);
                     done->store(true);
                     // Joined on the window thread; dropped when the jobs are gone.
                     QMetaObject::invokeMethod(
                         &reaper_, [this] { JoinFinished(); }, Qt::QueuedConnection);
                   }),
                   done});
  return 0;
}

void PrintJobs::PrintOne(const GraphCapture& capture, const std::string& queue,
                         const std::vector<uint8_t>& properties, const std::string& pdf) {
  QPrinter printer(QPrinter::HighResolution);
  if (pdf.empty()) {
    // A queue the print system no longer has is never swapped for its
    // default printer.
    if (QPrinterInfo::printerInfo(QString::fromStdString(queue)).isNull()) {
      Beeps(2);
      return;
    }
    printer.setPrinterName(QString::fromStdString(queue));
    (void)ApplyJobProperties(properties, &printer);
  } else {
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(QString::fromStdString(pdf));
  }
  printer.setDocName(kPrintDocumentName);
  printer.setCreator(kPrintComment);
  // Checked before drawing so that a queue that cannot be opened sounds different from a page that
  // cannot be drawn.
  if (!printer.isValid()) {
    Beeps(2);  // the queue cannot be opened
  } else if (!RenderPrintPageOn(printer, capture)) {
    Beeps(3);  // its page cannot be drawn on
  }
}

// n beeps of 880 Hz for 100 ms, 10 ms apart.
void PrintJobs::Beeps(int n) {
  for (int i = 0; i < n; ++i) {
    // The 100 ms tone plus the 10 ms gap, slept before each beep but the first: three beeps sleep
    // 220 ms in all.
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(110));
    ConsoleBeep(880, 100);
  }
}

// Finished jobs are moved out under the lock and joined after it is released, so nobody waits for
// the mutex while a thread ends.
void PrintJobs::JoinFinished() {
  std::vector<Job> finished;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->done->load()) {
        // The thread must be moved out before the erase, since destroying a std::thread that is
        // still joinable ends the program.
        finished.push_back(std::move(*it));
        it = jobs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Job& job : finished) job.thread.join();
}

void PrintJobs::WaitAll() {
  std::vector<Job> jobs;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Emptying the list means a JoinFinished still queued finds nothing to join a second time. The
    // wait cannot deadlock on the window thread, as jobs post to it without waiting for an answer.
    jobs.swap(jobs_);
  }
  for (Job& job : jobs) job.thread.join();
}

int PrintLiveGraph(ConsoleState& state, ConsoleGraph& graph, PrintJobs& jobs, QWidget* owner) {
  if (graph.samples().Snapshot().sampleCount == 0) {
    ConsoleBeep(880, 100);
    return 1;
  }
  const GraphCapture capture = graph.Capture(kCapturePrintVersion);
  return jobs.Print(state, capture, owner);
}

void InstallPrintCommands(MainWindow& window, ConsoleState& state, ConsoleGraph& graph,
                          PrintJobs& jobs) {
  // The commands keep references, so the state, graph and jobs must live as long as the window can
  // run them.
  window.SetCommand(IDM_PRINT_GRAPH, [&window, &state, &graph, &jobs] {
    (void)PrintLiveGraph(state, graph, jobs, &window);
  });
  window.SetPrinterDialog([&window, &state](PrinterChoice& choice) {
    SelectPrinterDialog dialog(state, choice, &window);
    dialog.exec();
  });
}

}  // namespace gravelock::console
