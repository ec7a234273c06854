// The directory's text helpers (directory.h), shared by the backend and
// the LDAP module.
#include <string>
#include <string_view>

#include "lanserver/samba/directory.h"

namespace gravelock::lanserver::samba {

std::string EscapeFilterValue(std::string_view value) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : value) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0' || c >= 0x80) {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

uint32_t RidOfSid(std::string_view sid) {
  // revision 1, count, 6-byte authority, count little-endian sub-authorities.
  if (sid.size() < 8 || static_cast<unsigned char>(sid[0]) != 1) return 0;
  const size_t count = static_cast<unsigned char>(sid[1]);
  if (count == 0 || sid.size() != 8 + 4 * count) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(sid.data()) + sid.size() - 4;
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace gravelock::lanserver::samba
