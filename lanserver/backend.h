// Chooses and opens the LanServer backend the programs use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lanserver/lanserver.h"

namespace gravelock::lanserver {

// Opens the backend for this machine: today always the embedded domain at
// platform::DomainStorePath(). Returns 0 with *out set, or the code of
// EmbeddedDomain::Open (2227 no store, 2247 damaged, 54 busy, 2229, 5)
// with *message (when given) a sentence for the user.
[[nodiscard]] uint32_t OpenLanServer(std::unique_ptr<LanServer>* out, std::string* message);

}  // namespace gravelock::lanserver
