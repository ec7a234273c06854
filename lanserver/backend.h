// Chooses and opens the LanServer backend the programs use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lanserver/lanserver.h"
#include "lanserver/settings.h"

namespace gravelock::lanserver {

// Opens the backend the settings name: the embedded domain at
// platform::DomainStorePath() (the default, and always without a settings
// file), or the host backend (host_backend.h). forService: the monitor
// service, which reads the trail and changes accounts (the host backend
// then opens its audit source and state directory at once, so a fault
// stops the start-up); otherwise a tool. Returns 0 with *out set, or the
// code of EmbeddedDomain::Open (2227 no store, 2247 damaged, 54 busy,
// 2229, 5) or of HostBackend::Open, with *message (when given) a sentence
// for the user.
[[nodiscard]] uint32_t OpenLanServerWith(const Settings& settings,
                                         std::unique_ptr<LanServer>* out, std::string* message,
                                         bool forService = false);

// The service's form of OpenLanServer; *settings (when given) gets what
// was read.
[[nodiscard]] uint32_t OpenLanServerForService(std::unique_ptr<LanServer>* out,
                                               std::string* message, Settings* settings);

// Reads the settings file (settings.h) and opens its backend. A bad
// settings file is 13 (5 unreadable) with *message naming the file, line
// and value; no backend is opened then, never another one in its place.
[[nodiscard]] uint32_t OpenLanServer(std::unique_ptr<LanServer>* out, std::string* message);

}  // namespace gravelock::lanserver
