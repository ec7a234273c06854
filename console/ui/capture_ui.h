// The capture command, the graph-file chooser with its remembered place,
// the capture viewer windows and their Graph File Contents dialog. Every
// viewer is a top-level window on the GUI thread with its own file.
#pragma once

#include <QDialog>
#include <QMainWindow>
#include <QString>
#include <map>

#include "console/console_state.h"
#include "console/graph/capture_file.h"

class QAction;
class QListWidget;

namespace gravelock::console {

class ConsoleGraph;
class MainWindow;
class PrintJobs;

constexpr char kAppCaptureFiles[] = "Corvane";
constexpr char kCaptureDialogTitle[] = "Graph Data File";
constexpr char kNotCompatibleText[] = "File Not Compatible";
constexpr int32_t kContextGraphFile = 130;     // "Error Opening Graph File"
constexpr int32_t kContextNotGraphFile = 131;  // "File Not A Gravelock Graph Data File"

// The file dialog at its remembered place (FilePosition: x, y, 8 reserved
// zero bytes; (50, 50) when absent), written back when it moved. The path
// chosen, or empty when cancelled.
// The seams' chooser answers in the dialog's place.
QString ChooseGraphFile(ConsoleState& state, const QString& title, const QString& initialName);
// "File Not Compatible": a warning box with an empty title, or the seams'
// box.
void ShowNotCompatible(const ConsoleState& state, QWidget* owner);

// Graphs > Capture Graph: 0 when a record was appended, 1 otherwise.
int CaptureGraph(ConsoleState& state, ConsoleGraph& graph, QWidget* owner);

class CaptureViewer final : public QMainWindow {
  Q_OBJECT

 public:
  // Asks for a file at once (the Open command, posted). Print Graph hands
  // the capture on display to jobs.
  CaptureViewer(ConsoleState& state, PrintJobs& jobs);

  void Command(int id);
  QAction* Action(int id) const;
  const CaptureFile& file() const { return file_; }
  QWidget* client() const { return client_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Open();
  void Step(uint32_t number);
  void Contents();
  void UpdateMenu();

  ConsoleState& state_;
  PrintJobs& jobs_;
  CaptureFile file_;
  QWidget* client_;
  std::map<int, QAction*> actions_;
};

// Dialog 1100: the records of the viewer's file, one line each; OK (or
// Enter, or a double click) shows the one selected and returns 1.
class GraphFileContentsDialog final : public QDialog {
  Q_OBJECT

 public:
  GraphFileContentsDialog(ConsoleState& state, CaptureFile& file, QWidget* owner);
  QListWidget* list() const { return list_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void Choose();

  ConsoleState& state_;
  CaptureFile& file_;
  QListWidget* list_;
};

// Commands 266 (Capture Graph) and 267 (Display Capture) on the window.
void InstallCaptureCommands(MainWindow& window, ConsoleState& state, ConsoleGraph& graph,
                            PrintJobs& jobs);

}  // namespace gravelock::console
