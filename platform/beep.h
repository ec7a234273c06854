// DosBeep: never blocks for its duration. Writes BEL to a terminal on
// standard error and, when GRAVELOCK_BEEP_LOG names a file, appends the line
// "<freq> <ms>" there (tests read it).
#pragma once

#include <cstdint>

namespace gravelock::platform {

void Beep(uint32_t frequencyHz, uint32_t durationMs);

}  // namespace gravelock::platform
