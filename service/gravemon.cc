// The gravemon program's body (see gravemon.h).
#include "service/gravemon.h"

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lanserver/backend.h"
#include "lanserver/null_lanserver.h"
#include "platform/beep.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/events.h"
#include "platform/file.h"
#include "platform/log_escape.h"
#include "platform/named_sem.h"
#include "platform/rundir.h"
#include "service/activity_log.h"
#include "service/audit_waker.h"
#include "service/journal_echo.h"
#include "service/management_pipe_server.h"
#include "service/metrics_endpoint.h"
#include "service/monitor.h"
#include "service/notify_runner.h"
#include "service/options.h"
#include "service/pam_listener.h"
#include "service/remote_endpoint.h"
#include "service/scope_file.h"
#include "service/state_file.h"
#include "service/systemd_notify.h"

namespace gravelock::service {
using platform::EscapedSize;
using platform::EscapeForLog;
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

// The repeating check timer posting hevCheck.
class ProgramTimer final : public CheckTimer {
 public:
  explicit ProgramTimer(platform::EventSem& event) : event_(event) {}
  uint32_t Start(uint32_t periodMs) override { return timer_.Start(periodMs, &event_); }
  uint32_t Stop() override { return timer_.Stop(); }

 private:
  platform::EventSem& event_;
  platform::RepeatingTimer timer_;
};

// What the signal handler touches: lock-free atomics and an eventfd post.
std::atomic<std::atomic<uint32_t>*> gSignalFlag{nullptr};
std::atomic<platform::EventSem*> gSignalEvent{nullptr};

void OnTerminateSignal(int) {
  if (std::atomic<uint32_t>* flag = gSignalFlag.load()) flag->store(1);
  if (platform::EventSem* event = gSignalEvent.load()) event->Post();
}

std::atomic<std::atomic<uint32_t>*> gReopenFlag{nullptr};

void OnHangupSignal(int) {
  if (std::atomic<uint32_t>* flag = gReopenFlag.load()) flag->store(1);
  SignalRemoteReload();
  if (platform::EventSem* event = gSignalEvent.load()) event->Post();
}

struct Handles {
  platform::MuxWaitSem* mux;
  platform::EventSem* hevCheck;
  platform::EventSem* hevCommand;
  platform::NamedLock* nameCheck;
  platform::NamedLock* nameCommand;
  ManagementPipeServer* pipe;
};

void ReleaseHandles(void* context) {
  auto* h = static_cast<Handles*>(context);
  // The pipe thread and the signal handler post hevCommand: both are done
  // with it before its descriptor is closed, so no post can reach a
  // descriptor number that was reused.
  gSignalEvent.store(nullptr);
  if (h->pipe != nullptr) StopPipeServer(h->pipe);
  h->mux->Close();
  h->hevCheck->Close();
  h->nameCheck->Close();
  h->hevCommand->Close();
  h->nameCommand->Close();
}

// Outside text (a path given on the command line) for the terminal.
std::string Printable(const std::string& text) {
  std::vector<char> out(platform::EscapedSize(text.size()));
  return std::string(out.data(), platform::EscapeForLog(text, out.data(), out.size()));
}

void Print(int fd, const char* text) {
  [[maybe_unused]] ssize_t n = write(fd, text, std::strlen(text));
}

// Why the service did not start, as one line on its output. When that
// output is the journal's stream, "<3>" in front gives the line priority
// err there, as the log lines of errors have.
__attribute__((format(printf, 3, 4))) void ReportStartFailure(int fd, bool journal,
                                                              const char* format, ...) {
  char line[1024];
  int n = journal ? std::snprintf(line, sizeof line, "<3>") : 0;
  va_list args;
  va_start(args, format);
  const int m = std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n), format, args);
  va_end(args);
  if (m < 0) return;
  n += m;
  if (static_cast<size_t>(n) >= sizeof line) n = sizeof line - 1;
  [[maybe_unused]] ssize_t written = write(fd, line, static_cast<size_t>(n));
}

