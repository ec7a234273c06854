// Reading sshd's authentication messages: which messages are events, whose
// they are and where they came from. Parsing is anchored on the fixed
// parts of each message, so a user name that holds " from 1.2.3.4 port",
// a newline or any other text never moves the address or makes a second
// event.
//
// Counted events:
//   "Failed password for USER from ADDR port N ssh2"
//   "Failed keyboard-interactive/pam for USER from ADDR port N ssh2"
//       a failure; with "invalid user USER" instead of USER it is a
//       failure for a name that is no account here
//   "Accepted METHOD for USER from ADDR port N ssh2[: ...]"   a logon
//   "message repeated N times: [ MESSAGE]"   MESSAGE, N times
// Everything else is no event, pam_unix's "authentication failure" lines
// among them: sshd reports the same try itself, so each try counts once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gravelock::lanserver {

enum class AuthKind { kNone, kFailure, kInvalidUserFailure, kLogon };

struct AuthEvent {
  AuthKind kind = AuthKind::kNone;
  std::string_view user;     // empty for kNone and kInvalidUserFailure
  std::string_view address;  // the remote address as sshd logged it
  uint32_t repeat = 1;       // "message repeated N times"
  // kInvalidUserFailure: the name the client tried, its own text (it may
  // hold anything, and names no account); counts as a name toward a
  // source block.
  std::string_view claimed;
};

// Largest repeat count taken from one line; a larger N is no event.
constexpr uint32_t kMaxRepeat = 100000;

// Parses one sshd message (no syslog prefix, no line end).
AuthEvent ParseSshdMessage(std::string_view message);

// The sshd message of one text-log line. A line that starts with a syslog
// time stamp ("Mmm dd hh:mm:ss" or RFC 3339) must be tagged "sshd[PID]:"
// or "sshd:" after the host name; a line without a time stamp is taken as
// an sshd -E line as it stands. A trailing CR is dropped. False when the
// line is not sshd's.
bool SshdMessageOfLine(std::string_view line, std::string_view* message);

// The computer name shown for an address: as it is when it has at most 15
// characters; an IPv4-mapped IPv6 address ("::ffff:a.b.c.d") as its IPv4
// part; any other longer one as its first 6 and last 8 characters joined
// by '~' (15 characters), e.g. "2001:d~370:7334".
std::string ShortComputerName(std::string_view address);

}  // namespace gravelock::lanserver
