// The host backend: the LAN Server operations over this Linux host's own
// accounts and sshd's authentication messages.
//
// Audit trail. Messages come from an AuthSource (journal or text log)
// that keeps its own place, so each is taken once. A failed password or
// keyboard-interactive try for an existing account becomes a type 3 entry,
// an accepted login a type 14 entry, both with the remote address
// (shortened to 15 characters, see ShortComputerName) as the computer
// name; "message repeated N times" makes N entries. Failures for names that
// are no account here are not entries: they are counted (figures()). Names
// over 20 characters cannot be watched: each such failure is passed over
// with a note, never cut into another name. Entries are numbered as the
// contract's read-on handles need, and their times are the second they were
// taken, moved on by a second where needed so that times strictly rise:
// no two entries look alike, so the service's place in the trail is never
// mistaken. Messages are taken when a pass starts (a read with a fresh
// handle), within the pass's bounds below, in the order they were
// written; the rest wait for the next pass, and the readiness descriptor
// stays readable while they wait. A pass looks each account up once. The
// trail keeps the newest kMaxTrailEntries entries.
//
// Accounts. Disable (flags with UF_ACCOUNTDISABLE) locks the password and
// expires the account, after saving the expiry it had in the state
// directory (written atomically); enable unlocks it and puts that expiry
// back. The disabled flag reads the real state: locked, or expired.
// Accounts in never_lock are never changed (5), nor are accounts not in the
// local files (2226); a note says why. Privilege: uid 0 and members of the
// administrators' group are administrators, every other account a user.
//
// Alerts go to the journal at alert priority, or to syslog (/dev/log) when
// there is no journal; when neither takes it the call returns 2140.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lanserver/event_backend.h"
#include "lanserver/host/auth_log.h"
#include "lanserver/host/figures_writer.h"
#include "lanserver/host/host_accounts.h"
#include "lanserver/host/host_restore.h"
#include "lanserver/host/host_sources.h"
#include "lanserver/lanserver.h"
#include "lanserver/memory_trail.h"
#include "lanserver/settings.h"

namespace gravelock::lanserver {

// A pass reads at most kMaxReadPerPass messages and makes at most
// kMaxEntriesPerPass entries (a first message's repeats all), so a flood
// is taken in passes of bounded work, and a pass never makes more entries
// than the trail keeps.
constexpr size_t kMaxReadPerPass = 131072;
constexpr size_t kMaxEntriesPerPass = 16384;
constexpr size_t kMaxTrailEntries = 65536;
constexpr int kJournalAskMs = 10;

class AlertSink {
 public:
  virtual ~AlertSink() = default;
  // 0 when the alert was handed to the journal or to syslog.
  [[nodiscard]] virtual uint32_t Raise(const uint8_t* record, uint32_t size,
                                       const std::string& text) = 0;
};
std::unique_ptr<AlertSink> MakeSystemAlertSink();

// Alert text: "Gravelock ADMIN alert: " and the record's strings.
std::string AlertText(const uint8_t* record, uint32_t size);

class HostBackend final : public LanServer {
 public:
  struct Parts {
    std::unique_ptr<HostAccounts> accounts;
    std::unique_ptr<AuthSource> source;  // null: opened on the first read
    std::unique_ptr<AlertSink> alerts;
    std::string computer;  // this host's name, upper case, at most 15
    std::string user;      // the user this program runs as
  };
  struct Figures {
    uint64_t failures = 0;             // type 3 entries made
    uint64_t logons = 0;               // type 14 entries made
    uint64_t invalidUserFailures = 0;  // failures for names that are no account
    uint64_t longNamesPassedOver = 0;  // failures for names over 20 characters
    uint64_t logonsWhileDisabled = 0;  // key logins of accounts this service disabled
  };

  // forService: open the source and the state directory now, and note the
  // accounts that cannot be protected; otherwise (the tools) open them when
  // first needed. 0, or a code with *message.
  [[nodiscard]] static uint32_t Open(const HostSettings& settings, Parts parts, bool forService,
                                     std::unique_ptr<HostBackend>* out, std::string* message);
  ~HostBackend() override;