// Everything the program wires together, in the order it is built (and
// torn down in reverse): the log and its echo, the events, the timer, the
// named locks, the backend, the core, the pipe, the audit waker and the
// state writer. A start-up step takes what it needs from here.
struct Program {
  Program(int argCount, char** args, const ProgramIo& programIo)
      : argc(argCount),
        argv(args),
        io(programIo),
        log(clock, opener, io.outFd),
        journalEcho(journal),
        journalOut(IsJournalStream(io.outFd)),
        notifier(io.notifier != nullptr ? *io.notifier : systemdNotifier),
        timer(hevCheck) {
    // Under systemd the lines go to the journal with their fields.
    if (journalOut) log.SetEcho(&journalEcho);
  }

  lanserver::LanServer& lanRef() {
    return lanRc == 0 && lan ? *lan : static_cast<lanserver::LanServer&>(noLan);
  }

  const int argc;
  char** const argv;
  const ProgramIo& io;
  // All service data starts cleared: the records below are zero-initialised.
  platform::SystemClock clock;
  PlatformLogFileOpener opener;
  ActivityLog log;
  SystemdJournalSink journal;
  JournalEcho journalEcho;
  const bool journalOut;
  SystemdNotifier systemdNotifier;
  ServiceNotifier& notifier;
  platform::EventSem hevCheck;
  platform::EventSem hevCommand;
  ProgramTimer timer;
  platform::MuxWaitSem mux;
  platform::NamedLock nameCheck;
  platform::NamedLock nameCommand;
  // The backend and what opening it said; until it is open (and when it
  // did not open) the core holds noLan, which start-up never calls.
  std::unique_ptr<lanserver::LanServer> lan;
  std::string lanMessage;
  lanserver::Settings lanSettings;
  uint32_t lanRc = 0;
  lanserver::NullLanServer noLan;
  std::unique_ptr<Monitor> monitor;
  std::unique_ptr<ManagementPipeServer> pipe;
  Handles handles{&mux, &hevCheck, &hevCommand, &nameCheck, &nameCommand, nullptr};
  std::unique_ptr<lanserver::NoteSink> notes;
  platform::EventSem hevAudit;
  AuditWaker waker;
  bool actAtOnce = false;
  ServiceSettings settings;
  std::string runDir;
  // The state file: where, what loading it found, and its writer.
  std::string statePath;
  SavedState saved;
  std::string stateProblem;
  StateLoad stateLoad = StateLoad::kNone;
  uint32_t resumedRecords = 0;
  std::unique_ptr<StateWriter> stateWriter;
  // The figures' file (metrics_file), written by a thread of its own.
  std::unique_ptr<StateWriter> metricsWriter;
  // The figures over HTTP (metrics_listen), from the board the core
  // publishes to.
  MetricsBoard metricsBoard;
  std::unique_ptr<MetricsEndpoint> metricsEndpoint;
  // The notification program's runner (notify_command).
  std::unique_ptr<NotifyRunner> notify;
  // The PAM module's socket, for a backend that takes login reports.
  std::unique_ptr<PamListener> pamListener;
};

// How a start-up step ends when the service is not to go on: its exit code,
// and whether the core is shut down first (it writes "Gravelock
// Terminated"), as it is after every failure but /M without /L=.
struct StepEnd {
  int exitCode;
  bool shutDown = true;
};
using StepResult = std::optional<StepEnd>;
constexpr StepResult kGoOn = std::nullopt;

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

int ShutDownProgram(Program& p, int exitCode) {
  if (p.pamListener) {
    p.monitor->SetWakeupWatch(nullptr);
    p.pamListener->Stop();
  }
  p.waker.Stop();
  if (p.lan) p.lan->SetNoteSink(nullptr);
  p.monitor->ShutDown(ReleaseHandles, &p.handles);
  p.monitor->SetStateWriter(nullptr);
  p.monitor->SetMetricsWriter(nullptr);
  p.monitor->SetMetricsBoard(nullptr);
  p.monitor->SetEventSink(nullptr);
  return exitCode;
}

