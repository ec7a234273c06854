// libFuzzer harness for the capture record reader: any bytes, taken as a
// capture file of 596-byte records, must decode without a crash or
// undefined behaviour; a decoded record must encode back to the same bytes
// (reserved bytes and the name's tail aside), and every record, within its
// limits or not, must draw through the capture and print painters and list
// in the contents without fault.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "console/graph/capture_file.h"
#include "console/graph/graph_capture.h"
#include "console/graph/graph_painter.h"

namespace {

using namespace gravelock::console;

class NullSurface final : public Surface {
 public:
  void Box(int x0, int y0, int x1, int y1, GraphColour) override { sum += x0 ^ y0 ^ x1 ^ y1; }
  void Line(int x0, int y0, int x1, int y1, GraphColour) override { sum += x0 ^ y0 ^ x1 ^ y1; }
  void Text(int x, int y, std::string_view text, GraphColour) override {
    sum += x ^ y ^ static_cast<int>(text.size());
  }
  int TextHeight() override { return 13; }
  unsigned sum = 0;
};

bool Kept(size_t offset, size_t nameEnd) {
  namespace off = capture_offset;
  if (offset >= 5 && offset < off::kFormatVersion) return false;   // reserved
  if (offset >= 60 && offset < off::kSampleCount) return false;     // reserved
  if (offset >= off::kReservedTail) return false;                   // reserved
  if (offset >= nameEnd && offset < off::kCaptureTime) return false;  // behind the name
  return true;
}

void OneRecord(const uint8_t* data, int cx, int cy) {
  GraphCapture c;
  if (!DecodeGraphCapture(data, kGraphCaptureSize, &c)) return;
  const GraphCaptureBytes again = EncodeGraphCapture(c);
  const size_t nameEnd = capture_offset::kServerName + c.ServerName().size();
  for (size_t i = 0; i < kGraphCaptureSize; ++i) {
    if (Kept(i, nameEnd) && again[i] != data[i]) std::abort();
  }
  (void)CaptureWithinLimits(c);
  NullSurface s;
  PaintCapturedGraph(s, cx, cy, c);
  RenderPrintPage(s, cx * 20, cy * 20, c);
  (void)ContentsLine(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first four bytes choose the surface: any size a window or a page
  // may have, tiny and negative ones included.
  if (size < 4) return 0;
  const int cx = static_cast<int16_t>(data[0] | data[1] << 8);
  const int cy = static_cast<int16_t>(data[2] | data[3] << 8);
  data += 4;
  size -= 4;
  for (size_t at = 0; at + kGraphCaptureSize <= size; at += kGraphCaptureSize) {
    OneRecord(data + at, cx, cy);
  }
  return 0;
}
