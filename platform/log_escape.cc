// Escaping of outside text for log messages and terminals (see log_escape.h).
#include "platform/log_escape.h"

#include <cstdint>

namespace gravelock::platform {
namespace {

// Characters that print nothing but change how a terminal, an editor or a
// browser lays out the text around them: the bidirectional embeddings,
// overrides, isolates and marks, which can show a name backwards or move
// the fields after it, and the line and paragraph separators, which some
// readers take for line ends.
bool ReordersOrBreaksText(uint32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Length of the well-formed UTF-8 sequence of a printable character at
// s[0..n), or 0 when the bytes there are not one (or encode a C1 control,
// or a character that reorders or breaks the text).
size_t Utf8PrintableLength(const unsigned char* s, size_t n) {
  const unsigned char c = s[0];
  size_t len;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // Overlong forms, surrogates, beyond U+10FFFF, C1 controls.
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp < 0xA0 || ReordersOrBreaksText(cp)) {
    return 0;
  }
  return len;
}

}  // namespace

size_t EscapeForLog(std::string_view in, char* out, size_t outSize) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (outSize == 0) return 0;
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t o = 0;
  for (size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c >= 0x20 && c < 0x7F) {
      if (o + 1 >= outSize) break;
      out[o++] = static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t len = Utf8PrintableLength(s + i, n - i);
      if (len != 0) {
        if (o + len >= outSize) break;
        for (size_t k = 0; k < len; ++k) out[o++] = static_cast<char>(s[i + k]);
        i += len;
        continue;
      }
    }
    if (o + 4 >= outSize) break;
    out[o++] = '\\';
    out[o++] = 'x';
    out[o++] = kHex[c >> 4];
    out[o++] = kHex[c & 0xF];
    ++i;
  }
  out[o] = '\0';
  return o;
}

std::string EscapedForLog(std::string_view text) {
  std::string out(EscapedSize(text.size()), '\0');
  out.resize(EscapeForLog(text, out.data(), out.size()));
  return out;
}

}  // namespace gravelock::platform
