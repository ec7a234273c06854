// What a log line is about, for a log that keeps fields beside the text
// (the systemd journal): the account and computer a line names, and how
// urgent it is. Both are read from the service's own format strings, never
// from the names in a message, so a crafted name cannot change them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string_view>

namespace gravelock::service {

// A field of the service's own beside the text: name with its '='
// ("GRAVELOCK_ACTOR_UID="), and the value (outside text, escaped by the
// journal echo).
struct LogField {
  const char* name = "";
  std::string_view value;
};
constexpr size_t kMaxLineFields = 6;

// The names a line carries; each nullptr when the line has none. They
// point at the caller's arguments and live as long as the call. fields:
// more fields (at most kMaxLineFields), set by the log's scope
// (ActivityLog::ScopedFields), never read from a message.
struct LogSubject {
  const char* user = nullptr;
  const char* computer = nullptr;
  const LogField* fields = nullptr;
  size_t fieldCount = 0;
};

// Reads the %s arguments of format out of args (the caller's va_list, not
// consumed): a %s right after "User ", "User Account " or "By " is the
// user, one after "on " or "From " the computer. Knows %d %i %u %x %c %s
// %% with flags, width, precision and the h/l/ll/z length modifiers; any
// other conversion leaves the subject empty from there on.
LogSubject LogSubjectOf(const char* format, va_list args);

// syslog priorities (as in <syslog.h>).
constexpr int kPriorityErr = 3;
constexpr int kPriorityWarning = 4;
constexpr int kPriorityNotice = 5;
constexpr int kPriorityInfo = 6;

// The priority of a line: text is the line's format string when it was
// formatted, else the message itself. A disabled account, a full watch
// table and a missing domain store are warnings, lines about the
// administrative alerts a notice, faults (errors, "Unable ...", "... not
// found to ...", a store not opened) err, everything else info.
int LogPriorityOf(std::string_view text);

}  // namespace gravelock::service
