// gravemon: the monitor service program. Wires the real clock, LAN Server,
// timer, events, named semaphores, log and pipe server to the core and
// runs start-up, the main loop and ShutDown.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lanserver/backend.h"
#include "lanserver/null_lanserver.h"
#include "platform/beep.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/named_sem.h"
#include "platform/rundir.h"
#include "service/activity_log.h"
#include "service/monitor.h"
#include "service/options.h"
#include "service/pipe_server.h"

namespace {

using namespace gravelock;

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
    "SIGTERM and SIGINT stop the service.\n";

// The repeating check timer posting hevCheck.
class ProgramTimer final : public service::CheckTimer {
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

struct Handles {
  platform::MuxWaitSem* mux;
  platform::EventSem* hevCheck;
  platform::EventSem* hevCommand;
  platform::NamedLock* nameCheck;
  platform::NamedLock* nameCommand;
  service::ManagementPipeServer* pipe;
};

void ReleaseHandles(void* context) {
  auto* h = static_cast<Handles*>(context);
  // The pipe thread and the signal handler post hevCommand: both are done
  // with it before its descriptor is closed, so no post can reach a
  // descriptor number that was reused.
  gSignalEvent.store(nullptr);
  if (h->pipe != nullptr) service::StopPipeServer(h->pipe);
  h->mux->Close();
  h->hevCheck->Close();
  h->nameCheck->Close();
  h->hevCommand->Close();
  h->nameCommand->Close();
}

void Print(const char* text) {
  [[maybe_unused]] ssize_t n = write(STDOUT_FILENO, text, std::strlen(text));
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    Print(kUsage);
    return 0;
  }

  // All service data starts cleared: the records below are zero-initialised.
  platform::SystemClock clock;
  service::PlatformLogFileOpener opener;
  service::ActivityLog log(clock, opener, STDOUT_FILENO);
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
  const uint32_t lanRc = lanserver::OpenLanServer(&lan, &lanMessage);
  lanserver::NullLanServer noLan;
  lanserver::LanServer& lanRef =
      lanRc == 0 && lan ? *lan : static_cast<lanserver::LanServer&>(noLan);

  auto monitor =
      std::make_unique<service::Monitor>(clock, lanRef, timer, log, hevCheck, hevCommand);
  std::unique_ptr<service::ManagementPipeServer> pipe;
  Handles handles{&mux, &hevCheck, &hevCommand, &nameCheck, &nameCommand, nullptr};
  auto shutDown = [&]() -> int {
    monitor->ShutDown(ReleaseHandles, &handles);
    return 0;
  };

  Print("\n\n                              Gravelock 2.0\n\n");

  service::ServiceSettings settings;
  int badArgument = 0;
  switch (service::ParseOptions(argc, argv, &settings, &badArgument)) {
    case service::OptionsResult::kDatedWithoutLocation:
      platform::Beep(880, 100);
      return 255;
    case service::OptionsResult::kArgumentTooLong:
      // Refused rather than cut: a cut /L= would log somewhere else.
      std::fprintf(stdout, "Argument %d is longer than %zu characters; not started\n", badArgument,
                   service::kMaxArgumentLength);
      std::fflush(stdout);
      return shutDown();
    case service::OptionsResult::kOk:
      break;
  }
  monitor->SetSettings(settings);
  monitor->StartClock();

  const std::string runDir = platform::ServiceRunDir();
  if (platform::EnsureDirectory(runDir, 0755) != 0 || hevCheck.Create() != 0 ||
      nameCheck.Create(runDir, "\\SEM32\\GRVKDB") != 0 || hevCommand.Create() != 0 ||
      nameCommand.Create(runDir, "\\SEM32\\GRVKDM") != 0) {
    return shutDown();
  }
  gSignalFlag.store(&monitor->shutDownSignal());
  gSignalEvent.store(&hevCommand);
  struct sigaction action {};
  action.sa_handler = OnTerminateSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  if (timer.Start(settings.watchPeriod) != 0) return shutDown();
  monitor->MarkNormalCheckPeriod();
  if (mux.Create({{&hevCommand, service::kCommandUserValue},
                  {&hevCheck, service::kCheckUserValue}}) != 0) {
    return shutDown();
  }
  if (lanRc != 0 || !lan) {
    std::fprintf(stdout, "Unable to open the LAN Server domain (%u): %s\n",
                 static_cast<unsigned>(lanRc), lanMessage.c_str());
    std::fflush(stdout);
    return shutDown();
  }
  if (monitor->InitAuditMarker() != 0) return shutDown();
  const uint32_t logRc = monitor->OpenLogFile();
  if (logRc != 0) {
    std::fprintf(stdout, "Unable to open the log file (error %u)\n", static_cast<unsigned>(logRc));
    std::fflush(stdout);
    return shutDown();
  }
  if (monitor->WriteStartLines()) {
    pipe = std::make_unique<service::ManagementPipeServer>(*monitor);
    handles.pipe = pipe.get();
    [[maybe_unused]] uint32_t rc = service::StartPipeServer(pipe.get());
  }
  monitor->RunLoop(mux);
  return shutDown();
}
