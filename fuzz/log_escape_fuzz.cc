// Fuzzes the escaper that makes outside names safe for log lines and
// terminals: whatever the input, the output is NUL-terminated within its
// buffer and holds no control byte, so it can never end or forge a line.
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
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x20 || c == 0x7F) abort();
  }
  return 0;
}
