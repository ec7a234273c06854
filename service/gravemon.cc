// The gravemon program's body (see gravemon.h).
#include "service/gravemon.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "lanserver/backend.h"
#include "service/monitor.h"
#include "service/startup_steps.h"

namespace gravelock::service {
namespace {

constexpr const char kUsage[] =
    "Usage: gravemon [options]\n"
    "  /E=n     failures that disable an account (default 5)\n"
    "  /W=s     watch period in seconds, 10 to 60 (default 30)\n"
    "  /F=n     forgive time in minutes (default 120)\n"
    "  /R=n     reset time in minutes (default 1440)\n"
    "  /L=path  log file, or with /M the directory of the dated logs (default GraveMON.LOG)\n"
    "  /M       one dated log file per day (needs /L=)\n"
    "  /N       a valid logon does not clear a failure record\n"
    "  /V       log every valid logon\n"
    "  /Q       raise no administrative alert\n"
    "  /I       refuse remote termination\n"
    "  /S       refuse every remote change\n"
    "  /H       no management pipe\n"
    "The first character of an option is not examined; letters are case-insensitive.\n"
    "SIGTERM and SIGINT stop the service.\n"
    "SIGHUP opens the log file afresh (after it was moved away or deleted) and\n"
    "reads the remote certificates and revocation list again.\n"
    "Exit codes: 0 stopped in order (or --help); 2 an argument too long;\n"
    "  3 the domain cannot be opened: a bad settings file, or the domain's store,\n"
    "  audit source or state directory missing, damaged or unusable;\n"
    "  4 the audit trail unreadable; 5 the log file not openable; 6 another copy\n"
    "  running; 7 the run directory unusable; 8 no event, timer or muxwait;\n"
    "  255 /M without /L=.\n";

void Print(int fd, const char* text) {
  [[maybe_unused]] ssize_t n = write(fd, text, std::strlen(text));
}

// Settings and backend: the settings file (or the test's opener) and the
// backend it names, first of all so the core can hold it by reference. A
// failure is kept and reported after the banner (RequireBackend).
void OpenBackend(Program& p) {
  p.lanRc = p.io.openLanServer
                ? p.io.openLanServer(&p.lan, &p.lanMessage)
                : lanserver::OpenLanServerForService(&p.lan, &p.lanMessage, &p.lanSettings);
}

// The core over the backend, the check timer, the log and the events.
void WireCore(Program& p) {
  p.monitor =
      std::make_unique<Monitor>(p.clock, p.lanRef(), p.timer, p.log, p.hevCheck, p.hevCommand);
  p.monitor->SetNotifier(&p.notifier);
  // The backend's own lines (accounts it never changes, names it passes
  // over) go to the activity log, on the main thread.
  struct LogNotes final : lanserver::NoteSink {
    explicit LogNotes(Monitor& m) : monitor(m) {}
    void Note(std::string_view line) override { monitor.WriteLogLine(line); }
    Monitor& monitor;
  };
  p.notes = std::make_unique<LogNotes>(*p.monitor);
  // Acting at once (settings act_at_once, on by default for the host
  // backend): an audit pass as soon as the backend signals new entries.
  p.actAtOnce = p.lanRc == 0 && p.lan && p.lanSettings.actAtOnce &&
                p.lan->AuditReadinessFd() >= 0 && p.hevAudit.Create() == 0;
}

// Loop: what the saved run left unfinished (a pass cut short, forgive
// times that ended while no service ran) at once, not a watch period
// later; the backend's notes and the audit waker; READY; then the main
// loop until the end is asked for.
void RunMainLoop(Program& p) {
  if (p.stateLoad == StateLoad::kResumed) p.hevCheck.Post();
  p.lan->SetNoteSink(p.notes.get());
  lanserver::LanServer* lan = p.lan.get();
  if (p.actAtOnce && p.waker.Start(
                         p.lan->AuditReadinessFd(), &p.hevAudit,
                         [lan] { return lan->AuditNewsWaiting(); }, lan->AuditAskEveryMs()) == 0) {
    p.monitor->SetAuditWake(&p.waker);
  }
  p.notifier.Ready();
  p.monitor->RunLoop(p.mux);
}

}  // namespace

int RunGravemon(int argc, char** argv, const ProgramIo& io) {
  signal(SIGPIPE, SIG_IGN);
  // A file size limit makes a log write fail (as a full disk does); it
  // must not end the service.
  signal(SIGXFSZ, SIG_IGN);
  // A SIGHUP before its handler is in place (early in start-up) must not
  // end the service either.
  signal(SIGHUP, SIG_IGN);
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    Print(io.outFd, kUsage);
    return kExitStopped;
  }
  Program p(argc, argv, io);
  OpenBackend(p);
  WireCore(p);
  Print(io.outFd, "\n\n                              Gravelock 2.0\n\n");
  // The start-up steps in their order; the first that fails ends the
  // service with its exit code. A new step (another socket, a writer of
  // figures) is one more function and one more line here.
  using Step = StepResult (*)(Program&);
  constexpr Step kSteps[] = {
      ReadOptions,
      PrepareRunDirectory,
      CreateEvents,
      TakeInstanceNames,
      InstallSignalHandlers,
      StartTimerAndWait,
      RequireBackend,
      LoadState,
      OpenLog,
      OpenSockets,
      KeepState,
      StartMetrics,
      StartMetricsEndpoint,
      StartNotify,
      OpenModuleSocket,
  };
  for (const Step step : kSteps) {
    if (const StepResult end = step(p)) {
      return end->shutDown ? ShutDownProgram(p, end->exitCode) : end->exitCode;
    }
  }
  RunMainLoop(p);
  return ShutDownProgram(p, kExitStopped);
}

}  // namespace gravelock::service
