// The directory's text helpers (directory.h), shared by the backend and
// the LDAP module.
#include <cctype>
#include <string>
#include <string_view>

#include "lanserver/samba/directory.h"

namespace gravelock::lanserver::samba {

// Small functions that build LDAP filter values and controller URIs, cut a controller's name out
// of a host, and turn directory times and SIDs into plain numbers. They share no state and do not
// call one another, so they can be used in any order. The two that return numbers answer 0 for
// input they cannot use, so callers have to treat 0 as "none".
std::string EscapeFilterValue(std::string_view value) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : value) {
    // The backslash has to be escaped too, or a value holding "\2a" would be read as an asterisk.
    // Bytes from 0x80 up are escaped one by one, so 0xc3 becomes "\c3".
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

std::string UriForHost(std::string_view uri, std::string_view host) {
  const size_t start = uri.find("://");
  const std::string_view scheme = start == std::string_view::npos ? "ldap" : uri.substr(0, start);
  std::string_view rest = start == std::string_view::npos ? uri : uri.substr(start + 3);
  // The path goes first, so a colon inside it is not taken for the port's.
  rest = rest.substr(0, rest.find('/'));
  const size_t colon = rest.rfind(':');
  const std::string_view port = colon == std::string_view::npos ? "" : rest.substr(colon);
  return std::string(scheme) + "://" + std::string(host) + std::string(port);
}

std::string ControllerOfHost(std::string_view uriOrHost) {
  const size_t start = uriOrHost.find("://");
  std::string_view host = start == std::string_view::npos ? uriOrHost : uriOrHost.substr(start + 3);
  host = host.substr(0, host.find_first_of(".:/"));
  std::string out(host);
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

int64_t UnixMicrosOfFileTime(uint64_t fileTime) {
  constexpr uint64_t kUnixEpoch = 116444736000000000ull;  // 1970-01-01 in 100 ns since 1601
  // Has to come before the subtraction, which is unsigned and would wrap for earlier times.
  if (fileTime <= kUnixEpoch) return 0;
  return static_cast<int64_t>((fileTime - kUnixEpoch) / 10);
}

uint32_t RidOfSid(std::string_view sid) {
  // revision 1, count, 6-byte authority, count little-endian sub-authorities.
  if (sid.size() < 8 || static_cast<unsigned char>(sid[0]) != 1) return 0;
  const size_t count = static_cast<unsigned char>(sid[1]);
  // The length must match the count exactly: 5 sub-authorities need 28 bytes.
  if (count == 0 || sid.size() != 8 + 4 * count) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(sid.data()) + sid.size() - 4;
  // Bytes f4 01 00 00 give 244 + 256 = 500. The top byte is widened first, as shifting it as an
  // int could reach the sign bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace gravelock::lanserver::samba
