// The network API module (libgrvknetapi.so): the three operations the
// console's authority check calls, exported under their C names for a
// client that binds them at run time. Only these symbols are visible.
#include <memory>
#include <mutex>
#include <string>

#include "lanserver/backend.h"
#include "lanserver/lanserver.h"

namespace gravelock::lanserver {
namespace {

// The backend of this process, opened once at the first call. The module
// stays loaded until its client releases it; the backend lives as long.
struct ModuleBackend {
  std::once_flag once;
  std::unique_ptr<LanServer> lan;
  uint32_t openCode = NERR_UASNotStarted;
};

ModuleBackend& Backend() {
  static ModuleBackend backend;
  std::call_once(backend.once, [] {
    std::string message;
    backend.openCode = OpenLanServer(&backend.lan, &message);
    if (backend.openCode == NERR_Success && !backend.lan) backend.openCode = NERR_UASNotStarted;
  });
  return backend;
}

}  // namespace
}  // namespace gravelock::lanserver

using gravelock::lanserver::Backend;

#define GRAVELOCK_EXPORT extern "C" __attribute__((visibility("default")))

GRAVELOCK_EXPORT uint32_t NETUSERGETINFO(const char* server, const char* user, uint16_t level,
                                         uint8_t* buf, uint32_t bufSize,
                                         uint32_t* totalAvailable) {
  auto& backend = Backend();
  if (backend.openCode != 0) {
    if (totalAvailable != nullptr) *totalAvailable = 0;
    return backend.openCode;
  }
  return backend.lan->NetUserGetInfo(server, user, level, buf, bufSize, totalAvailable);
}

GRAVELOCK_EXPORT uint32_t NETWKSTAGETINFO(const char* server, uint16_t level, uint8_t* buf,
                                          uint32_t bufSize, uint32_t* totalAvailable) {
  auto& backend = Backend();
  if (backend.openCode != 0) {
    if (totalAvailable != nullptr) *totalAvailable = 0;
    return backend.openCode;
  }
  return backend.lan->NetWkstaGetInfo(server, level, buf, bufSize, totalAvailable);
}

GRAVELOCK_EXPORT uint32_t NETGETDCNAME(const char* server, const char* domain, uint8_t* buf,
                                       uint32_t bufSize) {
  auto& backend = Backend();
  if (backend.openCode != 0) return backend.openCode;
  return backend.lan->NetGetDCName(server, domain, buf, bufSize);
}
