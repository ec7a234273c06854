// The time source every piece of core logic takes as an argument.
#pragma once

#include <cstdint>

namespace gravelock::platform {

// Seconds since 1970-01-01 00:00:00 UTC, unsigned 32-bit as on the wire.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint32_t Now() = 0;
};

class SystemClock final : public Clock {
 public:
  uint32_t Now() override;
};

}  // namespace gravelock::platform
