// The cost of one live-graph paint with all 60 divisions filled, stacked
// failures and valid logons in every bar, through the painter against a
// surface that only counts what it is asked to draw: the painter's own
// share of a repaint, to set beside a 16.7 ms frame.
#include <benchmark/benchmark.h>

#include <string_view>

#include "bench/frame_goal.h"
#include "bench/full_graph.h"
#include "console/graph/graph_painter.h"

namespace {

using namespace gravelock::console;
using gravelock::bench::FullGraph;

class CountingSurface final : public Surface {
 public:
  void Box(int x0, int y0, int x1, int y1, GraphColour) override { sum += x0 + y0 + x1 + y1; }
  void Line(int x0, int y0, int x1, int y1, GraphColour) override { sum += x0 + y0 + x1 + y1; }
  void Text(int x, int y, std::string_view text, GraphColour) override {
    sum += x + y + static_cast<long>(text.size());
  }
  int TextHeight() override { return 14; }
  long sum = 0;
};

void BM_PaintSixtyDivisions(benchmark::State& state) {
  const LiveGraph live = FullGraph();
  CountingSurface surface;
  const int cx = static_cast<int>(state.range(0));
  const int cy = static_cast<int>(state.range(1));
  for (auto _ : state) {
    PaintLiveGraph(surface, cx, cy, live);
    benchmark::DoNotOptimize(surface.sum);
  }
}
BENCHMARK(BM_PaintSixtyDivisions)->Args({640, 480})->Args({1920, 1080});

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const LiveGraph live = FullGraph();
  CountingSurface surface;
  gravelock::bench::PrintFrameFigure("painter, 60 full bars, 1920x1080", [&] {
    PaintLiveGraph(surface, 1920, 1080, live);
    benchmark::DoNotOptimize(surface.sum);
  });
  return 0;
}