// Options: the command line into the settings. Fails on an argument too
// long (exit 2) and on /M without /L= (exit 255, a beep and nothing else).
StepResult ReadOptions(Program& p) {
  int badArgument = 0;
  switch (ParseOptions(p.argc, p.argv, &p.settings, &badArgument)) {
    case OptionsResult::kDatedWithoutLocation:
      platform::Beep(880, 100);
      return StepEnd{kExitDatedWithoutLocation, false};
    case OptionsResult::kArgumentTooLong:
      // Refused rather than cut: a cut /L= would log somewhere else.
      ReportStartFailure(p.io.outFd, p.journalOut,
                         "Argument %d is longer than %zu characters; not started\n", badArgument,
                         kMaxArgumentLength);
      return StepEnd{kExitBadArgument};
    case OptionsResult::kOk:
      break;
  }
  p.monitor->SetSettings(p.settings);
  p.monitor->StartClock();
  return kGoOn;
}

// Run directory: made or checked (exit 7 when it is not safe).
StepResult PrepareRunDirectory(Program& p) {
  p.runDir = platform::ServiceRunDir();
  std::string problem;
  if (platform::PrepareServiceRunDir(&problem) != 0) {
    ReportStartFailure(p.io.outFd, p.journalOut, "Unusable run directory: %s\n", problem.c_str());
    return StepEnd{kExitRunDirUnusable};
  }
  return kGoOn;
}

// The two events of the main loop (exit 8).
StepResult CreateEvents(Program& p) {
  if (p.hevCheck.Create() != 0 || p.hevCommand.Create() != 0) {
    ReportStartFailure(p.io.outFd, p.journalOut, "Unable to create the service's events\n");
    return StepEnd{kExitNoResources};
  }
  return kGoOn;
}

// The fixed names in the run directory keep a second copy from starting
// (exit 6 when another holds one, 7 when one cannot be made).
StepResult TakeInstanceNames(Program& p) {
  for (auto [lock, name] :
       {std::pair{&p.nameCheck, "\\SEM32\\GRVKDB"}, std::pair{&p.nameCommand, "\\SEM32\\GRVKDM"}}) {
    const uint32_t rc = lock->Create(p.runDir, name);
    if (rc == platform::ERROR_DUPLICATE_NAME) {
      ReportStartFailure(p.io.outFd, p.journalOut,
                         "Gravelock is already running: %s in %s is held by another copy\n", name,
                         Printable(p.runDir).c_str());
      return StepEnd{kExitAlreadyRunning};
    }
    if (rc != 0) {
      ReportStartFailure(p.io.outFd, p.journalOut, "Unable to create %s in %s (error %u)\n", name,
                         Printable(p.runDir).c_str(), static_cast<unsigned>(rc));
      return StepEnd{kExitRunDirUnusable};
    }
  }
  return kGoOn;
}

// SIGTERM and SIGINT ask the loop for the end; SIGHUP opens the activity
// log afresh (after logrotate moved it away). Cannot fail.
StepResult InstallSignalHandlers(Program& p) {
  gSignalFlag.store(&p.monitor->shutDownSignal());
  gSignalEvent.store(&p.hevCommand);
  struct sigaction action {};
  action.sa_handler = OnTerminateSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  gReopenFlag.store(&p.monitor->reopenLogSignal());
  struct sigaction hangup {};
  hangup.sa_handler = OnHangupSignal;
  sigemptyset(&hangup.sa_mask);
  sigaction(SIGHUP, &hangup, nullptr);
  return kGoOn;
}

