// The notifications on systemd's NOTIFY_SOCKET (sd_notify(3)'s protocol:
// one datagram of "NAME=value" lines), written here so the service maps
// no library for them.
#include "service/systemd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace gravelock::service {
namespace {

// Sends state to $NOTIFY_SOCKET: a path, or an abstract name after '@'.
// Nothing without the variable.
void Notify(const char* state) {
  const char* where = std::getenv("NOTIFY_SOCKET");
  if (where == nullptr || (where[0] != '/' && where[0] != '@')) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t length = std::strlen(where);
  if (length >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, where, length);
  if (where[0] == '@') addr.sun_path[0] = '\0';
  const socklen_t addrLength =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (where[0] == '@' ? 0 : 1));
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t sent =
      sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
             addrLength);
  close(fd);
}

// Whether the unit asked for WATCHDOG=1 (WatchdogSec=): WATCHDOG_USEC set
// above 0, and WATCHDOG_PID, when set, this process.
bool WatchdogAsked() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (usec == nullptr || std::strtoull(usec, nullptr, 10) == 0) return false;
  const char* pid = std::getenv("WATCHDOG_PID");
  return pid == nullptr || std::strtol(pid, nullptr, 10) == static_cast<long>(getpid());
}

}  // namespace

// Leaves WATCHDOG_USEC in the environment: nothing the service starts
// later looks at it.
SystemdNotifier::SystemdNotifier() : watchdog_(WatchdogAsked()) {}

// A failed notification changes nothing the service does: systemd then
// acts on its own time-outs.
void SystemdNotifier::Ready() { Notify("READY=1\nSTATUS=Watching the audit trail"); }

void SystemdNotifier::Alive() {
  if (watchdog_) Notify("WATCHDOG=1");
}

void SystemdNotifier::Stopping() { Notify("STOPPING=1"); }

}  // namespace gravelock::service
