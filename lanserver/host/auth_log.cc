// Anchored parsing of sshd's authentication messages (see auth_log.h).
#include "lanserver/host/auth_log.h"

#include <cstring>

namespace gravelock::lanserver {
namespace {

// The prefix is a literal: its length is known where it is used, so the
// comparison compiles to a few loads, not a library call.
template <size_t N>
inline bool ConsumePrefix(std::string_view* s, const char (&prefix)[N]) {
  constexpr size_t n = N - 1;
  if (s->size() < n || std::memcmp(s->data(), prefix, n) != 0) return false;
  s->remove_prefix(n);
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An address or host name as sshd logs it: no blanks, no controls.
constexpr bool IsAddressCharRule(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == ':' || c == '-' || c == '%' || c == '_';
}
struct AddressChars {
  bool table[256] = {};
  constexpr AddressChars() {
    for (int c = 0; c < 256; ++c) table[c] = IsAddressCharRule(static_cast<unsigned char>(c));
  }
};
constexpr AddressChars kAddressChars;
inline bool IsAddressChar(char c) { return kAddressChars.table[static_cast<unsigned char>(c)]; }

// Where the last " from " starts, or npos.
size_t LastFrom(std::string_view m) {
  for (size_t i = m.size() < 6 ? 0 : m.size() - 6 + 1; i-- > 0;) {
    if (m[i] == ' ' && m[i + 1] == 'f' && std::memcmp(m.data() + i, " from ", 6) == 0) return i;
  }
  return std::string_view::npos;
}

// A local account name: no blanks, no controls, nothing sshd escapes.
bool IsUserChar(char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7F && c != '\\'; }

// s is " from ADDR port DIGITS ssh2" followed by tail rules: for a failure
// nothing may follow; for a logon nothing or ": ...".
bool ParseOrigin(std::string_view s, bool logon, std::string_view* address) {
  if (!ConsumePrefix(&s, " from ")) return false;
  size_t n = 0;
  while (n < s.size() && IsAddressChar(s[n])) ++n;
  if (n == 0) return false;
  *address = s.substr(0, n);
  s.remove_prefix(n);
  if (!ConsumePrefix(&s, " port ")) return false;
  n = 0;
  while (n < s.size() && n < 5 && IsDigit(s[n])) ++n;
  if (n == 0) return false;
  s.remove_prefix(n);
  if (!ConsumePrefix(&s, " ssh2")) return false;
  if (s.empty()) return true;
  return logon && s.substr(0, 2) == ": ";
}

// "USER" followed by an origin; USER holds no blank.
bool ParseUserAndOrigin(std::string_view s, bool logon, AuthEvent* out) {
  size_t n = 0;
  while (n < s.size() && IsUserChar(s[n])) ++n;
  if (n == 0) return false;
  out->user = s.substr(0, n);
  return ParseOrigin(s.substr(n), logon, &out->address);
}

AuthEvent ParseOne(std::string_view m) {
  AuthEvent e;
  if (ConsumePrefix(&m, "Failed ")) {
    if (!ConsumePrefix(&m, "password for ") &&
        !ConsumePrefix(&m, "keyboard-interactive/pam for ")) {
      return e;
    }
    if (ConsumePrefix(&m, "invalid user ")) {
      // The name is the client's text and may hold anything; only the
      // fixed end of the message is read, from the right.
      const size_t from = LastFrom(m);
      if (from == std::string_view::npos) return e;
      std::string_view address;
      if (!ParseOrigin(m.substr(from), false, &address)) return e;
      e.kind = AuthKind::kInvalidUserFailure;
      e.address = address;
      e.claimed = m.substr(0, from);
      return e;
    }
    if (!ParseUserAndOrigin(m, false, &e)) return AuthEvent{};
    e.kind = AuthKind::kFailure;
    return e;
  }
  if (ConsumePrefix(&m, "Accepted ")) {
    size_t n = 0;
    while (n < m.size() && m[n] != ' ' && IsUserChar(m[n])) ++n;
    if (n == 0) return e;
    m.remove_prefix(n);
    if (!ConsumePrefix(&m, " for ")) return e;
    if (!ParseUserAndOrigin(m, true, &e)) return AuthEvent{};
    e.kind = AuthKind::kLogon;
    return e;
  }
  return e;
}

bool IsSyslogMonth(std::string_view s) {
  if (s.size() < 3) return false;
  switch (s[0]) {
    case 'J':
      return (s[1] == 'a' && s[2] == 'n') || (s[1] == 'u' && (s[2] == 'n' || s[2] == 'l'));
    case 'F':
      return s[1] == 'e' && s[2] == 'b';
    case 'M':
      return s[1] == 'a' && (s[2] == 'r' || s[2] == 'y');
    case 'A':
      return (s[1] == 'p' && s[2] == 'r') || (s[1] == 'u' && s[2] == 'g');
    case 'S':
      return s[1] == 'e' && s[2] == 'p';
    case 'O':
      return s[1] == 'c' && s[2] == 't';
    case 'N':
      return s[1] == 'o' && s[2] == 'v';
    case 'D':
      return s[1] == 'e' && s[2] == 'c';
    default:
      return false;
  }
}

// Length of a leading time stamp and its blank, or 0.
size_t TimeStampLength(std::string_view l) {
  // "Mmm dd hh:mm:ss "
  if (l.size() >= 16 && IsSyslogMonth(l) && l[3] == ' ' && (l[4] == ' ' || IsDigit(l[4])) &&
      IsDigit(l[5]) && l[6] == ' ' && IsDigit(l[7]) && IsDigit(l[8]) && l[9] == ':' &&
      l[12] == ':' && l[15] == ' ') {
    return 16;
  }
  // "YYYY-MM-DDThh:mm:ss[.frac][zone] "
  if (l.size() >= 20 && IsDigit(l[0]) && IsDigit(l[1]) && IsDigit(l[2]) && IsDigit(l[3]) &&
      l[4] == '-' && l[7] == '-' && l[10] == 'T' && l[13] == ':' && l[16] == ':') {
    const size_t blank = l.find(' ', 19);
    return blank == std::string_view::npos ? 0 : blank + 1;
  }
  return 0;
}

}  // namespace

AuthEvent ParseSshdMessage(std::string_view m) {
  std::string_view rest = m;
  if (ConsumePrefix(&rest, "message repeated ")) {
    size_t n = 0;
    uint64_t count = 0;
    while (n < rest.size() && n < 7 && IsDigit(rest[n])) {
      count = count * 10 + static_cast<uint64_t>(rest[n] - '0');
      ++n;
    }
    rest.remove_prefix(n);
    if (n == 0 || count == 0 || count > kMaxRepeat || !ConsumePrefix(&rest, " times: [ ") ||
        rest.empty() || rest.back() != ']') {
      return AuthEvent{};
    }
    rest.remove_suffix(1);
    AuthEvent e = ParseOne(rest);
    if (e.kind != AuthKind::kNone) e.repeat = static_cast<uint32_t>(count);
    return e;
  }
  return ParseOne(m);
}

bool SshdMessageOfLine(std::string_view line, std::string_view* message) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t stamp = TimeStampLength(line);
  if (stamp == 0) {
    *message = line;
    return true;
  }
  std::string_view rest = line.substr(stamp);
  const size_t hostEnd = rest.find(' ');
  if (hostEnd == 0 || hostEnd == std::string_view::npos) return false;
  rest.remove_prefix(hostEnd + 1);
  if (!ConsumePrefix(&rest, "sshd")) return false;
  if (ConsumePrefix(&rest, "[")) {
    size_t n = 0;
    while (n < rest.size() && n < 10 && IsDigit(rest[n])) ++n;
    if (n == 0) return false;
    rest.remove_prefix(n);
    if (!ConsumePrefix(&rest, "]")) return false;
  }
  if (!ConsumePrefix(&rest, ": ")) return false;
  *message = rest;
  return true;
}

std::string ShortComputerName(std::string_view address) {
  constexpr size_t kMax = 15;
  if (address.size() <= kMax) return std::string(address);
  std::string_view v4 = address;
  if (ConsumePrefix(&v4, "::ffff:") && v4.size() <= kMax &&
      v4.find(':') == std::string_view::npos) {
    return std::string(v4);
  }
  return std::string(address.substr(0, 6)) + "~" + std::string(address.substr(address.size() - 8));
}

}  // namespace gravelock::lanserver
