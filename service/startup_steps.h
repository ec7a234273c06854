// What gravemon wires together (Program) and the steps that start it,
// one function each, run by RunGravemon in their order (gravemon.cc).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lanserver/backend.h"
#include "lanserver/null_lanserver.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/named_sem.h"
#include "service/activity_log.h"
#include "service/audit_waker.h"
#include "service/gravemon.h"
#include "service/journal_echo.h"
#include "service/management_pipe_server.h"
#include "service/metrics_endpoint.h"
#include "service/monitor.h"
#include "service/notify_runner.h"
#include "service/options.h"
#include "service/pam_listener.h"
#include "service/state_file.h"
#include "service/systemd_notify.h"

namespace gravelock::service {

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

struct Handles {
  platform::MuxWaitSem* mux;
  platform::EventSem* hevCheck;
  platform::EventSem* hevCommand;
  platform::NamedLock* nameCheck;
  platform::NamedLock* nameCommand;
  ManagementPipeServer* pipe;
};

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

// The start-up steps, in the order RunGravemon runs them; the first that
// does not go on ends the service.
StepResult ReadOptions(Program& p);
StepResult PrepareRunDirectory(Program& p);
StepResult CreateEvents(Program& p);
StepResult TakeInstanceNames(Program& p);
StepResult InstallSignalHandlers(Program& p);
StepResult StartTimerAndWait(Program& p);
StepResult RequireBackend(Program& p);
StepResult LoadState(Program& p);
StepResult OpenLog(Program& p);
StepResult OpenSockets(Program& p);
StepResult KeepState(Program& p);
StepResult StartMetrics(Program& p);
StepResult StartMetricsEndpoint(Program& p);
StepResult StartNotify(Program& p);
StepResult OpenModuleSocket(Program& p);

// Stops what start-up started, in reverse, and the core (its "Gravelock
// Terminated"); returns exitCode.
int ShutDownProgram(Program& p, int exitCode);

}  // namespace gravelock::service
