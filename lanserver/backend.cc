// The backend factory.
#include "lanserver/backend.h"

#include "lanserver/embedded_domain.h"
#include "platform/rundir.h"

namespace gravelock::lanserver {

uint32_t OpenLanServer(std::unique_ptr<LanServer>* out, std::string* message) {
  out->reset();
  // The seam for other backends (real host accounts and their
  // authentication log): a setting will pick one here. Until then every
  // program uses the embedded domain.
  std::unique_ptr<EmbeddedDomain> domain;
  uint32_t rc = EmbeddedDomain::Open(platform::DomainStorePath(), &domain, message);
  if (rc != NERR_Success) return rc;
  *out = std::move(domain);
  return NERR_Success;
}

}  // namespace gravelock::lanserver
