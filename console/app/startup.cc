// Start-up and shut-down of the console.
#include "console/app/startup.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QSocketNotifier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "console/console_state.h"
#include "console/graph/qt/console_graph.h"
#include "console/graph_switch.h"
#include "console/help_library.h"
#include "console/ids.h"
#include "console/network_api.h"
#include "console/profile_rules.h"
#include "console/ui/capture_ui.h"
#include "console/ui/client_widget.h"
#include "console/ui/dialog_commands.h"
#include "console/ui/help_window.h"
#include "console/ui/main_window.h"
#include "console/ui/print_job.h"
#include "console/ui/product_dialog.h"
#include "platform/rundir.h"

namespace gravelock::console {
namespace {

constexpr char kUsage[] =
    "Usage: gravedesk\n"
    "The Gravelock console: the monitor service's status, settings and live\n"
    "logon graph. It reads no arguments; its settings are in\n"
    "$XDG_CONFIG_HOME/gravelock/Gravedesk.INI.\n";

// While the windowing system starts, Qt's messages are held back: a
// fatal one (no display to connect to) becomes one line of ours and exit
// code kExitNoDisplay instead of Qt's lines and an abort; the others are
// passed on once it has started.
class StartMessages {
 public:
  StartMessages() { previous_ = qInstallMessageHandler(&StartMessages::Hold); }
  ~StartMessages() {
    qInstallMessageHandler(previous_);
    for (const Held& m : held_) {
      QMessageLogger log(nullptr, 0, nullptr, m.category.c_str());
      if (m.type == QtDebugMsg) log.debug("%s", m.text.c_str());
      if (m.type == QtInfoMsg) log.info("%s", m.text.c_str());
      if (m.type == QtWarningMsg) log.warning("%s", m.text.c_str());
      if (m.type == QtCriticalMsg) log.critical("%s", m.text.c_str());
    }
    held_.clear();
  }
  StartMessages(const StartMessages&) = delete;
  StartMessages& operator=(const StartMessages&) = delete;

 private:
  struct Held {
    QtMsgType type;
    std::string category;
    std::string text;
  };
  static void Hold(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) {
      const char* display = std::getenv("DISPLAY");
      if (display == nullptr || *display == '\0') {
        std::fputs("gravedesk: no display to open (DISPLAY is not set)\n", stderr);
      } else {
        std::fprintf(stderr, "gravedesk: cannot open the display %s\n", display);
      }
      std::_Exit(kExitNoDisplay);
    }
    held_.push_back(
        {type, context.category != nullptr ? context.category : "default", text.toStdString()});
  }
  static inline std::vector<Held> held_;
  QtMessageHandler previous_ = nullptr;
};

int signalPipe[2] = {-1, -1};

void OnSignal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(signalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT end the console as its own Exit does.
void CloseOnSignals(MainWindow* window) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, window);
  QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
    char byte;
    [[maybe_unused]] ssize_t n = read(signalPipe[0], &byte, 1);
    window->close();
  });
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

FramePosition TaskDefault() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return DefaultTaskPosition(800, 600);
  const QRect area = screen->availableGeometry();
  FramePosition p = DefaultTaskPosition(area.width(), area.height());
  p.x += area.x();
  p.y += area.y();
  return p;
}

// The profile and the start-up information dialog.
void ReadProfile(ConsoleState& state) {
  const std::string dir = ConsoleConfigDir();
  (void)platform::EnsureDirectory(dir, 0700);  // a failure shows when a save fails
  std::string message;
  state.hini.Load(ConsoleProfilePath(), &message);
  if (!message.empty()) std::fprintf(stderr, "gravedesk: %s\n", message.c_str());
  state.profileOpen = true;

  std::vector<platform::Profile> system(SystemProfilePaths().size());
  std::vector<const platform::Profile*> systemProfiles;
  for (size_t i = 0; i < system.size(); ++i) {
    system[i].Load(SystemProfilePaths()[i]);
    systemProfiles.push_back(&system[i]);
  }
  const int32_t logoTime = ReadLogoDisplayTime(systemProfiles);
  if (logoTime != 0) {
    ProductDialog logo(IDD_PRODUCT_INFO, nullptr);
    logo.DismissAfter(logoTime);
    logo.exec();
  }
  ReadConsoleProfile(state.hini, TaskDefault(), &state);
}

// The frame and its client window over the message loop; shut-down's
// first three steps once the loop has ended.
void RunFrame(ConsoleState& state, const NetworkApi& api, ConsoleGraph& sampler,
              PrintJobs& printJobs) {
  // 6. The frame and its client window; 7. help goes with the frame.
  MainWindow window(state);
  window.client()->SetPainter(
      [&sampler](QWidget& client, QPainter& painter) { sampler.Paint(client, painter); });
  InstallCaptureCommands(window, state, sampler, printJobs);
  InstallPrintCommands(window, state, sampler, printJobs);
  InstallDialogCommands(window, state);
  CloseOnSignals(&window);
  window.Create(api);

  // 8. The message loop.
  QApplication::exec();

  // Shut-down: 1. the sampler ends before anything it uses goes.
  GraphShutdown(state);
  // 2. The pipe mutex.
  state.hmtxPipe.name.Close();
  // 3. The profile: every change was saved when it was made.
  state.profileOpen = false;
}

// The windowing system, the profile, help and the graph, around the frame.
void RunWindows(ConsoleState& state, const NetworkApi& api, char* programName) {
  // 3. The windowing system.
  int qtArgc = 1;
  char* qtArgv[] = {programName, nullptr};
  std::optional<StartMessages> starting(std::in_place);
  QApplication app(qtArgc, qtArgv);
  starting.reset();
  QApplication::setApplicationName("gravedesk");
  QApplication::setDesktopFileName("gravedesk");
  QApplication::setQuitOnLastWindowClosed(false);
  state.hab = &app;

  // 4. The profile.
  ReadProfile(state);

  // 5. The help instance.
  std::unique_ptr<HelpWindow> help;
  const std::string library = FindHelpLibrary(HelpSearchDirs());
  if (!library.empty()) help = std::make_unique<HelpWindow>(QString::fromStdString(library));
  state.hwndHelp = help.get();

  ConsoleGraph sampler(state);
  state.graphSampler = &sampler;
  {
    PrintJobs printJobs;  // every job ends before the windowing system
    RunFrame(state, api, sampler, printJobs);
  }
  // 4. The help instance.
  state.hwndHelp = nullptr;
  help.reset();
  state.graphSampler = nullptr;
  state.hab = nullptr;
  // 5. The windowing system ends with app.
}

}  // namespace

int RunConsole(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);

  // 1. The state record.
  std::unique_ptr<ConsoleState> state(new (std::nothrow) ConsoleState());
  if (!state) return 10;

  // 2. The network API, bound by name; the console runs without it.
  NetworkApi api;
  uint32_t bindCode = 0;
  if (api.Bind(NetworkApiModulePath(), &bindCode) == 0) {
    std::fprintf(stderr, "gravedesk: the LAN Server module is not available (%u); read-only\n",
                 bindCode);
  }

  RunWindows(*state, api, argv[0]);

  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  // 6. The state record; 7. the network API.
  state.reset();
  api.Release();
  return 0;
}

}  // namespace gravelock::console
