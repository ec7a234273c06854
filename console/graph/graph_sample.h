// The live graph's data: one GraphSample per interval, the block the
// sampler keeps (baseline plus at most 60 intervals), and the lock every
// reader and the sampler share. Plain C++, no Qt.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace gravelock::console {

// One graph interval (or, in slot 0, the service's absolute totals).
struct GraphSample {
  uint32_t valid = 0;   // valid logons
  uint32_t failed = 0;  // password failures
};

constexpr uint32_t kMaxGraphDivisions = 60;
constexpr uint32_t kGraphSlots = kMaxGraphDivisions + 1;  // slot 0 = baseline
constexpr uint32_t kMinGraphTime = 1;
constexpr uint32_t kMaxGraphTime = 120;

// Slot 0 holds the last absolute readings; slots 1..sampleCount the
// intervals, oldest first; slots above sampleCount are stale.
// Invariant: sampleMax = the largest valid + failed over 1..sampleCount
// (0 when sampleCount is 0).
struct SampleBlock {
  std::array<GraphSample, kGraphSlots> samples{};
  uint32_t sampleCount = 0;
  uint32_t sampleMax = 0;
  // The settings the intervals on hand were taken with (0: none yet). The
  // window's may already be newer, until the sampler's next baseline.
  uint32_t graphTime = 0;
  uint32_t graphDivisions = 0;
};

// The minutes per bar and the bars of block: its own while it holds
// intervals, else the window's (graphTime, graphDivisions).
struct BlockSettings {
  uint32_t graphTime;
  uint32_t graphDivisions;
};
inline BlockSettings SettingsOf(const SampleBlock& block, uint32_t graphTime,
                                uint32_t graphDivisions) {
  if (block.sampleCount == 0 || block.graphDivisions == 0) return {graphTime, graphDivisions};
  return {block.graphTime, block.graphDivisions};
}

// The sample block with its lock. The sampler changes it only through
// Update, so each baseline or sample update is atomic to a reader; the
// painter, the capture builder and the print request read it through
// Snapshot. Safe from any thread.
class SharedSampleBlock {
 public:
  SampleBlock Snapshot() const {
    std::lock_guard<std::mutex> hold(lock_);
    return block_;
  }
  template <typename F>
  void Update(F&& change) {
    std::lock_guard<std::mutex> hold(lock_);
    change(block_);
  }

 private:
  mutable std::mutex lock_;
  SampleBlock block_;  // guarded by lock_
};

}  // namespace gravelock::console
