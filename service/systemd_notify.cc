// sd_notify over the service's three events.
#include "service/systemd_notify.h"

#include <systemd/sd-daemon.h>

namespace gravelock::service {

SystemdNotifier::SystemdNotifier() {
  uint64_t usec = 0;
  // Leaves WATCHDOG_USEC in the environment: nothing the service starts
  // later looks at it, and a reading of 0 (not asked for) is kept as off.
  watchdog_ = sd_watchdog_enabled(0, &usec) > 0;
}

// A failed notification changes nothing the service does: systemd then
// acts on its own time-outs.
void SystemdNotifier::Ready() { (void)sd_notify(0, "READY=1\nSTATUS=Watching the audit trail"); }

void SystemdNotifier::Alive() {
  if (watchdog_) (void)sd_notify(0, "WATCHDOG=1");
}

void SystemdNotifier::Stopping() { (void)sd_notify(0, "STOPPING=1"); }

}  // namespace gravelock::service
