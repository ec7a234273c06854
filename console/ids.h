// The console's identifiers: menu commands and submenus, dialog templates,
// the controls the dialogs share, help panels and the user messages. The
// windows, the dialogs and their tests all take their numbers from here.
#pragma once

#include <cstdint>

namespace gravelock::console {

// The main frame's menu and icon.
constexpr int ID_MAIN = 256;

// Menu commands of the main window.
constexpr int IDM_SELECT_SERVER = 258;
constexpr int IDM_SERVICE_SETTINGS = 259;  // "~Gravelock"
constexpr int IDM_WORKSTATION = 260;
constexpr int IDM_GRAPHING = 261;
constexpr int IDM_OVERVIEW = 262;
constexpr int IDM_ACTIONS = 263;
constexpr int IDM_DETAILS = 264;
constexpr int IDM_GRAPH_ON_OFF = 265;
constexpr int IDM_CAPTURE_GRAPH = 266;
constexpr int IDM_DISPLAY_CAPTURE = 267;
constexpr int IDM_PRINT_GRAPH = 268;
constexpr int IDM_GENERAL_HELP = 269;
constexpr int IDM_HELP_CONTENTS = 270;
constexpr int IDM_HELP_INDEX = 271;
constexpr int IDM_USING_HELP = 272;
constexpr int IDM_PRODUCT_INFO = 273;
constexpr int IDM_SUPPORT = 274;
constexpr int IDM_PRINTING = 275;
constexpr int IDM_BLOCKED_SOURCES = 276;
constexpr int IDM_EXIT = 350;

// Submenus of the main window.
constexpr int IDM_CONFIG = 320;
constexpr int IDM_STATUS = 322;
constexpr int IDM_GRAPHS = 323;
constexpr int IDM_HELP = 324;

// Capture viewer menu.
constexpr int IDM_VIEWER_MENU = 367;
constexpr int IDM_VIEWER_OPEN = 369;
constexpr int IDM_VIEWER_CONTENTS = 370;
constexpr int IDM_VIEWER_NEXT = 371;
constexpr int IDM_VIEWER_PREVIOUS = 372;
constexpr int IDM_VIEWER_GENERAL_HELP = 373;
constexpr int IDM_VIEWER_HELP_CONTENTS = 374;
constexpr int IDM_VIEWER_HELP_INDEX = 375;
constexpr int IDM_VIEWER_USING_HELP = 376;
constexpr int IDM_VIEWER_PRODUCT_INFO = 377;
constexpr int IDM_VIEWER_SUPPORT = 379;
constexpr int IDM_VIEWER_PRINT_GRAPH = 380;
constexpr int IDM_VIEWER_EXIT = 400;

// Dialog templates.
constexpr int IDD_PRODUCT_INFO = 100;
constexpr int IDD_SERVER_NAME = 200;
constexpr int IDD_SUPPORT = 300;
constexpr int IDD_SERVICE_SETTINGS = 400;
constexpr int IDD_GRAPH_CONFIG = 600;
constexpr int IDD_WORKSTATION = 700;
constexpr int IDD_OVERVIEW = 800;
constexpr int IDD_ACTIONS = 900;
constexpr int IDD_DETAILS = 1000;
constexpr int IDD_GRAPH_FILE_CONTENTS = 1100;
constexpr int IDD_SELECT_PRINTER = 1300;
constexpr int IDD_BLOCKED_SOURCES = 1400;

// Controls.
constexpr int DID_OK = 1;
constexpr int DID_CANCEL = 2;
constexpr int IDC_HELP = 202;   // the Help button of every console dialog
constexpr int IDC_ENTRY = 203;  // dialog 200's entry field
constexpr int IDC_SETTINGS_WATCH_TIME = 403;
constexpr int IDC_SETTINGS_FAILURE_LIMIT = 404;
constexpr int IDC_SETTINGS_FORGIVE_TIME = 405;
constexpr int IDC_SETTINGS_RESET_TIME = 407;
constexpr int IDC_GRAPH_TIME = 601;
constexpr int IDC_GRAPH_DIVISIONS = 603;
constexpr int IDC_SAVE_POSITIONS = 701;
constexpr int IDC_AUTOSTART_GRAPH = 702;
constexpr int IDC_START_TIME = 801;
constexpr int IDC_STARTED_PROCESSING = 802;
constexpr int IDC_BEING_TRACKED = 803;
constexpr int IDC_REFRESH = 804;
constexpr int IDC_CLEARED_BY_RESET = 805;
constexpr int IDC_FORGIVE_TIMEOUT = 806;
constexpr int IDC_CLEARED_BY_LOGON = 807;
constexpr int IDC_VALID_LOGONS = 808;
constexpr int IDC_PASSWORD_FAILURES = 809;
constexpr int IDC_CLEARED_EXTERNALLY = 810;
constexpr int IDC_ACTIONS_GROUP = 901;
constexpr int IDC_TOTAL_DISABLED = 902;
constexpr int IDC_CURRENTLY_DISABLED = 903;
constexpr int IDC_ACTIONS_FORGIVE_TIMEOUT = 904;
constexpr int IDC_ACTIONS_CLEARED_EXTERNALLY = 905;
constexpr int IDC_DETAILS_TOGGLE = 1001;
constexpr int IDC_DETAILS_CLEAR = 1003;
constexpr int IDC_DETAILS_LIST = 1004;
constexpr int IDC_DETAILS_COMPUTER_HEADING = 1005;
constexpr int IDC_DETAILS_ERRORS_HEADING = 1006;
constexpr int IDC_DETAILS_STATUS_HEADING = 1007;
constexpr int IDC_BLOCKED_CLEAR = 1403;
constexpr int IDC_BLOCKED_LIST = 1404;
constexpr int IDC_BLOCKED_SINCE_HEADING = 1405;
constexpr int IDC_BLOCKED_UNTIL_HEADING = 1406;
constexpr int IDC_BLOCKED_ACCOUNTS_HEADING = 1407;
constexpr int IDC_GRAPH_FILE_HELP = 304;
constexpr int IDC_GRAPH_FILE_LIST = 11001;
constexpr int IDC_PRINTER_LIST = 30002;
constexpr int IDC_PRINTER_JOB_PROPERTIES = 30005;
constexpr int IDC_PRINTER_HELP = 1201;

// Timer of the product-information dialog shown at start-up.
constexpr int ID_LOGO_TIMER = 32766;

// Help panels.
constexpr int HELP_GENERAL = 30000;
constexpr int HELP_SERVER_NAME = 31031;
constexpr int HELP_SERVICE_SETTINGS = 31032;
constexpr int HELP_WORKSTATION = 31033;
constexpr int HELP_GRAPH_CONFIG = 31034;
constexpr int HELP_SELECT_PRINTER = 31035;
constexpr int HELP_OVERVIEW = 31041;
constexpr int HELP_ACTIONS = 31042;
constexpr int HELP_DETAILS = 31043;
constexpr int HELP_BLOCKED_SOURCES = 31044;
constexpr int HELP_CAPTURE_VIEWER = 31053;
constexpr int HELP_GRAPH_FILE_CONTENTS = 34120;
constexpr int kHelpPanels[] = {
    HELP_GENERAL,
    HELP_SERVER_NAME,
    HELP_SERVICE_SETTINGS,
    HELP_WORKSTATION,
    HELP_GRAPH_CONFIG,
    HELP_SELECT_PRINTER,
    HELP_OVERVIEW,
    HELP_ACTIONS,
    HELP_DETAILS,
    HELP_BLOCKED_SOURCES,
    HELP_CAPTURE_VIEWER,
    HELP_GRAPH_FILE_CONTENTS,
};

// User messages (the first user message number is 4096).
constexpr int WMU_GRAPH_STOPPED = 4097;  // sampler -> main window: code, or 0
constexpr int WMU_GRAPH_STARTED = 4098;  // sampler -> main window
constexpr int WMU_RELOAD = 4099;         // a dialog -> itself: fetch its data again
constexpr int WMU_GRAPH_FAILED = 4100;   // sampler -> main window: a running graph failed, code

// The word the sampler reads when woken.
constexpr int32_t GRAPH_COMMAND_SETTINGS_CHANGED = 0;
constexpr int32_t GRAPH_COMMAND_STOP = 4100;
constexpr int32_t GRAPH_COMMAND_END = -1;

// Error contexts (window titles of the error box).
constexpr int32_t ERRCTX_DIALOG_WILL_FAIL = 2;
constexpr int32_t ERRCTX_CLEAR_ACCOUNT = 10;
constexpr int32_t ERRCTX_CLEAR_SOURCE = 11;
constexpr int32_t ERRCTX_GRAPH_STOPPED = 1000;

}  // namespace gravelock::console
