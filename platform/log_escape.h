// Makes outside text (names from the audit trail or a client) safe to put
// into a log message: a message stays one line whatever the name holds.
//
// Printable ASCII and well-formed UTF-8 of printable characters are kept as
// they are. Every other byte (controls below 0x20 such as LF, CR, ESC; DEL;
// the C1 controls U+0080..U+009F; the bidirectional controls U+061C,
// U+200E, U+200F, U+202A..U+202E and U+2066..U+2069; the line and
// paragraph separators U+2028 and U+2029; bytes that are not well-formed
// UTF-8) is written as \xNN with two upper-case hex digits, one escape per
// byte. Backslash is kept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gravelock::platform {

// Writes the escaped form of in into out (outSize bytes, at least 1) and a
// terminating NUL; stops before an escape or character that would not fit
// whole. Returns the number of bytes written without the NUL. Allocates
// nothing.
size_t EscapeForLog(std::string_view in, char* out, size_t outSize);

// Room for the escaped form of a text of n bytes, terminator included.
constexpr size_t EscapedSize(size_t n) { return 4 * n + 1; }

// The whole escaped form of text, as a string.
std::string EscapedForLog(std::string_view text);

}  // namespace gravelock::platform
