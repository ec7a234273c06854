// Fuzzes the escaper that makes outside names safe for log lines and
// terminals: whatever the input, the output is NUL-terminated within its
// buffer and holds no control byte, so it can never end or forge a line,
// and no C1 control, bidirectional control or line/paragraph separator, so
// it can never reorder or break what a terminal shows around it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/log_escape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the output size, so short buffers are covered too.
  const size_t outSize = 1 + data[0] % 64 + (data[0] & 0x80 ? 4 * size : 0);
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<char> out(outSize, 'x');
  const size_t n = gravelock::platform::EscapeForLog(in, out.data(), out.size());
  if (n >= outSize || out[n] != '\0') abort();
  const auto* o = reinterpret_cast<const unsigned char*>(out.data());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = o[i];
    if (c < 0x20 || c == 0x7F) abort();
    if (c == 0xC2 && i + 1 < n && o[i + 1] >= 0x80 && o[i + 1] <= 0x9F) abort();  // C1
    if (c == 0xD8 && i + 1 < n && o[i + 1] == 0x9C) abort();                       // U+061C
    if (c == 0xE2 && i + 2 < n) {
      const unsigned char b = o[i + 1], d = o[i + 2];
      if (b == 0x80 && (d == 0x8E || d == 0x8F || (d >= 0xA8 && d <= 0xAE))) abort();
      if (b == 0x81 && d >= 0xA6 && d <= 0xA9) abort();
    }
  }
  return 0;
}
