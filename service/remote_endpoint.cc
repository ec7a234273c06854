// Loads the network listener's module (remote_endpoint.h).
#include "service/remote_endpoint.h"

#include <atomic>
#include <mutex>

#include "platform/module_path.h"

namespace gravelock::service {
namespace {

// Loads the listener's module on demand and keeps its two entry points for later calls.
// OpenRemoteEndpoint looks them up under a mutex and builds the endpoint; the reload entry sits in
// an atomic, so a signal handler can reach it without taking that lock.
std::atomic<RemoteReloadProc> gReload{nullptr};

}  // namespace

uint32_t OpenRemoteEndpoint(RemoteOffer offer, RemoteLog log, std::unique_ptr<RemoteEndpoint>* out,
                            std::string* problem) {
  static std::mutex mutex;
  static RemoteMakeProc make = nullptr;
  static std::string failure;
  out->reset();
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A recorded failure stops further attempts: later calls report the same reason without
    // loading again.
    if (make == nullptr && failure.empty()) {
      const std::string path =
          platform::ModulePathFor(platform::RunningProgramPath(), GRAVELOCK_BINARY_DIR,
                                  GRAVELOCK_REMOTE_MODULE, GRAVELOCK_LIBDIR);
      const char* what = "the remote management module";
      auto reload = reinterpret_cast<RemoteReloadProc>(
          platform::LoadModuleEntry(path, kRemoteReloadEntry, what, &failure));
      if (reload != nullptr) {
        make = reinterpret_cast<RemoteMakeProc>(
            platform::LoadModuleEntry(path, kRemoteMakeEntry, what, &failure));
      }
      // Published only once both entries are found, so a reload signal does nothing after a
      // partial load.
      if (make != nullptr) gReload.store(reload);
    }
    if (make == nullptr) {
      if (problem != nullptr) *problem = failure;
      return kRemoteModuleMissing;
    }
  }
  out->reset(make(std::move(offer), std::move(log)));
  return 0;
}

void SignalRemoteReload() {
  if (RemoteReloadProc reload = gReload.load()) reload();
}

}  // namespace gravelock::service
