// QPainter drawing for the graph painter.
#include "console/graph/qt/qpainter_surface.h"

#include <QFontMetrics>
#include <QPen>
#include <QRect>
#include <QString>
#include <algorithm>

namespace gravelock::console {

QColor GraphQColor(GraphColour colour) {
  switch (colour) {
    case GraphColour::kBlue:
      return QColor(0, 0, 255);
    case GraphColour::kRed:
      return QColor(255, 0, 0);
    case GraphColour::kGreen:
      return QColor(0, 255, 0);
    case GraphColour::kPaleGray:
      return QColor(204, 204, 204);
    case GraphColour::kBlack:
      break;
  }
  // Black leaves the switch by break, and a value outside the enum lands here too, so every input
  // yields a colour.
  return QColor(0, 0, 0);
}

QPainterSurface::QPainterSurface(QPainter& painter, int height)
    : painter_(painter), height_(height) {}

// With height 30, y 2..5 becomes rows 27..24: the larger y gives the top row, hence max for the
// first corner and min for the second. The corners may come in either order.
void QPainterSurface::Box(int x0, int y0, int x1, int y1, GraphColour colour) {
  // Both corners lie inside the box.
  const QRect r(QPoint(std::min(x0, x1), FlipY(std::max(y0, y1))),
                QPoint(std::max(x0, x1), FlipY(std::min(y0, y1))));
  painter_.fillRect(r, GraphQColor(colour));
}

void QPainterSurface::Line(int x0, int y0, int x1, int y1, GraphColour colour) {
  // Width 0 makes a cosmetic pen, one device pixel wide under any painter scaling.
  painter_.setPen(QPen(GraphQColor(colour), 0));
  painter_.drawLine(QPoint(x0, FlipY(y0)), QPoint(x1, FlipY(y1)));
}

void QPainterSurface::Text(int x, int y, std::string_view text, GraphColour colour) {
  painter_.setPen(GraphQColor(colour));
  // y is the baseline. The length is passed because a string_view need not end in a NUL.
  painter_.drawText(QPoint(x, FlipY(y)),
                    QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
}

// Read at each call, so a font set on the painter later still counts.
int QPainterSurface::TextHeight() { return QFontMetrics(painter_.font()).ascent(); }

void PaintLiveGraphOn(QPainter& painter, int width, int height, const QColor& background,
                      const LiveGraph& live) {
  painter.fillRect(QRect(0, 0, width, height), background);
  QPainterSurface surface(painter, height);
  PaintLiveGraph(surface, width, height, live);
}

}  // namespace gravelock::console
