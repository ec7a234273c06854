// A clock that only moves when a test tells it to.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace gravelock::platform {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(uint32_t start = 1700000000) : now_(start) {}
  uint32_t Now() override { return now_; }
  // Tick 'time' forwards (or backwards, for clock-step tests).
  void Advance(int64_t seconds) { now_ = static_cast<uint32_t>(now_ + seconds); }
  void Set(uint32_t t) { now_ = t; }

 private:
  uint32_t now_;
};

}  // namespace gravelock::platform
