// The replay's input: sshd's authentication messages out of a text auth log
// (syslog lines, or sshd -E lines) or a journal export (journalctl -o
// export), each with its time, parsed by the host backend's own parser
// (lanserver/host/auth_log.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lanserver/host/auth_log.h"

namespace gravelock::replay {

struct LogEvent {
  uint32_t time = 0;  // seconds since 1970, UTC
  lanserver::AuthKind kind = lanserver::AuthKind::kNone;
  std::string_view user;     // into the log's text
  std::string_view address;  // the remote address as sshd logged it
  uint32_t repeat = 1;
  // A logon by key or host (publickey, hostbased, gssapi), not by password:
  // the password lock leaves it open.
  bool byKey = false;
  std::string_view claimed;  // kInvalidUserFailure: the name the client tried
};

struct ReadFigures {
  uint64_t lines = 0;    // text lines, or journal entries
  uint64_t events = 0;   // events, repeats counted once
  uint64_t undated = 0;  // sshd lines whose time could not be read (left out)
};

// The events of text, oldest first as they stand. A syslog time stamp
// without a year ("Jan  2 03:04:05") is taken in `year`, local time; an
// RFC 3339 one as it says. The journal export is told apart by its first
// field (__CURSOR= or __REALTIME_TIMESTAMP=). The views point into text.
std::vector<LogEvent> ReadAuthEvents(std::string_view text, int year, ReadFigures* figures);

// The time of a syslog or RFC 3339 stamp at the start of line; false when
// there is none.
bool LineTime(std::string_view line, int year, uint32_t* time);

}  // namespace gravelock::replay
