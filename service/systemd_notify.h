// The service's notifications to systemd (sd_notify(3)): READY=1,
// WATCHDOG=1 and STOPPING=1. Outside systemd (no NOTIFY_SOCKET) every call
// does nothing. Main thread only.
#pragma once

#include "service/service_notifier.h"

namespace gravelock::service {

class SystemdNotifier final : public ServiceNotifier {
 public:
  SystemdNotifier();
  void Ready() override;
  void Alive() override;
  void Stopping() override;

 private:
  // WATCHDOG=1 is sent only when the unit asked for it (WatchdogSec=).
  bool watchdog_ = false;
};

}  // namespace gravelock::service
