// The one stand-in for the check timer: it records the periods it is
// started with instead of posting anything, and can be told to fail the
// next starts. Used by the monitor and pipe harnesses and by the bench and
// fuzz harnesses.
//
// Start and Stop may run on another thread than the test's (the pipe
// harness's main-loop thread): periods() copies under the lock. The public
// fields are for tests that drive the monitor on their own thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "service/monitor.h"

namespace gravelock::service::testing {

class FakeCheckTimer final : public CheckTimer {
 public:
  uint32_t Start(uint32_t periodMs) override {
    std::lock_guard<std::mutex> lock(mutex_);
    starts.push_back(periodMs);
    if (failStarts > 0) {
      --failStarts;
      return kStartFailure;
    }
    running = true;
    period = periodMs;
    return 0;
  }
  uint32_t Stop() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stops;
    running = false;
    return 0;
  }
  // Every period Start was called with, failed starts included.
  std::vector<uint32_t> periods() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts;
  }
  // Forgets the recorded starts (a harness that runs many inputs on one
  // timer keeps its record from growing).
  void Forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    starts.clear();
  }

  static constexpr uint32_t kStartFailure = 31;  // ERROR_GEN_FAILURE

  std::vector<uint32_t> starts;
  int stops = 0;
  int failStarts = 0;
  bool running = false;
  uint32_t period = 0;

 private:
  mutable std::mutex mutex_;
};

}  // namespace gravelock::service::testing
