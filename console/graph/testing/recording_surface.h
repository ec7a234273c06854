// A Surface that records every call, for tests that check exact
// coordinates and colours.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "console/graph/surface.h"

namespace gravelock::console::testing {

struct DrawOp {
  enum Kind { kBox, kLine, kText } kind;
  int x0, y0, x1, y1;  // text: x1 = y1 = 0
  GraphColour colour;
  std::string text;

  // Compares every field, so an expected call must match in kind, coordinates, colour and text.
  bool operator==(const DrawOp&) const = default;
};

// Tests build their expected calls with these helpers, and RecordingSurface stores its calls
// through the same ones, so the unused fields agree.
inline DrawOp BoxOp(int x0, int y0, int x1, int y1, GraphColour c) {
  return {DrawOp::kBox, x0, y0, x1, y1, c, {}};
}
inline DrawOp LineOp(int x0, int y0, int x1, int y1, GraphColour c) {
  return {DrawOp::kLine, x0, y0, x1, y1, c, {}};
}
inline DrawOp TextOp(int x, int y, std::string text, GraphColour c) {
  return {DrawOp::kText, x, y, 0, 0, c, std::move(text)};
}

// GoogleTest prints a DrawOp with this when a comparison fails. The colour appears as its index,
// so red is 2.
inline std::ostream& operator<<(std::ostream& os, const DrawOp& op) {
  // Indexed by Kind, so the order must follow the enum.
  static const char* const kKinds[] = {"Box", "Line", "Text"};
  os << kKinds[op.kind] << "(" << op.x0 << ", " << op.y0;
  if (op.kind == DrawOp::kText) {
    os << ", \"" << op.text << "\"";
  } else {
    os << ", " << op.x1 << ", " << op.y1;
  }
  return os << ", colour " << static_cast<int>(op.colour) << ")";
}

class RecordingSurface final : public Surface {
 public:
  // The fixed text height makes expected coordinates independent of any real font.
  explicit RecordingSurface(int textHeight = 12) : textHeight_(textHeight) {}

  void Box(int x0, int y0, int x1, int y1, GraphColour c) override {
    ops.push_back(BoxOp(x0, y0, x1, y1, c));
  }
  void Line(int x0, int y0, int x1, int y1, GraphColour c) override {
    ops.push_back(LineOp(x0, y0, x1, y1, c));
  }
  void Text(int x, int y, std::string_view text, GraphColour c) override {
    // Copied into a string, because the view's characters may be gone after the call.
    ops.push_back(TextOp(x, y, std::string(text), c));
  }
  int TextHeight() override { return textHeight_; }

  // Keeps the drawing order among the calls it picks.
  std::vector<DrawOp> Only(DrawOp::Kind kind) const {
    std::vector<DrawOp> out;
    for (const DrawOp& op : ops) {
      if (op.kind == kind) out.push_back(op);
    }
    return out;
  }

  // In call order, which decides what covers what on a real surface.
  std::vector<DrawOp> ops;

 private:
  int textHeight_;
};

}  // namespace gravelock::console::testing