  uint32_t NetAuditRead(const char* server, AuditHandle* handle, uint32_t flags, uint8_t* buf,
                        uint32_t bufSize, uint32_t* bytesRead, uint32_t* totalAvailable) override;
  uint32_t NetUserGetInfo(const char* server, const char* user, uint16_t level, uint8_t* buf,
                          uint32_t bufSize, uint32_t* totalAvailable) override;
  uint32_t NetUserSetInfo(const char* server, const char* user, uint16_t level, const uint8_t* buf,
                          uint32_t bufSize, uint16_t parmNum) override;
  uint32_t NetAlertRaise(const char* eventName, const uint8_t* buf, uint32_t bufSize,
                         uint32_t timeoutMs) override;
  uint32_t NetWkstaGetInfo(const char* server, uint16_t level, uint8_t* buf, uint32_t bufSize,
                           uint32_t* totalAvailable) override;
  uint32_t NetGetDCName(const char* server, const char* domain, uint8_t* buf,
                        uint32_t bufSize) override;
  int AuditReadinessFd() override { return ready_.fd(); }
  // News: a waiting report, messages a pass left, or a message of sshd's
  // the source has (AuthSource::NewsWaiting).
  bool AuditNewsWaiting() override;
  // The journal's descriptor is told of new entries on journald's own
  // timer, a few hundred ms after they can be read: with the journal
  // source the news is asked every kJournalAskMs as well.
  int AuditAskEveryMs() override { return settings_.auditSource == "journal" ? kJournalAskMs : -1; }
  // An account of never_lock, named as the passwd database spells it (a
  // name that only matches it ignoring case could name another account
  // by the time of the change, so it is not answered for).
  bool RefusesEveryChange(const char* user) override;
  // Reports of the PAM module: entries as sshd's events are, by the same
  // rules (names that are no account counted in the figures, names over
  // 20 characters passed over). With audit_source journal or file, sshd's
  // own reports are passed over (1): its messages count them already. A
  // report waits for the next pass, which makes its entry as it takes the
  // source's messages: the report takes only the waiting reports' lock, so
  // it never waits for an account change (usermod) under way. At most
  // kMaxEntriesPerPass wait; past that a report is not taken (2).
  bool TakesLoginReports() override { return true; }
  uint32_t ReportLogin(bool failure, std::string_view user, std::string_view source,
                       std::string_view service) override;
  void SetNoteSink(NoteSink* sink) override;
  // The service's state lives in the state directory ("gravemon.state");
  // the store is this host (its machine id, else its name).
  std::string ServiceStatePath() override { return settings_.stateDirectory + "/gravemon.state"; }
  std::string StoreIdentity() override;
  // The place: the source's own (journal cursor, or the file's device,
  // inode and offset), the next entry's number, the last entry time given
  // out, and the newest entry itself. Resumed, the trail starts with that
  // entry, so the service finds its marker, and goes on after it: numbers
  // and times rise on from there, and the source reads on from its place.
  std::string AuditPlace() override;
  bool InvalidNameFailures(uint64_t* count) override;
  uint32_t ResumeAuditPlace(std::string_view place) override;

  Figures figures();
  // The file the figures are written to (state directory "figures").
  std::string figuresPath() const { return settings_.stateDirectory + "/figures"; }
  // Waits until the figures handed to the file's writer are written: a
  // pass hands them over and goes on (for tests; mutex_ not held).
  void FlushFigures();
  // Takes the waiting messages now (a pass does it itself; for tests).
  void TakeNow();
  // For tests: the time source of entry times (seconds).
  void SetTimeSource(std::function<uint32_t()> now) { now_ = std::move(now); }

 private:
  HostBackend(const HostSettings& settings, Parts parts);
  uint32_t OpenSource(std::string* message);    // mutex_ held
  uint32_t OpenStateDir(std::string* message);  // mutex_ held
  void TakeMessages();                          // mutex_ held
  class PassLookups;
  void TakeReports(PassLookups& lookups, size_t* entries);                    // mutex_ held
  bool TakeEvent(const AuthEvent& e, PassLookups& lookups, size_t* entries);  // mutex_ held
  void NoteMadeUpNames();                                                     // mutex_ held
  void Note(std::string line) { notes_.Add(std::move(line)); }                // mutex_ held
  void FlushNotes() { notes_.Flush(); }                                       // mutex_ not held
  void WriteFigures();                                                        // mutex_ held
  bool NeverLocked(const std::string& name) const;
  const RestoreRecord* RecordOf(const std::string& name) const;  // mutex_ held
  void DropRecord(const std::string& name);                      // mutex_ held
  bool DisabledHere(const HostAccount& a) const;                 // mutex_ held
  uint32_t DisableHere(const HostAccount& a);                    // mutex_ held
  uint32_t EnableHere(const HostAccount& a);                     // mutex_ held

  HostSettings settings_;
  Parts parts_;
  LockMethod method_;
  std::mutex mutex_;  // guards everything below but the waiting reports
  MemoryTrail trail_{kMaxTrailEntries};
  bool stateReady_ = false;
  RestoreFile restoreFile_;
  std::vector<RestoreRecord> restore_;  // the accounts this service disabled
  Figures figures_;
  uint64_t lastInvalidNoted_ = 0;
  uint32_t lastInvalidNoteTime_ = 0;
  std::unique_ptr<FiguresWriter> figuresWriter_;  // once the state directory is ready
  bool figuresDirty_ = false;
  NoteQueue notes_{mutex_};
  std::string identity_;  // read once
  std::function<uint32_t()> now_;
  Readiness ready_;            // over the source's fd; pending while messages or reports wait
  bool messagesLeft_ = false;  // the last read left messages for the next pass

  // Reports of the PAM module not yet taken by a pass.
  struct WaitingReport {
    bool failure = false;
    std::string user;
    std::string source;
  };
  std::mutex reportsMutex_;  // guards reports_, and the pending state it sets
  std::vector<WaitingReport> reports_;
};

// Builds the backend over the real accounts, source and alerts.
[[nodiscard]] uint32_t OpenHostBackend(const HostSettings& settings, bool forService,
                                       std::unique_ptr<LanServer>* out, std::string* message);

}  // namespace gravelock::lanserver
