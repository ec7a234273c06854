// Dialog units: a dialog's template sizes are given in units of the
// dialog font, a quarter of its average character width across and an
// eighth of its character height down.
#pragma once

namespace gravelock::console {

struct PixelSize {
  int cx;
  int cy;
};

// cx by cy dialog units in pixels for a font whose average character is
// averageCharWidth wide and whose lines are charHeight high.
constexpr PixelSize DialogUnitsToPixels(int cx, int cy, int averageCharWidth, int charHeight) {
  return {cx * averageCharWidth / 4, cy * charHeight / 8};
}

}  // namespace gravelock::console
