// Samba's authentication events: one JSON object per authentication a
// domain controller decides (smb.conf "log level = auth_json_audit:2",
// failures only; ":3" adds the successes), as it writes them to the
// journal or to its log file.
//
// Only objects of "type" "Authentication" are events, and only these
// statuses, each with the event id that goes with it:
//   NT_STATUS_WRONG_PASSWORD  4625  a bad password for an account
//   NT_STATUS_OK              4624  a logon
//   NT_STATUS_NO_SUCH_USER    4625  a name that is no account
//   NT_STATUS_NOT_FOUND       4625  the same, for a name form the
//                                   controller cannot map (a UPN over NTLM)
// Every other status (a disabled or locked account, an expired password)
// is no event: the account was refused for a reason other than a guess.
// A status whose id does not match is no event either.
//
// Samba writes the same WRONG_PASSWORD event for a password that is one of
// the account's two previous ones as for any other wrong password, though
// over NTLM it does not count such a try against the account. The event
// cannot tell them apart; its time and duration say when the controller
// decided, and the backend asks that controller whether it counted a
// failure then (samba_backend.h).
//
// The text is parsed by simdjson (its DOM, one parser per thread, reused).
// A text in which an object names a key twice, or a string holds a NUL, is
// no event, so no field can be given twice with two meanings; nor is an
// object of more than 64 keys, or one nested deeper than 64 levels.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gravelock::lanserver::samba {

enum class EventKind { kNone, kBadPassword, kLogon, kUnknownName };

struct SambaEvent {
  EventKind kind = EventKind::kNone;
  std::string account;      // mappedAccount, else clientAccount, as written
  std::string domain;       // mappedDomain, else clientDomain ("" when absent)
  std::string workstation;  // the client's NetBIOS name ("" when absent)
  std::string address;      // the remote address without its family and port
  std::string service;      // "SMB2/NTLMSSP", "Kerberos KDC/ENC-TS Pre-authentication", ...
  std::string status;       // the NT_STATUS_ text
  uint32_t eventId = 0;
  int64_t timeMicros = 0;      // "timestamp" as Unix microseconds; 0 when absent or unreadable
  int64_t durationMicros = 0;  // "duration": how long the controller took to decide
};

// "2027-01-01T05:14:58.123766+0000" (Samba's form: microseconds and the
// offset from UTC) as Unix microseconds; 0 for any other text.
int64_t ParseEventTime(std::string_view text);

// Longest message taken as an event; Samba's are under 2 KiB.
constexpr size_t kMaxEventText = 16384;

// Parses one message: the JSON object, with any white space around it.
// Anything that is not a whole, well-formed event gives kind kNone.
SambaEvent ParseSambaEvent(std::string_view message);

// The account name an event's name stands for, before the directory is
// asked: "DOMAIN\name" is "name"; "name@realm" stays whole (it may be a
// user principal name); surrounding spaces go. "" when nothing is left.
std::string AccountNameOf(std::string_view written);

// The computer name an entry shows: the workstation when the event has
// one of at most 15 characters, else the address (when longer than 15,
// its first 6 and last 8 characters joined by '~').
std::string ComputerNameOf(const SambaEvent& e);

}  // namespace gravelock::lanserver::samba
