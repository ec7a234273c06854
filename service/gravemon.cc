// The gravemon program's body (see gravemon.h).
#include "service/gravemon.h"

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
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
#include "service/monitor.h"
#include "service/options.h"
#include "service/remote_listener.h"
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
    "SIGHUP opens the log file afresh (after it was moved away or deleted).\n"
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

  // All service data starts cleared: the records below are zero-initialised.
  platform::SystemClock clock;
  PlatformLogFileOpener opener;
  ActivityLog log(clock, opener, io.outFd);
  // Under systemd the lines go to the journal with their fields.
  SystemdJournalSink journal;
  JournalEcho journalEcho(journal);
  const bool journalOut = IsJournalStream(io.outFd);
  if (journalOut) log.SetEcho(&journalEcho);
  SystemdNotifier systemdNotifier;
  ServiceNotifier& notifier = io.notifier != nullptr ? *io.notifier : systemdNotifier;
  platform::EventSem hevCheck;
  platform::EventSem hevCommand;
  ProgramTimer timer(hevCheck);
  platform::MuxWaitSem mux;
  platform::NamedLock nameCheck;
  platform::NamedLock nameCommand;
  std::unique_ptr<lanserver::LanServer> lan;
  // The core needs a LAN Server before the store is open; calls before
  // OpenLanServer succeeds never happen (start-up order below).
  // The real backend is opened first of all so the core can hold it by
  // reference; a failure is reported after the banner and ends the service.
  std::string lanMessage;
  lanserver::Settings lanSettings;
  const uint32_t lanRc = io.openLanServer
                             ? io.openLanServer(&lan, &lanMessage)
                             : lanserver::OpenLanServerForService(&lan, &lanMessage, &lanSettings);
  lanserver::NullLanServer noLan;
  lanserver::LanServer& lanRef =
      lanRc == 0 && lan ? *lan : static_cast<lanserver::LanServer&>(noLan);

  auto monitor = std::make_unique<Monitor>(clock, lanRef, timer, log, hevCheck, hevCommand);
  monitor->SetNotifier(&notifier);
  std::unique_ptr<ManagementPipeServer> pipe;
  Handles handles{&mux, &hevCheck, &hevCommand, &nameCheck, &nameCommand, nullptr};
  // The backend's own lines (accounts it never changes, names it passes
  // over) go to the activity log, on the main thread.
  struct LogNotes final : lanserver::NoteSink {
    explicit LogNotes(Monitor& m) : monitor(m) {}
    void Note(std::string_view line) override { monitor.WriteLogLine(line); }
    Monitor& monitor;
  } notes(*monitor);
  // Acting at once (settings act_at_once, on by default for the host
  // backend): an audit pass as soon as the backend signals new entries.
  platform::EventSem hevAudit;
  AuditWaker waker;
  const bool actAtOnce = lanRc == 0 && lan && lanSettings.actAtOnce &&
                         lan->AuditReadinessFd() >= 0 && hevAudit.Create() == 0;
  auto shutDown = [&](int exitCode = kExitStopped) -> int {
    waker.Stop();
    if (lan) lan->SetNoteSink(nullptr);
    monitor->ShutDown(ReleaseHandles, &handles);
    monitor->SetStateWriter(nullptr);
    return exitCode;
  };

  Print(io.outFd, "\n\n                              Gravelock 2.0\n\n");

  ServiceSettings settings;
  int badArgument = 0;
  switch (ParseOptions(argc, argv, &settings, &badArgument)) {
    case OptionsResult::kDatedWithoutLocation:
      platform::Beep(880, 100);
      return kExitDatedWithoutLocation;
    case OptionsResult::kArgumentTooLong:
      // Refused rather than cut: a cut /L= would log somewhere else.
      ReportStartFailure(io.outFd, journalOut,
                         "Argument %d is longer than %zu characters; not started\n", badArgument,
                         kMaxArgumentLength);
      return shutDown(kExitBadArgument);
    case OptionsResult::kOk:
      break;
  }
  monitor->SetSettings(settings);
  monitor->StartClock();

  const std::string runDir = platform::ServiceRunDir();
  std::string runDirProblem;
  if (platform::PrepareServiceRunDir(&runDirProblem) != 0) {
    ReportStartFailure(io.outFd, journalOut, "Unusable run directory: %s\n", runDirProblem.c_str());
    return shutDown(kExitRunDirUnusable);
  }
  if (hevCheck.Create() != 0 || hevCommand.Create() != 0) {
    ReportStartFailure(io.outFd, journalOut, "Unable to create the service's events\n");
    return shutDown(kExitNoResources);
  }
  // The fixed names keep a second copy from starting.
  for (auto [lock, name] :
       {std::pair{&nameCheck, "\\SEM32\\GRVKDB"}, std::pair{&nameCommand, "\\SEM32\\GRVKDM"}}) {
    const uint32_t rc = lock->Create(runDir, name);
    if (rc == platform::ERROR_DUPLICATE_NAME) {
      ReportStartFailure(io.outFd, journalOut,
                         "Gravelock is already running: %s in %s is held by another copy\n", name,
                         Printable(runDir).c_str());
      return shutDown(kExitAlreadyRunning);
    }
    if (rc != 0) {
      ReportStartFailure(io.outFd, journalOut, "Unable to create %s in %s (error %u)\n", name,
                         Printable(runDir).c_str(), static_cast<unsigned>(rc));
      return shutDown(kExitRunDirUnusable);
    }
  }
  gSignalFlag.store(&monitor->shutDownSignal());
  gSignalEvent.store(&hevCommand);
  struct sigaction action {};
  action.sa_handler = OnTerminateSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // SIGHUP opens the activity log afresh (after logrotate moved it away).
  gReopenFlag.store(&monitor->reopenLogSignal());
  struct sigaction hangup {};
  hangup.sa_handler = OnHangupSignal;
  sigemptyset(&hangup.sa_mask);
  sigaction(SIGHUP, &hangup, nullptr);

  if (const uint32_t rc = timer.Start(settings.watchPeriod); rc != 0) {
    ReportStartFailure(io.outFd, journalOut, "Unable to start the check timer (error %u)\n",
                       static_cast<unsigned>(rc));
    return shutDown(kExitNoResources);
  }
  monitor->MarkNormalCheckPeriod();
  std::vector<platform::MuxWaitSem::Record> records = {{&hevCommand, kCommandUserValue},
                                                       {&hevCheck, kCheckUserValue}};
  if (actAtOnce) records.push_back({&hevAudit, kAuditUserValue});
  if (const uint32_t rc = mux.Create(records); rc != 0) {
    ReportStartFailure(io.outFd, journalOut,
                       "Unable to create the service's muxwait semaphore (error %u)\n",
                       static_cast<unsigned>(rc));
    return shutDown(kExitNoResources);
  }
  if (lanRc != 0 || !lan) {
    ReportStartFailure(io.outFd, journalOut, "Unable to open the LAN Server domain (%u): %s\n",
                       static_cast<unsigned>(lanRc), lanMessage.c_str());
    return shutDown(kExitNoDomain);
  }
  // Resuming (settings key resume): a sound state of this very store
  // gives the table, the counters and the marker; anything else is a
  // fresh start, as without the setting.
  const bool resume = io.openLanServer ? io.resume : lanSettings.resume;
  const std::string statePath = resume ? lan->ServiceStatePath() : std::string();
  SavedState saved;
  std::string stateProblem;
  StateLoad stateLoad = StateLoad::kNone;
  if (!statePath.empty()) {
    stateLoad = LoadStateFile(statePath, lan->StoreIdentity(), &saved, &stateProblem);
  }
  // The backend's own place goes back first, so its first read is where
  // the saved marker is.
  if (stateLoad == StateLoad::kResumed && !saved.place.empty() &&
      lan->ResumeAuditPlace(saved.place) != 0) {
    stateLoad = StateLoad::kDamaged;
    stateProblem = "the backend could not go back to its place in the trail";
  }
  uint32_t resumedRecords = 0;
  if (stateLoad == StateLoad::kResumed) {
    resumedRecords = monitor->Resume(saved);
  } else if (monitor->InitAuditMarker() != 0) {
    ReportStartFailure(io.outFd, journalOut,
                       "Unable to read the audit trail for its newest entry\n");
    return shutDown(kExitAuditUnreadable);
  }
  const uint32_t logRc = monitor->OpenLogFile();
  if (logRc != 0) {
    ReportStartFailure(io.outFd, journalOut, "Unable to open the log file %s: %s (error %u)\n",
                       Printable(monitor->log().attemptedPath()).c_str(),
                       platform::DescribeOpenFailure(monitor->log().attemptedPath(), logRc).c_str(),
                       static_cast<unsigned>(logRc));
    return shutDown(kExitLogNotOpened);
  }
  const bool startPipe = monitor->WriteStartLines();
  if (startPipe) {
    pipe = std::make_unique<ManagementPipeServer>(*monitor);
    handles.pipe = pipe.get();
    [[maybe_unused]] uint32_t rc = StartPipeServer(pipe.get());
    // The network listener only when the settings file asks for it.
    const lanserver::RemoteSettings& r = lanSettings.remote;
    if (r.enabled() && pipe->running()) {
      RemoteConfig remote{r.listen, static_cast<uint16_t>(r.port), r.certificate, r.key,
                          r.clientCa};
      rc = pipe->StartRemote(remote);
    }
  }
  // The state lines come after the usual start lines, the pipe's last.
  std::unique_ptr<StateWriter> stateWriter;
  if (!statePath.empty()) {
    char text[EscapedSize(512)];
    EscapeForLog(statePath, text, sizeof text);
    char why[EscapedSize(256)];
    EscapeForLog(stateProblem, why, sizeof why);
    switch (stateLoad) {
      case StateLoad::kResumed:
        monitor->WriteLogLine("Start: State Resumed, " + std::to_string(resumedRecords) +
                              " Records");
        break;
      case StateLoad::kDamaged:
        monitor->WriteLogLine(std::string("Start: State File ") + text + " Not Used (" + why +
                              "), Fresh Start");
        break;
      case StateLoad::kOtherStore:
        monitor->WriteLogLine(std::string("Start: State File ") + text +
                              " Is Another Store's, Fresh Start");
        break;
      case StateLoad::kNone:
        break;
    }
    if (lan->StoreIdentity().empty()) {
      monitor->WriteLogLine("Start: Store Has No Identity, State Not Kept");
    } else {
      stateWriter = std::make_unique<StateWriter>(statePath);
      monitor->SetStateWriter(stateWriter.get());
      // A fresh start is kept at once: failures written from now on are
      // counted once, whenever the next run starts.
      monitor->SaveState();
    }
  }
  // What the saved run left unfinished (a pass cut short, forgive times
  // that ended while no service ran) is done at once, not a watch period
  // later.
  if (stateLoad == StateLoad::kResumed) hevCheck.Post();
  lan->SetNoteSink(&notes);
  if (actAtOnce && waker.Start(lan->AuditReadinessFd(), &hevAudit) == 0) {
    monitor->SetAuditWake(&waker);
  }
  notifier.Ready();
  monitor->RunLoop(mux);
  return shutDown();
}

}  // namespace gravelock::service
