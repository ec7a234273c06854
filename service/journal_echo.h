// The service's lines in the systemd journal, with fields: MESSAGE (the
// line without its time stamp, which the journal keeps itself), PRIORITY
// (log_fields.h), SYSLOG_IDENTIFIER=gravemon and, when the line names them,
// GRAVELOCK_USER and GRAVELOCK_COMPUTER. Used when standard output is the
// journal's stream (IsJournalStream), in place of the stream, so each line
// arrives once. Main thread only.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <string_view>

#include "service/activity_log.h"
#include "service/log_fields.h"

namespace gravelock::service {

// True when systemd connected fd (the service's standard output) to the
// journal: the device and inode in $JOURNAL_STREAM are those of fd.
bool IsJournalStream(int fd);

// Where the entries go: the real journal, or a recorder in tests.
class JournalSink {
 public:
  virtual ~JournalSink() = default;
  // One entry of count fields, each "NAME=value". 0 or a negative errno.
  [[nodiscard]] virtual int Send(const struct iovec* fields, int count) = 0;
};

// sd_journal_sendv.
class SystemdJournalSink final : public JournalSink {
 public:
  [[nodiscard]] int Send(const struct iovec* fields, int count) override;
};

class JournalEcho final : public LogEcho {
 public:
  explicit JournalEcho(JournalSink& sink) : sink_(sink) {}
  // Allocates nothing; false when the journal refused the entry.
  bool Echo(std::string_view message, const char* format, const LogSubject& subject) override;

 private:
  JournalSink& sink_;
};

}  // namespace gravelock::service