// The check timer at the watch period and the muxwait over the events
// (exit 8).
StepResult StartTimerAndWait(Program& p) {
  if (const uint32_t rc = p.timer.Start(p.settings.watchPeriod); rc != 0) {
    ReportStartFailure(p.io.outFd, p.journalOut, "Unable to start the check timer (error %u)\n",
                       static_cast<unsigned>(rc));
    return StepEnd{kExitNoResources};
  }
  p.monitor->MarkNormalCheckPeriod();
  std::vector<platform::MuxWaitSem::Record> records = {{&p.hevCommand, kCommandUserValue},
                                                       {&p.hevCheck, kCheckUserValue}};
  if (p.actAtOnce) records.push_back({&p.hevAudit, kAuditUserValue});
  if (const uint32_t rc = p.mux.Create(records); rc != 0) {
    ReportStartFailure(p.io.outFd, p.journalOut,
                       "Unable to create the service's muxwait semaphore (error %u)\n",
                       static_cast<unsigned>(rc));
    return StepEnd{kExitNoResources};
  }
  return kGoOn;
}

// The backend OpenBackend opened, or why it did not (exit 3).
StepResult RequireBackend(Program& p) {
  if (p.lanRc != 0 || !p.lan) {
    ReportStartFailure(p.io.outFd, p.journalOut, "Unable to open the LAN Server domain (%u): %s\n",
                       static_cast<unsigned>(p.lanRc), p.lanMessage.c_str());
    return StepEnd{kExitNoDomain};
  }
  return kGoOn;
}

// State: with resume, a sound state of this very store gives the table,
// the counters and the marker; one another user could have written ends
// the service (exit 3); anything else is a fresh start from the trail's
// newest entry (exit 4 when the trail cannot be read for it).
StepResult LoadState(Program& p) {
  const bool resume = p.io.openLanServer ? p.io.resume : p.lanSettings.resume;
  p.statePath = resume ? p.lan->ServiceStatePath() : std::string();
  if (!p.statePath.empty()) {
    p.stateLoad = LoadStateFile(p.statePath, p.lan->StoreIdentity(), &p.saved, &p.stateProblem);
  }
  // A state another user could have written is no fresh start either: it
  // is refused as an unsafe run directory is.
  if (p.stateLoad == StateLoad::kUntrusted) {
    ReportStartFailure(p.io.outFd, p.journalOut, "Unusable state file: %s: not used\n",
                       p.stateProblem.c_str());
    return StepEnd{kExitNoDomain};
  }
  // The backend's own place goes back first, so its first read is where
  // the saved marker is.
  if (p.stateLoad == StateLoad::kResumed && !p.saved.place.empty() &&
      p.lan->ResumeAuditPlace(p.saved.place) != 0) {
    p.stateLoad = StateLoad::kDamaged;
    p.stateProblem = "the backend could not go back to its place in the trail";
  }
  if (p.stateLoad == StateLoad::kResumed) {
    p.resumedRecords = p.monitor->Resume(p.saved);
  } else if (p.monitor->InitAuditMarker() != 0) {
    ReportStartFailure(p.io.outFd, p.journalOut,
                       "Unable to read the audit trail for its newest entry\n");
    return StepEnd{kExitAuditUnreadable};
  }
  return kGoOn;
}

// Log: the activity log opened (exit 5).
StepResult OpenLog(Program& p) {
  if (const uint32_t rc = p.monitor->OpenLogFile(); rc != 0) {
    const std::string& path = p.monitor->log().attemptedPath();
    ReportStartFailure(p.io.outFd, p.journalOut, "Unable to open the log file %s: %s (error %u)\n",
                       Printable(path).c_str(), platform::DescribeOpenFailure(path, rc).c_str(),
                       static_cast<unsigned>(rc));
    return StepEnd{kExitLogNotOpened};
  }
  return kGoOn;
}

