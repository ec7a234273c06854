// Where the Samba backend reads the controllers' authentication events:
// one journal per controller, each opened as that controller's and no
// other's, each with its own place (a cursor), so every event is read
// once, across restarts too.
//
// Trust. A journal that systemd-journal-remote wrote for a controller
// holds whatever that controller's uploader sent, the "trusted" fields
// (_UID, _EXE) included: the receiver records no certificate per entry.
// So each controller's events are taken only from the file its own
// certificate's name selects (--split-mode=host), and the controllers' CA
// issues certificates to controllers only. Within a file only entries that
// say they came from root's Samba (_UID=0 and _EXE one of Samba's server
// programs) are taken: on the controller journald set those fields from
// the sending process, so a line a local user writes with logger (_UID of
// that user, _EXE logger) is never read. The name a Samba child gives
// itself (_COMM) is not looked at. An smbd child that ends right after a
// refused session is often gone before journald reads its /proc entry: its
// entry has _UID=0 (from the socket) and no _EXE, and is taken when its
// SYSLOG_IDENTIFIER is Samba's; only root can send such an entry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace gravelock::lanserver::samba {

// The programs whose messages are Samba's authentication events, and the
// names they log under (SYSLOG_IDENTIFIER), taken only from root's entries
// that have no _EXE: a sender that ended before journald read its
// /proc entry.
constexpr const char* kSambaPrograms[] = {"/usr/sbin/samba", "/usr/sbin/smbd"};
constexpr const char* kSambaIdentifiers[] = {"samba", "smbd"};

struct ControllerJournal {
  std::string controller;  // its name as entries show it, upper case
  // A journal file (what systemd-journal-remote writes for that
  // controller: remote-NAME.journal; its rotated files
  // remote-NAME@....journal beside it are read too), or a directory
  // holding that controller's own journal files only.
  std::string path;
};

struct RawEvent {
  std::string controller;
  std::string message;
};

class EventSource {
 public:
  virtual ~EventSource() = default;
  // Appends up to max new messages, oldest first within each controller.
  // *more is true when more are waiting. 0, or a code (read again later).
  [[nodiscard]] virtual uint32_t Read(std::vector<RawEvent>* out, size_t max, bool* more) = 0;
  // Polls readable when new messages may be waiting; -1 for none.
  virtual int fd() = 0;
  virtual std::string Describe() const = 0;
  // One line per controller: "NAME CURSOR" (the cursor may be empty).
  virtual std::string Place() = 0;
  // Goes on after the places given; controllers not named start at the
  // end. 0, or 87 for a text that is no place (nothing changed).
  [[nodiscard]] virtual uint32_t Resume(const std::string& place) = 0;
};

// Opens every controller's journal, each at its end. 0, or a code with
// *message (a journal that cannot be opened, a name given twice).
[[nodiscard]] uint32_t OpenControllerJournals(const std::vector<ControllerJournal>& journals,
                                              std::unique_ptr<EventSource>* out,
                                              std::string* message);

}  // namespace gravelock::lanserver::samba
