// The graph painter's Surface over a QPainter: windows, images and printer
// pages. The painter's origin is bottom-left with y up; Qt's is top-left
// with y down, so every y is flipped against the device's height.
#pragma once

#include <QColor>
#include <QFont>
#include <QPainter>

#include "console/graph/graph_painter.h"
#include "console/graph/surface.h"

namespace gravelock::console {

// The colour-table colours as RGB.
QColor GraphQColor(GraphColour colour);

class QPainterSurface final : public Surface {
 public:
  // height: the device's height in the painter's units (the graph's cy).
  QPainterSurface(QPainter& painter, int height);

  void Box(int x0, int y0, int x1, int y1, GraphColour colour) override;
  void Line(int x0, int y0, int x1, int y1, GraphColour colour) override;
  void Text(int x, int y, std::string_view text, GraphColour colour) override;
  // The ascent of the painter's font: the top of "My" above its baseline.
  int TextHeight() override;

 private:
  int FlipY(int y) const { return height_ - 1 - y; }

  QPainter& painter_;
  int height_;
};

// A window's paint: erases the whole area to the base colour of palette
// and draws the live graph with the painter's current font.
void PaintLiveGraphOn(QPainter& painter, int width, int height, const QColor& background,
                      const LiveGraph& live);

}  // namespace gravelock::console
