// Entries to the systemd journal over its native socket, without
// libsystemd: the service writes its log lines and alerts there under
// systemd, and so maps no library for it.
#pragma once

#include <sys/uio.h>

#include <string_view>

namespace gravelock::platform {

// One entry of fields "NAME=value" (each iovec one whole field; a value may
// hold any byte) to /run/systemd/journal/socket, as sd_journal_sendv sends
// it. 0, or a negative errno (-ENOENT: no journal).
int JournalSendv(const struct iovec* fields, int count);
// One message with its PRIORITY, SYSLOG_FACILITY and SYSLOG_IDENTIFIER.
int JournalSendMessage(std::string_view message, int priority, int facility,
                       std::string_view identifier);
// The same as JournalSendv to the datagram socket at path (tests).
int JournalSendvTo(const char* path, const struct iovec* fields, int count);

}  // namespace gravelock::platform
