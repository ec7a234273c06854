// The cost of one live-graph repaint with all 60 divisions filled, erase
// included, through the QPainter surface onto a window-sized QImage: what
// a paint of the console's main window costs, to set beside a 16.7 ms frame.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include "bench/frame_goal.h"
#include "bench/full_graph.h"
#include "console/graph/graph_painter.h"
#include "console/graph/qt/qpainter_surface.h"

namespace {

using namespace gravelock::console;
using gravelock::bench::FullGraph;

void BM_PaintSixtyDivisionsOnImage(benchmark::State& state) {
  const LiveGraph live = FullGraph();
  const int cx = static_cast<int>(state.range(0));
  const int cy = static_cast<int>(state.range(1));
  QImage image(cx, cy, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    QPainter painter(&image);
    PaintLiveGraphOn(painter, cx, cy, QColor(255, 255, 255), live);
    painter.end();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PaintSixtyDivisionsOnImage)->Args({640, 480})->Args({1920, 1080})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int qtArgc = 1;
  QGuiApplication app(qtArgc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const LiveGraph live = FullGraph();
  QImage image(1920, 1080, QImage::Format_ARGB32_Premultiplied);
  gravelock::bench::PrintFrameFigure("repaint onto a QImage, 1920x1080", [&] {
    QPainter painter(&image);
    PaintLiveGraphOn(painter, 1920, 1080, QColor(255, 255, 255), live);
    painter.end();
  });
  return 0;
}
