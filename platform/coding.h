// The one byte coding of every fixed-layout record this system reads or
// writes (the management message, audit entries, user and workstation
// information, alerts): little-endian integers and fixed-width text
// fields. Nothing here depends on the host's byte order or struct layout.
// Callers check bounds before calling; no function reads or writes outside
// the bytes its arguments name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace gravelock::platform {

inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The text of a field of width bytes: up to its first NUL, or all width
// bytes when it holds none.
inline std::string_view FieldText(const char* field, size_t width) {
  return std::string_view(field, strnlen(field, width));
}
inline std::string_view FieldText(const uint8_t* field, size_t width) {
  return FieldText(reinterpret_cast<const char*>(field), width);
}

// Copies text into out (outSize bytes), cut to outSize - 1 bytes, and
// zero-fills the rest of out, so out is always NUL-terminated.
inline void CopyText(char* out, size_t outSize, std::string_view text) {
  if (outSize == 0) return;
  const size_t n = text.size() < outSize - 1 ? text.size() : outSize - 1;
  std::memcpy(out, text.data(), n);
  std::memset(out + n, 0, outSize - n);
}

// Writes text into a field of width bytes, cut to width - 1 bytes and
// zero-padded: the field always holds a NUL.
inline void PutFieldText(uint8_t* field, size_t width, std::string_view text) {
  CopyText(reinterpret_cast<char*>(field), width, text);
}

// Writes text into a field of width bytes, cut to width and zero-padded:
// a text of exactly width bytes fills the field with no NUL.
inline void PadFieldText(uint8_t* field, size_t width, std::string_view text) {
  const size_t n = text.size() < width ? text.size() : width;
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, width - n);
}

}  // namespace gravelock::platform
