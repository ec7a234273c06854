// The start-up steps of gravemon (see startup_steps.h).
#include "service/startup_steps.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/beep.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/log_escape.h"
#include "platform/rundir.h"
#include "service/remote_endpoint.h"
#include "service/scope_file.h"

namespace gravelock::service {
using platform::EscapedForLog;
namespace {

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

}  // namespace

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
                         EscapedForLog(p.runDir).c_str());
      return StepEnd{kExitAlreadyRunning};
    }
    if (rc != 0) {
      ReportStartFailure(p.io.outFd, p.journalOut, "Unable to create %s in %s (error %u)\n", name,
                         EscapedForLog(p.runDir).c_str(), static_cast<unsigned>(rc));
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
                       EscapedForLog(path).c_str(), platform::DescribeOpenFailure(path, rc).c_str(),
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
  const std::string text = EscapedForLog(p.statePath);
  const std::string why = EscapedForLog(p.stateProblem);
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
  p.monitor->WriteLogLine("Start: Metrics Written To " + EscapedForLog(path));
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
    p.monitor->WriteLogLine("Start: Error Opening Metrics Endpoint " + EscapedForLog(listen) +
                            ": " + EscapedForLog(problem));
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
  const std::string path = EscapedForLog(r.notifyCommand);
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
  const std::string text = EscapedForLog(path);
  if (p.pamListener->Start(path, monitor.data(), &problem) != 0) {
    const std::string why = EscapedForLog(problem);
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

}  // namespace gravelock::service
