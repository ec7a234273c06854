// The gravemon program as a function: wires the real clock, LAN Server,
// timer, events, named semaphores, log and pipe server to the core and
// runs start-up, the main loop and ShutDown. gravemon_main.cc is a thin
// main over it; tests run it in-process with their own output and LAN
// Server.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lanserver/lanserver.h"
#include "service/service_notifier.h"

namespace gravelock::service {

struct ProgramIo {
  // Where the banner, the messages and the echo of the log lines go.
  int outFd = STDOUT_FILENO;
  // Opens the LAN Server (0, or a LAN Server code with a message); empty:
  // lanserver::OpenLanServer.
  std::function<uint32_t(std::unique_ptr<lanserver::LanServer>*, std::string*)> openLanServer;
  // Hears Ready once the pipe is open (or is not to be), Alive at every
  // wake-up of the main loop and Stopping at ShutDown; nullptr: systemd's
  // notify socket (service/systemd_notify.h), silent outside systemd.
  ServiceNotifier* notifier = nullptr;
  // With openLanServer (which reads no settings file): whether the state
  // is kept and resumed, as the settings key resume says otherwise.
  bool resume = false;
};

// Exit codes. An orderly stop (killgrvk, SIGTERM, SIGINT) and --help are
// 0; every failure to start has its own code, after one line saying what
// failed and "Gravelock Terminated", so a service manager can tell a failed
// start from a stop (gravemon(8) lists them).
enum GravemonExit : int {
  kExitStopped = 0,
  kExitBadArgument = 2,  // an argument longer than 255 characters
  // The domain cannot be opened: a bad settings file, or the domain's
  // store, audit source or state directory missing, damaged or unusable.
  kExitNoDomain = 3,
  kExitAuditUnreadable = 4,         // the audit trail cannot be read for the marker
  kExitLogNotOpened = 5,            // the activity log cannot be opened
  kExitAlreadyRunning = 6,          // another copy holds \SEM32\GRVKDB or \SEM32\GRVKDM
  kExitRunDirUnusable = 7,          // the run directory is not safe or cannot be made
  kExitNoResources = 8,             // an event, the check timer or the muxwait failed
  kExitDatedWithoutLocation = 255,  // /M without /L=
};

// The whole program: "--help" prints the usage; otherwise the banner, the
// options, start-up, the loop until the end is asked for, and ShutDown.
// Returns the exit code (GravemonExit). Installs the SIGTERM, SIGINT and
// SIGHUP handlers and ignores SIGPIPE and SIGXFSZ for the process.
int RunGravemon(int argc, char** argv, const ProgramIo& io = ProgramIo{});

}  // namespace gravelock::service