// Sockets: the start lines, then the management pipe (unless /H) and the
// network listener when the settings ask for it. A pipe or listener that
// does not start is logged by them; the service goes on.
StepResult OpenSockets(Program& p) {
  if (!p.monitor->WriteStartLines()) return kGoOn;
  p.pipe = std::make_unique<ManagementPipeServer>(*p.monitor);
  p.handles.pipe = p.pipe.get();
  [[maybe_unused]] uint32_t rc = StartPipeServer(p.pipe.get());
  const lanserver::RemoteSettings& r = p.lanSettings.remote;
  if (r.enabled() && p.pipe->running()) {
    RemoteConfig remote{r.listen, static_cast<uint16_t>(r.port), r.certificate, r.key, r.clientCa,
                        r.crl};
    rc = p.pipe->StartRemote(remote);
  }
  return kGoOn;
}

// The state's start lines (after the pipe's) and its writer. Cannot fail:
// a state that cannot be written is logged and the service goes on.
StepResult KeepState(Program& p) {
  if (p.statePath.empty()) return kGoOn;
  char text[EscapedSize(512)];
  EscapeForLog(p.statePath, text, sizeof text);
  char why[EscapedSize(256)];
  EscapeForLog(p.stateProblem, why, sizeof why);
  switch (p.stateLoad) {
    case StateLoad::kResumed:
      p.monitor->WriteLogLine("Start: State Resumed, " + std::to_string(p.resumedRecords) +
                              " Records");
      break;
    case StateLoad::kDamaged:
      p.monitor->WriteLogLine(std::string("Start: State File ") + text + " Not Used (" + why +
                              "), Fresh Start");
      break;
    case StateLoad::kOtherStore:
      p.monitor->WriteLogLine(std::string("Start: State File ") + text +
                              " Is Another Store's, Fresh Start");
      break;
    case StateLoad::kNone:
    case StateLoad::kUntrusted:  // LoadState ended the service
      break;
  }
  if (p.lan->StoreIdentity().empty()) {
    p.monitor->WriteLogLine("Start: Store Has No Identity, State Not Kept");
    return kGoOn;
  }
  p.stateWriter = std::make_unique<StateWriter>(p.statePath);
  p.monitor->SetStateWriter(p.stateWriter.get());
  // A fresh start is kept at once: failures written from now on are
  // counted once, whenever the next run starts.
  p.monitor->SaveState();
  return kGoOn;
}

// Figures: with metrics_file, the Prometheus text after every pass and
// once now, so the file is there from the start. Cannot fail: a file that
// cannot be written is logged and the service goes on.
StepResult StartMetrics(Program& p) {
  const std::string& path = p.lanSettings.report.metricsFile;
  if (path.empty()) return kGoOn;
  p.metricsWriter = std::make_unique<StateWriter>(path, 0644);
  p.monitor->SetMetricsWriter(p.metricsWriter.get());
  p.monitor->WriteLogLine("Start: Metrics Written To " + Printable(path));
  p.monitor->WriteMetrics();
  return kGoOn;
}

// Figures over HTTP: with metrics_listen, prometheus-cpp's server on the
// loopback address given. Cannot fail: an address that cannot be taken is
// logged and the service goes on without it.
StepResult StartMetricsEndpoint(Program& p) {
  const std::string& listen = p.lanSettings.report.metricsListen;
  if (listen.empty()) return kGoOn;
  std::string problem;
  if (MetricsEndpoint::Start(listen, p.metricsBoard, &p.metricsEndpoint, &problem) != 0) {
    p.monitor->WriteLogLine("Start: Error Opening Metrics Endpoint " + Printable(listen) + ": " +
                            Printable(problem));
    return kGoOn;
  }
  p.monitor->SetMetricsBoard(&p.metricsBoard);
  const std::string host = listen.substr(0, listen.rfind(':'));
  p.monitor->WriteLogLine("Start: Metrics On http://" + host + ":" +
                          std::to_string(p.metricsEndpoint->port()) + "/metrics");
  p.monitor->WriteMetrics();
  return kGoOn;
}

