// The graph painter: scale, margins, labels, legend, frame, grid and bars.
#include "console/graph/graph_painter.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "platform/time_text.h"

namespace gravelock::console {
namespace {

using C = GraphColour;

std::string CountLabel(int64_t n, const char* one, const char* many) {
  char text[48];
  std::snprintf(text, sizeof text, n == 1 ? one : many, n);
  return text;
}

// The grid of a plot from bottom to top: ten bands of `unit`, the `rem`
// leftover units spread one each over the lowest bands.
struct Bands {
  int64_t bottom;
  int64_t unit;
  int64_t rem;
  int64_t usable;  // unit x 10
};

struct BarScale {
  const Bands& bands;
  uint32_t step;

  // Tenths of a unit of height for a count. 64-bit, so a large count on a
  // tall page cannot wrap; held at the plot's full height, which a
  // consistent picture never passes.
  int64_t Tenths(uint32_t v) const {
    const uint64_t a = static_cast<uint64_t>(bands.usable) * v / step;
    return static_cast<int64_t>(std::min<uint64_t>(a, static_cast<uint64_t>(bands.usable) * 10));
  }
  // The grid bands a height of a tenths covers, as far as the alignment
  // extra goes.
  int64_t Extra(int64_t a) const { return std::min(a / 10 / bands.unit, bands.rem); }
};

void DrawBar(Surface& s, const BarScale& scale, GraphPainterKind kind, int64_t x0, int64_t x1,
             const GraphSample& sample) {
  const int64_t bottom = scale.bands.bottom;
  const auto box = [&](int64_t y0, int64_t y1, C colour) {
    s.Box(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1),
          static_cast<int>(y1), colour);
  };
  const uint32_t f = sample.failed;
  const uint32_t g = sample.valid;
  if (f == 0 && g == 0) {
    box(bottom + 1, bottom + 1, C::kBlue);  // a one-unit line on the axis
    return;
  }
  const int64_t af = scale.Tenths(f);
  int64_t yF = 0;
  int64_t xF = 0;
  if (f > 0) {
    yF = bottom + af / 10;
    if (yF == bottom) {
      yF = bottom + 1;
    } else {
      xF = scale.Extra(af);
      yF += xF;
    }
    box(bottom + 1, yF, C::kRed);
  }
  if (g > 0) {
    const int64_t ag = scale.Tenths(g);
    int64_t b = bottom;
    if (f > 0) b = kind == GraphPainterKind::kCapture ? yF + 1 : yF;
    int64_t yV = b + ag / 10;
    if (yV == b) {
      yV = b + 1;
    } else if (f == 0) {
      yV += scale.Extra(ag);
      b = bottom + 1;
    } else {
      yV += scale.Extra(af + ag) - xF - 1;
    }
    box(b, yV, C::kGreen);
  }
}

}  // namespace

uint32_t GraphStep(uint32_t maximum) {
  uint64_t t = maximum;
  uint64_t scale = 1;
  while (t > 10) {
    t /= 10;
    scale *= 10;
  }
  const uint64_t top = (t + 1) * scale;
  return static_cast<uint32_t>(std::max<uint64_t>(top / 10, 1));
}

BarLayout LayoutBars(int64_t w, uint32_t n) {
  BarLayout l;
  if (n == 0) return l;
  if (n == 1) {
    // One bar, half the plot wide, in the middle.
    l.width = std::max<int64_t>(w / 2, 2);
    l.slack = std::max<int64_t>((w - l.width) / 2, 0);
    return l;
  }
  const int64_t bars = n;
  const int64_t per = w / bars;
  l.gap = std::max<int64_t>(per / (bars - 1), 2);
  l.width = std::max<int64_t>(per - l.gap, 2);
  int64_t slack = w - (bars - 1) * l.gap - bars * l.width;
  if (slack < 0) {
    slack = 0;
  } else if (slack > bars - 1) {
    // Widen the gaps while the slack exceeds one unit per gap.
    const int64_t widen = (slack - 1) / (bars - 1);
    l.gap += widen;
    slack -= widen * (bars - 1);
  }
  l.slack = slack / 2;
  return l;
}

