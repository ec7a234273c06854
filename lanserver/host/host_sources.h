// Where the host backend reads sshd's messages from. Each source keeps its
// own place (a journal cursor, a file's inode and offset), so every
// message is read once: a Read hands out only what is new since the last.
//
// - The systemd journal (sd-journal): only entries whose trusted fields
//   say they came from sshd run as root (_UID=0, _COMM sshd or
//   sshd-session). A line any user writes with `logger -t sshd` has that
//   user's _UID and _COMM logger, and is never read.
// - A text log (rsyslog's auth.log, or an sshd -E file), followed across
//   rotation (a new file under the name) and truncation like tail -F: a
//   file found shorter than what was read is read again from its start.
//   Any local user who can write to the file, or to /dev/log when syslog
//   writes it, can put lines there; the journal source avoids that.
//
// Both start at the end: messages written before the source was opened
// are not read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lanserver/host/auth_log.h"

namespace gravelock::lanserver {

// Longest text-log line taken; a longer one is passed over whole.
constexpr size_t kMaxLogLine = 8192;

// Takes one event whose views are valid only during the call; false
// leaves it for the next read.
using EventTaker = std::function<bool(const AuthEvent&)>;

class AuthSource {
 public:
  virtual ~AuthSource() = default;
  // Reads up to max new sshd messages, oldest first, parsing each where
  // it was read (ParseSshdMessage), and hands every event to take; a
  // message that is no event is read and passed over. take returning false
  // leaves that message unread: the next Read starts with it. *more is
  // true when more may be waiting than were read. 0, or a code (the
  // source stays usable and is read again next time).
  [[nodiscard]] virtual uint32_t Read(size_t max, const EventTaker& take, bool* more) = 0;
  // Polls readable when new messages may be waiting; -1 when the source
  // has none. Read clears it.
  virtual int fd() = 0;
  // After fd() turned readable: takes in what made it so (fd() is no
  // longer readable for it) and says whether a Read may find a message of
  // sshd's; false when only other programs wrote. Reads nothing away: the
  // next Read hands out everything as if this were never asked. True when
  // it cannot tell.
  virtual bool NewsWaiting() { return true; }
  // Lines that were not sshd's or too long (text log only).
  virtual uint64_t passedOver() const { return 0; }
  virtual std::string Describe() const = 0;
  // Where the source is: a text Resume takes back, in a later run, to go
  // on after the last message read ("" when it has read no place yet).
  virtual std::string Place() { return {}; }
  // Goes back to a place Place gave. The journal goes on after the entry
  // of its cursor; a text log after its offset when the file is the same
  // (device and inode), else from the start of the file now at the name
  // (the old one was rotated away). 0, or 87 for a place not of this
  // source (nothing changed).
  [[nodiscard]] virtual uint32_t Resume(const std::string& place) {
    (void)place;
    return 87;
  }
};

// 0 with *out, or a code with *message. A missing file is not an error:
// it is read from its start once it appears.
[[nodiscard]] uint32_t OpenTextLogSource(const std::string& path, std::unique_ptr<AuthSource>* out,
                                         std::string* message);

// directory empty: the system journal; else the journal files there.
[[nodiscard]] uint32_t OpenJournalSource(const std::string& directory,
                                         std::unique_ptr<AuthSource>* out, std::string* message);

// audit_source = pam: no messages at all; the trail holds only what the
// PAM module reports (HostBackend::ReportLogin). Its place is "pam".
[[nodiscard]] uint32_t OpenReportsOnlySource(std::unique_ptr<AuthSource>* out);

}  // namespace gravelock::lanserver
