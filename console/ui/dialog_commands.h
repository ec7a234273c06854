// The menu commands that open the Config and Status dialogs: 259 service
// settings, 260 workstation, 261 graphing, 262 Overview, 263 Actions,
// 264 Details, 276 Blocked Sources. Each dialog is modal and owned by the
// client window.
#pragma once

namespace gravelock::console {

class MainWindow;
struct ConsoleState;

void InstallDialogCommands(MainWindow& window, ConsoleState& state);

}  // namespace gravelock::console
