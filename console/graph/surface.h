// The drawing surface the graph painter draws on: origin bottom-left, y up,
// in the surface's own units (pixels on a window, twips on a printer page).
// Implemented over QPainter for windows, pages and images, and by a
// recording surface in tests.
#pragma once

#include <string_view>

namespace gravelock::console {

// The colour-table indices the graph uses.
enum class GraphColour : int {
  kBlack = -1,
  kBlue = 1,
  kRed = 2,
  kGreen = 4,
  kPaleGray = 15,
};

class Surface {
 public:
  virtual ~Surface() = default;
  // A filled box with square corners; both corners are inside the box.
  virtual void Box(int x0, int y0, int x1, int y1, GraphColour colour) = 0;
  // A line from (x0, y0) to (x1, y1), both ends drawn.
  virtual void Line(int x0, int y0, int x1, int y1, GraphColour colour) = 0;
  // Text whose baseline starts at (x, y).
  virtual void Text(int x, int y, std::string_view text, GraphColour colour) = 0;
  // The height of the text box of "My" in the current font, from the
  // baseline to its top.
  virtual int TextHeight() = 0;
};

}  // namespace gravelock::console
