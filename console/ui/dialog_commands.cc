// The dialogs' menu commands.
#include "console/ui/dialog_commands.h"

#include "console/ids.h"
#include "console/ui/client_widget.h"
#include "console/ui/config_dialogs.h"
#include "console/ui/main_window.h"
#include "console/ui/status_dialogs.h"

namespace gravelock::console {
namespace {

// Ties menu command ids to lambdas that each build a new dialog on the stack, run it modally and
// drop its result. Extra arguments, such as a counter layout, go between the state and the client
// window, so each dialog's constructor must take its owner last.
template <typename Dialog, typename... Args>
void RunModal(MainWindow& window, ConsoleState& state, Args&&... args) {
  Dialog dialog(state, std::forward<Args>(args)..., window.client());
  dialog.exec();
}

}  // namespace

void InstallDialogCommands(MainWindow& window, ConsoleState& state) {
  // The lambdas are called after this function has returned, so they copy pointers; window and
  // state must outlive the commands.
  MainWindow* w = &window;
  ConsoleState* s = &state;
  window.SetCommand(IDM_SERVICE_SETTINGS, [w, s] { RunModal<SettingsDialog>(*w, *s); });
  window.SetCommand(IDM_WORKSTATION, [w, s] { RunModal<WorkstationDialog>(*w, *s); });
  window.SetCommand(IDM_GRAPHING, [w, s] { RunModal<GraphConfigDialog>(*w, *s); });
  window.SetCommand(IDM_OVERVIEW, [w, s] { RunModal<CounterDialog>(*w, *s, OverviewLayout()); });
  window.SetCommand(IDM_ACTIONS, [w, s] { RunModal<CounterDialog>(*w, *s, ActionsLayout()); });
  window.SetCommand(IDM_DETAILS, [w, s] { RunModal<DetailsDialog>(*w, *s); });
  window.SetCommand(IDM_BLOCKED_SOURCES, [w, s] { RunModal<BlockedSourcesDialog>(*w, *s); });
}

}  // namespace gravelock::console