void DrawGraph(Surface& s, int cx, int cy, GraphPainterKind kind, const GraphPicture& p) {
  const bool print = kind == GraphPainterKind::kPrint;
  const uint32_t step = GraphStep(p.maximum);

  const int h = print ? kPrintTextHeight : s.TextHeight();
  const int bottom = print ? kPrintBottomMargin : h + 10;
  const int left = kGraphSideMargin;
  const int right = cx - kGraphSideMargin;
  const int top = cy - bottom;

  s.Text(5, 5, "Logons", C::kRed);
  s.Text(cx - 2 * (cx / 3), 5, CountLabel(step, "%" PRId64 " Attempt", "%" PRId64 " Attempts"),
         C::kRed);
  s.Text(cx - cx / 3, 5,
         CountLabel(p.minutesPerBar, "%" PRId64 " Minute", "%" PRId64 " Minutes"), C::kRed);

  const int legendY = print ? top + 30 : top + 5;
  s.Text(5, legendY, "Success", C::kGreen);
  if (kind == GraphPainterKind::kLive) {
    s.Text(cx - 2 * (cx / 3), legendY, "Failed", C::kRed);
  } else {
    s.Text(cx - 4 * (cx / 5), legendY, "Failed", C::kRed);
    s.Text(cx - 3 * (cx / 5), top + 5, p.serverName, C::kRed);
    s.Text(cx - 2 * (cx / 5), top + 5, p.captureTimeText, C::kRed);
  }

  const int span = top - bottom;
  // A window lower than its margins has no plot: the labels are all there is.
  if (span < 0) return;
  s.Line(left, bottom, right, bottom, C::kBlack);
  s.Line(left, bottom, left, top, C::kBlack);
  s.Line(left, top, right, top, C::kBlack);
  s.Line(right, bottom, right, top + 1, C::kBlack);
  // Under ten units there is no band of height one to grid or to scale bars
  // to: the frame alone shows.
  if (span < 10) return;

  const Bands bands{bottom, span / 10, span % 10, span / 10 * 10};
  for (int64_t i = 1; i <= 9; ++i) {
    const int y = static_cast<int>(bottom + i * bands.unit + std::min(i, bands.rem));
    s.Line(left + 2, y, right - 2, y, C::kPaleGray);
  }

  const uint32_t bars = std::min({p.filled, p.divisions, kMaxGraphDivisions});
  if (bars == 0) return;

  const BarLayout layout = LayoutBars(right - left, p.divisions);
  const BarScale scale{bands, step};
  int64_t x0 = left + layout.slack;
  for (uint32_t slot = 1; slot <= bars; ++slot) {
    const int64_t x1 = x0 + layout.width;
    DrawBar(s, scale, kind, x0, x1, p.samples[slot]);
    x0 = x1 + layout.gap;
  }
}

bool PaintLiveGraph(Surface& surface, int cx, int cy, const LiveGraph& live) {
  if (live.graphIdle || !live.samplerRunning || cx < kMinLiveWidth) return false;
  GraphPicture p;
  p.maximum = live.block.sampleMax;
  p.minutesPerBar = live.graphTime;
  p.divisions = live.graphDivisions;
  p.filled = live.block.sampleCount;
  p.samples = live.block.samples;
  DrawGraph(surface, cx, cy, GraphPainterKind::kLive, p);
  return true;
}

GraphPicture PictureOfCapture(const GraphCapture& c) {
  GraphPicture p;
  const double m = c.sampleMax;
  if (std::isnan(m) || m <= 0) {
    p.maximum = 0;
  } else if (m >= 4294967295.0) {
    p.maximum = UINT32_MAX;
  } else {
    p.maximum = static_cast<uint32_t>(m);  // toward zero
  }
  p.minutesPerBar = c.graphTime;
  p.divisions = c.graphDivisions;
  p.filled = c.sampleCount;
  p.samples = c.samples;
  p.serverName = std::string(c.ServerName());
  char when[platform::kDateTextLength + 1];
  platform::FormatDateText(static_cast<uint32_t>(c.captureTime), when);
  p.captureTimeText = when;
  return p;
}

void PaintCapturedGraph(Surface& surface, int cx, int cy, const GraphCapture& capture) {
  DrawGraph(surface, cx, cy, GraphPainterKind::kCapture, PictureOfCapture(capture));
}

void RenderPrintPage(Surface& surface, int cx, int cy, const GraphCapture& capture) {
  DrawGraph(surface, cx, cy, GraphPainterKind::kPrint, PictureOfCapture(capture));
}

}  // namespace gravelock::console
