// The stacked bar graph of valid logons and password failures: one drawing
// procedure for the live window, the capture viewer and the printer page,
// written against Surface (origin bottom-left, y up). The painters keep no
// state; every call draws the whole graph. The caller erases first.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "console/graph/graph_capture.h"
#include "console/graph/graph_sample.h"
#include "console/graph/surface.h"

namespace gravelock::console {

enum class GraphPainterKind { kLive, kCapture, kPrint };

// What one drawing shows.
struct GraphPicture {
  uint32_t maximum = 0;        // the largest bar total
  int64_t minutesPerBar = 0;   // shown in the minutes label
  uint32_t divisions = 0;      // bars the width is laid out for
  uint32_t filled = 0;         // bars drawn, from slot 1
  std::array<GraphSample, kGraphSlots> samples{};
  std::string serverName;      // capture and print only
  std::string captureTimeText;  // capture and print only: 24 characters
};

// Constants of the layout.
constexpr int kPrintTextHeight = 240;  // twips: the 240 x 240 Courier box
constexpr int kPrintBottomMargin = 300;
constexpr int kGraphSideMargin = 5;
constexpr int kMinLiveWidth = 10;

// The grid step S for the largest total m: one tenth of m rounded up to
// one leading digit plus one (m = 95 -> 10, m = 250 -> 30), at least 1. The
// full plot height stands for 10 x S.
uint32_t GraphStep(uint32_t maximum);

// Bar placement across a plot of width w for n bars: gap, bar width and the
// slack that moves the first bar right. n = 1: one bar of half the width,
// centred.
struct BarLayout {
  int64_t gap = 0;
  int64_t width = 0;
  int64_t slack = 0;
};
BarLayout LayoutBars(int64_t w, uint32_t n);

// The common procedure. cx, cy: the surface's size in its units.
void DrawGraph(Surface& surface, int cx, int cy, GraphPainterKind kind,
               const GraphPicture& picture);

// The live window. Draws nothing (the window stays erased) while no graph
// runs or the window is narrower than 10 units; returns whether it drew.
struct LiveGraph {
  bool graphIdle = true;       // no graph running, as the main window keeps it
  bool samplerRunning = false;  // the sampler's wake-up event exists
  uint32_t graphTime = 0;
  uint32_t graphDivisions = 0;
  SampleBlock block;           // a snapshot taken under the sample-block lock
};
bool PaintLiveGraph(Surface& surface, int cx, int cy, const LiveGraph& live);

// The capture viewer's window (pixels) and the printer page (twips), from a
// record. The capture time is shown in local time.
void PaintCapturedGraph(Surface& surface, int cx, int cy, const GraphCapture& capture);
void RenderPrintPage(Surface& surface, int cx, int cy, const GraphCapture& capture);

// The picture a record shows: its maximum truncated toward zero (NaN and
// negatives as 0, huge values as the 32-bit top).
GraphPicture PictureOfCapture(const GraphCapture& capture);

}  // namespace gravelock::console
