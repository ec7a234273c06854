// The graph benches' goal line: one paint at the largest window size, the
// median of 21 rounds of 20 paints, against a 16.7 ms frame (60 Hz).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace gravelock::bench {

constexpr double kFrameMs = 1000.0 / 60;

template <typename Paint>
void PrintFrameFigure(const char* what, Paint paint) {
  std::vector<double> ms;
  for (int round = 0; round < 21; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) paint();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count() /
                 20);
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  std::printf("%-44s %10.3f ms   goal < %.1f ms (a frame)%s\n", what, median, kFrameMs,
              median < kFrameMs ? "" : "  MISSED");
  std::fflush(stdout);
}

}  // namespace gravelock::bench
