// What the service tells its supervisor about itself: ready once it serves,
// alive at every wake-up of the main loop, stopping when it ends. The
// program wires the systemd notifier (service/systemd_notify.h); tests wire
// a recorder. Called from the main thread only.
#pragma once

namespace gravelock::service {

class ServiceNotifier {
 public:
  virtual ~ServiceNotifier() = default;
  // Start-up is over: the management pipe is open (or is not to be).
  virtual void Ready() = 0;
  // The main loop woke up and handled something; a supervisor that hears
  // nothing for a while may take the loop for hung.
  virtual void Alive() = 0;
  // ShutDown has begun.
  virtual void Stopping() = 0;
};

}  // namespace gravelock::service
