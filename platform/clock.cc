// The wall clock behind the Clock interface.
#include "platform/clock.h"

#include <ctime>

namespace gravelock::platform {

uint32_t SystemClock::Now() { return static_cast<uint32_t>(std::time(nullptr)); }

}  // namespace gravelock::platform
