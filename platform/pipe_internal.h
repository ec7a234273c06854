// Helpers shared by the pipe sources: deadlines in milliseconds and the
// socket address of a path. Not part of the platform interface.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace gravelock::platform::pipe_internal {

// A point in time some milliseconds ahead; a negative span never ends.
class Deadline {
 public:
  explicit Deadline(int32_t ms)
      : forever_(ms < 0), end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
  // Milliseconds left for poll(): -1 for ever, 0 once passed.
  int RemainingMs() const {
    if (forever_) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end_ - std::chrono::steady_clock::now());
    // Round a fraction up so that a wait never ends early.
    if (left.count() <= 0) return std::chrono::steady_clock::now() < end_ ? 1 : 0;
    return static_cast<int>(left.count()) + 1;
  }
  bool Passed() const { return !forever_ && std::chrono::steady_clock::now() >= end_; }

 private:
  bool forever_;
  std::chrono::steady_clock::time_point end_;
};

// false when the path does not fit into sun_path with its terminator.
bool MakeAddress(const std::string& path, sockaddr_un* addr);

// The lock file beside the socket that shows the instance is taken.
inline std::string BusyPath(const std::string& path) { return path + ".busy"; }

}  // namespace gravelock::platform::pipe_internal
