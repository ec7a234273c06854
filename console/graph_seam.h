// Where the graph sampler plugs into the console. The main window starts
// and stops the sampler only through GraphSampler; the sampler answers by
// state.client.Post(WMU_GRAPH_STARTED / WMU_GRAPH_STOPPED, code) and
// state.client.Invalidate().
#pragma once

#include <cstdint>

namespace gravelock::console {

struct ConsoleState;

class GraphSampler {
 public:
  virtual ~GraphSampler() = default;
  // Creates the sampler thread for state (tidGraph). false when it cannot
  // be created; the graph then stays idle without a message.
  virtual bool Start(ConsoleState& state) = 0;
  // Posts the wake-up semaphore (hevGraph) after graphCommand was set.
  // false when there is none to post or the post fails.
  virtual bool Wake() = 0;
  // Whether a sampler thread exists (tidGraph is not 0): still starting
  // (reading its first baseline, no hevGraph yet) or running. A settings
  // change is handed to either; shut-down waits for either.
  virtual bool HasThread() const = 0;
  // Waits until the sampler thread has ended; nothing when none exists.
  virtual void Join() = 0;
};

// Stands in until the graph sampler exists: every start is reported as a
// start that failed, WMU_GRAPH_STOPPED with 50 (not supported).
class UnavailableSampler final : public GraphSampler {
 public:
  static constexpr uint32_t kCode = 50;
  bool Start(ConsoleState& state) override;
  bool Wake() override { return false; }
  bool HasThread() const override { return false; }
  void Join() override {}
};

}  // namespace gravelock::console
