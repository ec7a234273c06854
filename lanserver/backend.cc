// The backend factory.
#include "lanserver/backend.h"

#include "lanserver/embedded/embedded_domain.h"
#include "lanserver/host/host_backend.h"
#include "lanserver/samba/samba_backend.h"
#include "platform/rundir.h"

namespace gravelock::lanserver {

// Turns settings into one open backend: the names host and samba go to their own openers, and
// whatever else is set falls through to the embedded domain store. The other two functions load
// the settings first and hand them on here, so the choice is made in one place. *out is emptied on
// entry, so a failed open leaves no earlier backend behind for the caller to use by mistake.
uint32_t OpenLanServerWith(const Settings& settings, std::unique_ptr<LanServer>* out,
                           std::string* message, bool forService) {
  out->reset();
  if (settings.backend == "host") {
    const uint32_t rc = OpenHostBackend(settings.host, forService, out, message);
    if (rc != 0 && message != nullptr)
      *message = "host backend (" + settings.path + "): " + *message;
    return rc;
  }
  if (settings.backend == "samba") {
    const uint32_t rc = samba::OpenSambaBackend(settings.samba, forService, out, message);
    if (rc != 0 && message != nullptr) {
      *message = "samba backend (" + settings.path + "): " + *message;
    }
    return rc;
  }
  std::unique_ptr<EmbeddedDomain> domain;
  uint32_t rc = EmbeddedDomain::Open(platform::DomainStorePath(), &domain, message);
  if (rc != NERR_Success) return rc;
  *out = std::move(domain);
  return NERR_Success;
}

uint32_t OpenLanServer(std::unique_ptr<LanServer>* out, std::string* message) {
  out->reset();
  Settings settings;
  std::string why;
  const uint32_t rc = LoadSettings(&settings, &why);
  if (rc != 0) {
    if (message) *message = why;
    return rc;
  }
  return OpenLanServerWith(settings, out, message);
}

uint32_t OpenLanServerForService(std::unique_ptr<LanServer>* out, std::string* message,
                                 Settings* settings) {
  out->reset();
  Settings read;
  std::string why;
  const uint32_t rc = LoadSettings(&read, &why);
  // Copied out before rc is looked at, so the caller gets whatever LoadSettings left there even
  // when the load failed.
  if (settings != nullptr) *settings = read;
  if (rc != 0) {
    if (message) *message = why;
    return rc;
  }
  return OpenLanServerWith(read, out, message, /*forService=*/true);
}

}  // namespace gravelock::lanserver
