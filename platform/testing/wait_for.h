// The one polling wait of the tests: a condition checked every 2 ms until
// it holds or the deadline passes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace gravelock::platform {

// True when condition held before deadline passed (it is checked once
// more at the deadline).
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace gravelock::platform
