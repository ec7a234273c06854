// The main frame: menu bar, client area, title, position saving, the
// graph switch and the menu commands. The logic it shows lives in plain
// C++ (menu_model, graph_switch, profile_rules, requests); this class only
// wires it to Qt.
#pragma once

#include <QMainWindow>
#include <functional>
#include <map>

#include "console/console_state.h"
#include "console/graph_switch.h"
#include "console/profile_rules.h"

class QAction;
class QMenu;

namespace gravelock::console {

class ClientWidget;
class NetworkApi;

class MainWindow final : public QMainWindow, public GraphSwitchHost {
  Q_OBJECT

 public:
  explicit MainWindow(ConsoleState& state);
  ~MainWindow() override;

  // What the client window does when it is created: keep the state, place
  // and show the frame, run the authority check, set the title, disable
  // item 259 when read-only, create the pipe mutex, start the graph.
  void Create(const NetworkApi& api);

  // A menu command by id; an id without a command is ignored.
  void Command(int id);
  // Later parts (dialogs, capture, printing) put their commands here;
  // until one is set the item beeps (880 Hz, 100 ms: nothing to do).
  void SetCommand(int id, std::function<void()> command);
  // Printer selection (275) runs this with the saved queue and its job
  // properties: the Select Printer dialog's place.
  void SetPrinterDialog(std::function<void(PrinterChoice&)> dialog);

  QAction* Action(int id) const;
  QMenu* Menu(int id) const;
  ClientWidget* client() const { return client_; }
  void UpdateTitle();

  // GraphSwitchHost
  void SetGraphItemText(std::string_view text) override;
  void ShowGraphError(uint32_t code) override;
  void ShowGraphFailure(std::string_view text) override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void BuildMenus();
  void OnUserMessage(int message, uint32_t param);
  void SelectServer();
  void SelectPrinter();
  void SavePosition();
  void CloseWhenIdle();
  FramePosition QueryFramePosition() const;

  ConsoleState& state_;
  ClientWidget* client_;
  std::map<int, QAction*> actions_;
  std::map<int, QMenu*> menus_;
  std::map<int, std::function<void()>> commands_;
  std::function<void(PrinterChoice&)> printerDialog_;
  bool created_ = false;
};

// Without a window manager nothing holds a window to its size hints: a
// frame resized to less than its menu and client's minimum (200 x 120)
// grows back. True when size was too small and the window will grow.
bool KeepLeastSize(QWidget* window, const QSize& size);

// A beep: logged (GRAVELOCK_BEEP_LOG), on the terminal, and the desktop's
// (rung on the window thread). Safe from any thread.
void ConsoleBeep(uint32_t frequencyHz, uint32_t durationMs);

}  // namespace gravelock::console
