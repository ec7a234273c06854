// The Samba backend: the LAN Server operations over a Samba Active
// Directory domain. One service counts for the whole domain: every
// controller's authentication events reach it (samba_sources.h), and every
// change is made on the one controller chosen to take them, from where
// the directory's replication carries it to the others.
//
// Audit trail. Each controller's JSON events (samba_event.h) are taken
// once, in the order each controller wrote them. A wrong password for an
// account becomes a type 3 entry and a logon a type 14 entry, named by the
// account's sAMAccountName however the client wrote it ("GL\dave",
// "dave@GL.TEST", its UPN, any case): the directory says which account a
// name stands for. The computer name is the client's workstation, else its
// address. Failures for names that are no account are counted (figures())
// and are no entries. A wrong password that the controller where it was
// tried did not count against the account (over NTLM, one of its two
// previous passwords) is passed over: the event does not say so, but that
// controller's own record does. Its badPasswordTime, read there once the
// event arrives, predates the event's decision (its time less its
// duration, less a second) only when the controller counted no failure
// then. Where no lockout threshold applies, Samba records no failure at
// all, and every wrong password counts; so does one whose controller
// cannot be asked (for a minute after it could not). While the directory cannot be reached, events
// wait (in order, in the saved place too) until it can. Entries are numbered and timed as the host
// backend's: times strictly rise.
//
// Accounts. Every change is made, and read back, on the controller that
// holds the PDC emulator role, as Active Directory sends its lockouts
// there: when the controller named in the settings does not hold it, the
// holder is found (by its DNS name) and opened with the same settings; a
// change while the holder cannot be reached is made on the named
// controller instead, with a note. Disable sets userAccountControl's 0x2 in one modify that
// deletes the value read and adds the new one, so a change made meanwhile
// by someone else fails this one instead of being overwritten; enable
// clears 0x2 only. lockoutTime, Samba's own lockout, is never touched.
// Before a disable the account's name, DN and value are written to the
// state directory (restore). Never changed (5, with a note): the built-in
// administrator and krbtgt (relative ids 500 and 502, whatever their
// names), machine and trust accounts (0x800, 0x1000, 0x2000), and the
// accounts in never_lock. Administrators are the members of the admin
// group (nested membership counts).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lanserver/event_backend.h"
#include "lanserver/lanserver.h"
#include "lanserver/memory_trail.h"
#include "lanserver/samba/directory.h"
#include "lanserver/samba/samba_event.h"
#include "lanserver/samba/samba_sources.h"
#include "lanserver/settings.h"

namespace gravelock::lanserver::samba {

constexpr size_t kMaxTakenPerPass = 8192;
constexpr size_t kMaxTrailEntries = 65536;
// Events held while the directory is away (each saved with the place, so
// the state file stays small); beyond it the journals are not read on.
constexpr size_t kMaxWaiting = 1024;

class AlertSink {
 public:
  virtual ~AlertSink() = default;
  // 0 when the alert was handed to the journal.
  [[nodiscard]] virtual uint32_t Raise(const uint8_t* record, uint32_t size) = 0;
};
std::unique_ptr<AlertSink> MakeJournalAlertSink();

class SambaBackend final : public LanServer {
 public:
  struct Parts {
    std::unique_ptr<Directory> directory;
    std::unique_ptr<EventSource> source;
    std::unique_ptr<AlertSink> alerts;
    std::string computer;  // this host's name, upper case, at most 15
    std::string user;      // the user this program runs as
    // Opens another controller of the domain by its DNS name, as
    // `directory` was opened (empty: no other controller is asked).
    std::function<uint32_t(const std::string& host, std::unique_ptr<Directory>* out)>
        openController;
  };
  struct Figures {
    uint64_t failures = 0;                     // type 3 entries made
    uint64_t logons = 0;                       // type 14 entries made
    uint64_t invalidNameFailures = 0;          // failures for names that are no account
    uint64_t longNamesPassedOver = 0;          // accounts whose names are over 20 characters
    uint64_t previousPasswordsPassedOver = 0;  // failures their controller did not count
  };

  // forService: read the state directory now and note what is never
  // changed. 0, or a code with *message.
  [[nodiscard]] static uint32_t Open(const SambaSettings& settings, Parts parts, bool forService,
                                     std::unique_ptr<SambaBackend>* out, std::string* message);
  ~SambaBackend() override;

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
  void SetNoteSink(NoteSink* sink) override;
  std::string ServiceStatePath() override { return settings_.stateDirectory + "/gravemon.state"; }
  // "samba " and the domain's SID, kept in the state directory once read,
  // so a start while the directory is away still knows its domain.
  std::string StoreIdentity() override;
  // The next entry's number, the last time given out, the newest entry,
  // the events waiting for the directory and each controller's cursor.
  std::string AuditPlace() override;
  uint32_t ResumeAuditPlace(std::string_view place) override;

  Figures figures();
  // Takes the waiting events now (a pass does it itself; for tests).
  void TakeNow();
  void SetTimeSource(std::function<uint32_t()> now) { now_ = std::move(now); }

 private:
  SambaBackend(const SambaSettings& settings, Parts parts);
  uint32_t OpenStateDir(std::string* message);  // mutex_ held
  void TakeMessages();                          // mutex_ held
  // 0 (taken or passed over), or 2453: the directory is away, try later.
  uint32_t TakeOne(const RawEvent& raw);                        // mutex_ held
  void Note(std::string line) { notes_.Add(std::move(line)); }  // mutex_ held
  void FlushNotes() { notes_.Flush(); }                         // mutex_ not held
  bool NeverChanged(const DirectoryAccount& a, std::string* why) const;
  uint32_t SetDisabled(const char* user, bool disable);  // mutex_ held
  // mutex_ held. Finds the controller changes go to, once it can be read.
  void ChooseChangingController();
  // mutex_ held. The account as the changing controller has it, and that
  // controller (the named one while the holder cannot be reached).
  uint32_t FindForChange(const char* user, DirectoryAccount* a, Directory** where);
  // mutex_ held. Whether the controller where a wrong password was tried
  // counted it (true when it cannot tell).
  bool CountedThere(const std::string& controller, const SambaEvent& e, const DirectoryAccount& a);
  uint32_t SaveRestore();  // mutex_ held

  struct Peer {  // another controller, asked about its failures
    Directory* directory = nullptr;
    std::unique_ptr<Directory> own;
    uint32_t retryAt = 0;  // not asked before this time (it could not be)
    bool notedUnkept = false;
  };

  struct Restore {
    std::string name;
    std::string dn;
    uint32_t control;
  };

  SambaSettings settings_;
  Parts parts_;
  std::mutex mutex_;  // guards everything below
  MemoryTrail trail_{kMaxTrailEntries};
  std::deque<RawEvent> waiting_;  // taken from the journals, not yet resolved
  uint32_t lastAwayNote_ = 0;
  bool stateReady_ = false;
  std::vector<Restore> restore_;
  Directory* changes_ = nullptr;  // the changing controller, once chosen
  std::unique_ptr<Directory> holder_;
  uint32_t lastHolderAwayNote_ = 0;
  std::map<std::string, Peer> peers_;
  Figures figures_;
  NoteQueue notes_{mutex_};
  std::string identity_;
  std::function<uint32_t()> now_;
  Readiness ready_;  // over the source's fd; pending while events wait
};

// Builds the backend over the directory, the controllers' journals and the
// journal's alerts that the settings name.
[[nodiscard]] uint32_t OpenSambaBackend(const SambaSettings& settings, bool forService,
                                        std::unique_ptr<LanServer>* out, std::string* message);

}  // namespace gravelock::lanserver::samba