// Notifications: with notify_command, each disable and enable goes to
// the program on the runner's thread. Cannot fail: a program that cannot
// be run is said now and at each event, and protection goes on.
StepResult StartNotify(Program& p) {
  const lanserver::ReportSettings& r = p.lanSettings.report;
  if (r.notifyCommand.empty()) return kGoOn;
  Monitor& monitor = *p.monitor;
  p.notify = std::make_unique<NotifyRunner>(
      NotifyRunner::Config{r.notifyCommand, r.notifyTimeout, r.notifyQueue,
                           platform::ComputerName()},
      [&monitor](std::string line) { monitor.PostLogLine(std::move(line)); });
  monitor.SetEventSink(p.notify.get());
  const std::string path = Printable(r.notifyCommand);
  if (access(r.notifyCommand.c_str(), X_OK) != 0) {
    monitor.WriteLogLine("Start: Notify Command " + path + " Not Runnable (" +
                         std::strerror(errno) + ")");
  } else {
    monitor.WriteLogLine("Start: Notify Command " + path);
  }
  return kGoOn;
}

// The PAM module's socket (<rundir>/GRVKPAM), for a backend that takes
// login reports (the host backend), after the state's lines so the locks
// it publishes first are the resumed table's. Cannot fail: a socket that
// does not open is logged, and the service goes on reading its sources.
StepResult OpenModuleSocket(Program& p) {
  if (!p.lan->TakesLoginReports()) return kGoOn;
  Monitor& monitor = *p.monitor;
  const lanserver::HostSettings& h = p.lanSettings.host;
  p.pamListener = std::make_unique<PamListener>(
      *p.lan, [&monitor](std::string line) { monitor.PostLogLine(std::move(line)); },
      SourcePolicy{h.sourceLimit, h.sourceAllow, h.stateDirectory + "/blocks", h.familiarDays,
                   h.stateDirectory + "/familiar"},
      ScopePolicy{h.lockScope == "unfamiliar", h.stateDirectory + "/" + kScopeFileName});
  // Each block it makes goes to the notification program too.
  if (p.notify) p.pamListener->SetBlockEvents(p.notify.get());
  const std::string path = p.runDir + "/" + kPamSocketName;
  std::string problem;
  char text[EscapedSize(512)];
  EscapeForLog(path, text, sizeof text);
  if (p.pamListener->Start(path, monitor.data(), &problem) != 0) {
    char why[EscapedSize(512)];
    EscapeForLog(problem, why, sizeof why);
    monitor.WriteLogLine(std::string("Start: PAM Module Socket Not Opened (") + why + ")");
    p.pamListener.reset();
    return kGoOn;
  }
  monitor.SetWakeupWatch(p.pamListener.get());
  monitor.SetSourceBlocks(p.pamListener.get());
  monitor.WriteLogLine(std::string("Start: PAM Module Socket ") + text + " Opened");
  if (p.pamListener->unfamiliarScope()) {
    monitor.SetUnfamiliarScope(p.pamListener.get(), &p.pamListener->unfamiliarLocks());
    monitor.WriteLogLine("Start: Lock Scope Unfamiliar Sources");
  }
  if (const size_t n = p.pamListener->restoredBlocks(); n != 0) {
    monitor.WriteLogLine("Start: " + std::to_string(n) + " Source Blocks Resumed");
  }
  return kGoOn;
}

// Loop: what the saved run left unfinished (a pass cut short, forgive
// times that ended while no service ran) at once, not a watch period
// later; the backend's notes and the audit waker; READY; then the main
// loop until the end is asked for.
void RunMainLoop(Program& p) {
  if (p.stateLoad == StateLoad::kResumed) p.hevCheck.Post();
  p.lan->SetNoteSink(p.notes.get());
  if (p.actAtOnce && p.waker.Start(p.lan->AuditReadinessFd(), &p.hevAudit) == 0) {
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
