// The graph both paint benchmarks draw (graph_bench through a counting
// surface, graph_qimage_bench onto a QImage): sixty one-minute divisions
// filled, stacked failures and valid logons in every bar.
#pragma once

#include <cstdint>

#include "console/graph/graph_painter.h"
#include "console/graph/sample_rule.h"

namespace gravelock::bench {

inline console::LiveGraph FullGraph() {
  console::LiveGraph live;
  live.graphIdle = false;
  live.samplerRunning = true;
  live.graphTime = 10;
  live.graphDivisions = 60;
  console::ApplyBaseline(live.block, 0, 0);
  uint32_t valid = 0, failed = 0;
  for (uint32_t i = 1; i <= 60; ++i) {
    valid += 40 + (i * 37) % 90;
    failed += (i * 13) % 25;
    console::ApplySample(live.block, 60, valid, failed);
  }
  return live;
}

}  // namespace gravelock::bench
