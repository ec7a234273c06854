// The Samba backend (see samba_backend.h).
#include "lanserver/samba/samba_backend.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "lanserver/audit_entry.h"
#include "lanserver/records.h"
#include "lanserver/samba/samba_event.h"
#include "platform/coding.h"
#include "platform/file.h"
#include "platform/journal_send.h"
#include "platform/log_escape.h"
#include "platform/rundir.h"

namespace gravelock::lanserver::samba {
namespace {

uint32_t WallNow() { return static_cast<uint32_t>(std::time(nullptr)); }

// Each byte becomes two lower-case digits, high half first, so "J" (0x4A) gives "4a". Reading
// through unsigned char keeps bytes above 0x7F from becoming negative indexes into the table.
std::string Hex(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {kHex[c >> 4], kHex[c & 15]};
  return out;
}

// Reverses Hex: "4a" gives "J", and an empty string gives an empty result. On a false return *out
// may hold the bytes decoded before the bad pair, so callers must not use it then.
bool Unhex(std::string_view hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(std::string(hex.substr(i, 2)).c_str(), "%2x", &v) != 1) return false;
    out->push_back(static_cast<char>(v));
  }
  return true;
}

class JournalAlertSink final : public AlertSink {
 public:
  // Joins the decoded event name and its strings with spaces into one line and escapes the line as
  // a whole before sending. A negative send result becomes NERR_InternalError.
  uint32_t Raise(const uint8_t* record, uint32_t size) override {
    AlertFields a;
    DecodeAlert(record, size, &a);
    std::string text = "Gravelock " + a.event + " alert:";
    for (const std::string& s : a.strings) text += " " + s;
    return platform::JournalSendMessage(platform::EscapedForLog(text), 1, 10, "gravemon") >= 0
               ? NERR_Success
               : NERR_InternalError;
  }
};

}  // namespace

std::unique_ptr<AlertSink> MakeJournalAlertSink() { return std::make_unique<JournalAlertSink>(); }

SambaBackend::SambaBackend(const SambaSettings& settings, Parts parts)
    : settings_(settings), parts_(std::move(parts)), now_(WallNow) {}

SambaBackend::~SambaBackend() = default;

uint32_t SambaBackend::Open(const SambaSettings& settings, Parts parts, bool forService,
                            std::unique_ptr<SambaBackend>* out, std::string* message) {
  // Cleared first, so a caller that gets an error code also holds a null pointer.
  out->reset();
  // The constructor is private, which std::make_unique cannot reach, hence the plain new.
  std::unique_ptr<SambaBackend> b(new SambaBackend(settings, std::move(parts)));
  if (uint32_t rc = b->ready_.Open(message); rc != 0) return rc;
  if (b->parts_.source) b->ready_.Watch(b->parts_.source->fd());
  if (forService) {
    // OpenStateDir, Note and ChooseChangingController all expect mutex_ to be held, even though no
    // other thread can have the object yet.
    std::lock_guard<std::mutex> guard(b->mutex_);
    // Opening for the service fails here if the state directory cannot be made. Without
    // forService, the first change that needs the directory makes it, through SetDisabled.
    if (uint32_t rc = b->OpenStateDir(message); rc != 0) return rc;
    b->Note("Samba: reading " + (b->parts_.source ? b->parts_.source->Describe() : "no journal") +
            "; changes on " + platform::EscapedForLog(b->parts_.directory->Describe()));
    b->ChooseChangingController();
    std::string never;
    for (const std::string& n : settings.neverLock) never += (never.empty() ? "" : ", ") + n;
    b->Note("Samba: never locked: the built-in administrator, krbtgt, machine and trust accounts" +
            (never.empty() ? std::string() : ", " + platform::EscapedForLog(never)));
  }
  *out = std::move(b);
  return NERR_Success;
}

// Settles changes_ once: a null changes_ means the role is still unknown, and any other value is
// kept for the life of the object. FindForChange calls this before each lookup, so an unanswered
// role question is put again there.
void SambaBackend::ChooseChangingController() {
  if (changes_ != nullptr) return;
  Directory* named = parts_.directory.get();
  const std::string namedText = platform::EscapedForLog(named->Describe());
  bool pdc = false;
  if (named->IsPdcEmulator(&pdc) != 0) {
    Note("Samba: cannot read whether " + namedText +
         " is the PDC emulator; asked again at the next change");
    return;
  }
  // Set before the role is looked at, so each return below leaves the named controller as the one
  // that takes changes.
  changes_ = named;
  if (pdc) return;
  // Changes on two controllers would meet in replication, the later one
  // winning: they go to the role holder, as the domain's own lockouts do.
  std::string host;
  uint32_t rc = named->PdcEmulatorHost(&host);
  // With no way to open another controller, the code is the same as for a holder that is not
  // found, and both end in the fallback below.
  if (rc == 0) rc = parts_.openController ? parts_.openController(host, &holder_) : NERR_DCNotFound;
  if (rc != 0 || !holder_) {
    // A half-opened holder must not stay, because CountedThere takes a non-null holder_ as a
    // usable connection.
    holder_.reset();
    Note("Samba: " + namedText + " is not the PDC emulator, and its holder " +
         (host.empty() ? std::string("cannot be found")
                       : platform::EscapedForLog(host) + " cannot be opened") +
         " (" + std::to_string(rc) + "); changes are made on " + namedText);
    return;
  }
  changes_ = holder_.get();
  Note("Samba: " + namedText + " is not the PDC emulator; " + holder_->ControllerName() +
       " holds it: changes are made and read back on " +
       platform::EscapedForLog(holder_->Describe()) + ", on " + namedText +
       " only while it cannot be reached");
}

// Looks the account up on the changing controller and falls back to the named one only on
// NERR_DCNotFound. Other answers, such as NERR_UserNotFound, are returned as they are. *where is
// the controller that gave the final answer, and SetDisabled must change the account there, since
// a.control was read from it.
uint32_t SambaBackend::FindForChange(const char* user, DirectoryAccount* a, Directory** where) {
  ChooseChangingController();
  *where = changes_ != nullptr ? changes_ : parts_.directory.get();
  uint32_t rc = (*where)->Find(user, a);
  if (rc == NERR_DCNotFound && *where != parts_.directory.get()) {
    const uint32_t now = now_();
    // At most one note in 60 seconds: after a note at 1000, the next can come at 1060. The
    // fallback itself happens each time, noted or not.
    if (now >= lastHolderAwayNote_ + 60) {
      Note("Samba: the PDC emulator " + platform::EscapedForLog((*where)->Describe()) +
           " cannot be reached; accounts are read and changed on " +
           platform::EscapedForLog(parts_.directory->Describe()) + " meanwhile");
      lastHolderAwayNote_ = now;
    }
    *where = parts_.directory.get();
    rc = (*where)->Find(user, a);
  }
  return rc;
}

// Compares the controller's own last-failure time for the account with the time of the event.
// Every path that cannot make the comparison returns true, so a doubtful failure is counted rather
// than lost.
bool SambaBackend::CountedThere(const std::string& controller, const SambaEvent& e,
                                const DirectoryAccount& a) {
  // Without a time in the event there is nothing to compare the controller's record with.
  if (e.timeMicros == 0) return true;
  // The first event from a controller creates its entry, with retryAt 0 and no directory, so the
  // controller is asked at once.
  Peer& peer = peers_[controller];
  const uint32_t now = now_();
  // After a failure at 1000, retryAt is 1060: events taken up to 1059 count without a question,
  // and at 1060 the controller is asked again.
  if (now < peer.retryAt) return true;
  if (peer.directory == nullptr) {
    // The connections already open are borrowed, and own stays empty. Only a controller that is
    // neither the named one nor the holder gets a connection of its own, which own keeps alive
    // while directory points to it.
    if (EqualsIgnoreCase(controller, parts_.directory->ControllerName())) {
      peer.directory = parts_.directory.get();
    } else if (holder_ && EqualsIgnoreCase(controller, holder_->ControllerName())) {
      peer.directory = holder_.get();
    } else {
      std::string host;
      uint32_t rc = parts_.directory->ControllerHost(controller, &host);
      if (rc == 0)
        rc = parts_.openController ? parts_.openController(host, &peer.own) : NERR_DCNotFound;
      if (rc != 0 || !peer.own) {
        peer.own.reset();
        peer.retryAt = now + 60;
        Note("Samba: cannot open the controller " + platform::EscapedForLog(controller) + " (" +
             std::to_string(rc) + "); its wrong passwords count without asking it");
        return true;
      }
      peer.directory = peer.own.get();
    }
  }
  BadPasswordRecord r;
  if (const uint32_t rc = peer.directory->ReadBadPassword(a.dn, &r); rc != 0) {
    // Only an unreachable controller is left alone for a minute. After other errors this event
    // counts, and the next one asks again.
    if (rc == NERR_DCNotFound) peer.retryAt = now + 60;
    Note("Samba: cannot read " + platform::EscapedForLog(controller) + "'s record of " +
         platform::EscapedForLog(a.name) + "'s failures (" + std::to_string(rc) + "); counted");
    return true;
  }
  if (!r.kept) {
    if (!peer.notedUnkept) {
      Note("Samba: " + platform::EscapedForLog(controller) +
           " records no failures (no lockout threshold applies): every wrong password counts, "
           "previous passwords too");
      peer.notedUnkept = true;
    }
    return true;
  }
  // A kept record was read, so if the controller later stops keeping them, that is noted afresh.
  peer.notedUnkept = false;
  // It counted a failure from a second before it began to decide on.
  constexpr int64_t kSlackMicros = 1000000;
  // For an event at 50,000,000 that took 2,000,000, the limit is 47,000,000. A last failure at or
  // after that counts; one at 46,999,999 is older than this attempt, so the attempt was not
  // counted there.
  return r.lastMicros >= e.timeMicros - e.durationMicros - kSlackMicros;
}

// Does its work once. A failure leaves stateReady_ false, so the next caller tries again;
// SetDisabled relies on this before it changes an account.
uint32_t SambaBackend::OpenStateDir(std::string* message) {
  if (stateReady_) return NERR_Success;
  if (platform::EnsureDirectory(settings_.stateDirectory, 0700) != 0) {
    if (message) *message = "cannot make the state directory " + settings_.stateDirectory;
    return NERR_DiskIO;
  }
  restore_.clear();
  // A file that is not there yet reads as no lines, which leaves the list empty and is no error.
  std::ifstream in(settings_.stateDirectory + "/restore");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string name, dnHex;
    uint32_t control = 0;
    std::string dn;
    // A line with fewer than three fields, or with a DN that is not valid hex, is skipped and the
    // rest are still read.
    if (fields >> name >> control >> dnHex && Unhex(dnHex, &dn)) {
      restore_.push_back(Restore{name, dn, control});
    }
  }
  stateReady_ = true;
  return NERR_Success;
}

// Writes the whole list each time, so restore_ must already be in its new state when this is
// called.
uint32_t SambaBackend::SaveRestore() {
  std::string text;
  for (const Restore& r : restore_) {
    // The DN is in hex because it can hold spaces, which would split the field when read back. For
    // dave with control 512 and a DN starting "CN=", the line starts "dave 512 434e3d".
    text += r.name + " " + std::to_string(r.control) + " " + Hex(r.dn) + "\n";
  }
  return platform::ReplaceFileAtomically(settings_.stateDirectory + "/restore", text, 0600);
}

std::string SambaBackend::StoreIdentity() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Only a non-empty identity is cached. While neither the directory nor the file gives a SID, the
  // result is empty and each call tries both again.
  if (!identity_.empty()) return identity_;
  const std::string path = settings_.stateDirectory + "/domain";
  std::string sid = parts_.directory->DomainIdentity();
  // The directory's answer comes first and refreshes the file; the file is read only when the
  // directory gives nothing.
  if (sid.empty()) {
    std::ifstream in(path);
    in >> sid;
  } else if (stateReady_) {
    (void)platform::ReplaceFileAtomically(path, sid + "\n", 0600);
  }
  if (!sid.empty()) identity_ = "samba " + sid;
  return identity_;
}

// Trail, waiting events and source cursors are written under one lock, so they describe the same
// moment. The cursors are already past the waiting events, so without the "wait" lines a restart
// would lose those events.
std::string SambaBackend::AuditPlace() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!parts_.source) return {};
  std::ostringstream s;
  s << trail_.PlaceLines();
  // Hex keeps a message on one line whatever bytes it holds.
  for (const RawEvent& w : waiting_) s << "wait " << w.controller << " " << Hex(w.message) << "\n";
  std::istringstream controllers(parts_.source->Place());
  for (std::string line; std::getline(controllers, line);) s << "source " << line << "\n";
  return s.str();
}

// Parses everything into locals first and changes the object only once the whole text has proved
// usable. Lines with a key that nothing here knows are skipped.
uint32_t SambaBackend::ResumeAuditPlace(std::string_view place) {
  std::istringstream in{std::string(place)};
  std::string sourcePlace;
  std::deque<RawEvent> waiting;
  MemoryTrail::Resume resume;
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
    // The trail takes its own keys first; what it declines is tried as "wait" or "source".
    if (resume.Take(key, value)) continue;
    if (key == "wait") {
      const size_t sp = value.find(' ');
      RawEvent w;
      if (sp == std::string::npos || !Unhex(value.substr(sp + 1), &w.message)) {
        return NERR_InvalidParameter;
      }
      w.controller = value.substr(0, sp);
      waiting.push_back(std::move(w));
    } else if (key == "source") {
      // Strips the prefix AuditPlace put on, which gives the source back its own text, line by
      // line and in order.
      sourcePlace += value + "\n";
    }
  }
  if (!resume.Complete()) return NERR_InvalidParameter;
  std::lock_guard<std::mutex> guard(mutex_);
  if (!parts_.source) return NERR_InternalError;
  // The source goes first because it can still refuse; the trail and the waiting events are then
  // left as they were.
  if (uint32_t rc = parts_.source->Resume(sourcePlace); rc != 0) return rc;
  trail_.Restart(std::move(resume));
  waiting_ = std::move(waiting);
  return NERR_Success;
}

void SambaBackend::SetNoteSink(NoteSink* sink) { notes_.SetSink(sink); }

void SambaBackend::TakeNow() {
  {
    // The inner block releases mutex_ before FlushNotes, which must be called without it. The
    // public calls below that add notes follow the same pattern.
    std::lock_guard<std::mutex> guard(mutex_);
    TakeMessages();
  }
  FlushNotes();
}

SambaBackend::Figures SambaBackend::figures() {
  std::lock_guard<std::mutex> guard(mutex_);
  return figures_;
}

// Turns one event into a trail entry, a count or nothing. NERR_DCNotFound is the only code that
// keeps the event in the queue; on any other result TakeMessages drops it as dealt with.
uint32_t SambaBackend::TakeOne(const RawEvent& raw) {
  const SambaEvent e = ParseSambaEvent(raw.message);
  if (e.kind == EventKind::kNone) return NERR_Success;
  if (e.kind == EventKind::kUnknownName) {
    ++figures_.invalidNameFailures;
    return NERR_Success;
  }
  DirectoryAccount a;
  // Names are resolved on the named controller, not on the one that takes changes.
  const uint32_t rc = parts_.directory->Find(AccountNameOf(e.account), &a);
  if (rc == NERR_UserNotFound) {
    // Only wrong passwords count as failures here; a logon under a name that is no account leaves
    // no trace.
    if (e.kind == EventKind::kBadPassword) ++figures_.invalidNameFailures;
    return NERR_Success;
  }
  // Any other answer is no answer about the name: the event waits and is
  // taken when the directory answers, never dropped as an unknown name.
  if (rc != 0) return NERR_DCNotFound;
  if (a.name.size() > kMaxUserName) {
    if (e.kind == EventKind::kBadPassword) {
      ++figures_.longNamesPassedOver;
      Note("Samba: failure for a name over 20 characters passed over: " +
           platform::EscapedForLog(a.name));
    }
    return NERR_Success;
  }
  const bool failure = e.kind == EventKind::kBadPassword;
  // Only failures lead to a question to the controller; a logon goes straight to the trail.
  if (failure && !CountedThere(raw.controller, e, a)) {
    ++figures_.previousPasswordsPassedOver;
    Note("Samba: a wrong password for " + platform::EscapedForLog(a.name) + " on " +
         platform::EscapedForLog(raw.controller) + " that " +
         platform::EscapedForLog(raw.controller) +
         " did not count (one of its previous passwords) passed over");
    return NERR_Success;
  }
  // The time handed over is when the event is taken, not when it happened, so events that waited
  // for the directory carry the later time.
  trail_.Append(now_(), failure ? AE_BADPW : AE_LOGON, a.name, ComputerNameOf(e));
  ++(failure ? figures_.failures : figures_.logons);
  return NERR_Success;
}

void SambaBackend::TakeMessages() {
  // Read and take in turns, so no more than kMaxWaiting events are ever
  // held; a pass reads at most kMaxTakenPerPass messages.
  bool more = false, away = false;
  size_t taken = 0, read = 0;
  for (;;) {
    // Older events are taken before more are read, which keeps the trail in the order of arrival.
    while (!waiting_.empty() && taken < kMaxTakenPerPass) {
      // The event stays at the front when the directory is away. Going on to the next one would
      // put entries out of order.
      if (TakeOne(waiting_.front()) == NERR_DCNotFound) {  // in order, once it answers
        away = true;
        break;
      }
      waiting_.pop_front();
      // Events that TakeOne passed over count here too, so a pass is bounded by work done and not
      // by entries made.
      ++taken;
    }
    // Limited by both the queue and the pass: with 1000 events waiting and 8000 messages read,
    // room is min(24, 192) = 24.
    const size_t room = std::min(kMaxWaiting - waiting_.size(), kMaxTakenPerPass - read);
    if (away || taken >= kMaxTakenPerPass || room == 0 || !parts_.source) break;
    std::vector<RawEvent> messages;
    (void)parts_.source->Read(&messages, room, &more);
    // Counts all messages, events or not, so a long run of other lines also uses up the pass.
    read += messages.size();
    // Only events wait: Samba's other lines (the debug header, the
    // human-readable one) go at once.
    for (RawEvent& r : messages) {
      if (ParseSambaEvent(r.message).kind != EventKind::kNone) waiting_.push_back(std::move(r));
    }
    if (messages.empty()) break;
  }
  // One line a minute at most while the directory stays away.
  const uint32_t now = now_();
  if (away && now >= lastAwayNote_ + 60) {
    Note("Samba: the directory " + platform::EscapedForLog(parts_.directory->Describe()) +
         " cannot be reached; " + std::to_string(waiting_.size()) + " events wait");
    lastAwayNote_ = now;
  }
  // Pending asks for another pass soon. It stays off while the directory is away, since another
  // pass at once would only meet the same event.
  ready_.SetPending(!away && (more || !waiting_.empty()));
}

uint32_t SambaBackend::NetAuditRead(const char* server, AuditHandle* handle, uint32_t flags,
                                    uint8_t* buf, uint32_t bufSize, uint32_t* bytesRead,
                                    uint32_t* totalAvailable) {
  // Zeroed before the first check, so each early return reports no data.
  if (bytesRead != nullptr) *bytesRead = 0;
  if (totalAvailable != nullptr) *totalAvailable = 0;
  if (handle == nullptr || bytesRead == nullptr) return NERR_InvalidParameter;
  if (!IsServedHere(server, parts_.computer, parts_.directory->ControllerName())) {
    return NERR_BadNetPath;
  }
  uint32_t rc = NERR_Success;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // New events are pulled in only when a caller starts without a position and gives a buffer. A
    // read that continues from a position sees the trail as it stands.
    if (AuditPosition(*handle) == kNoAuditPosition && buf != nullptr) TakeMessages();
    rc = trail_.Read(handle, flags, buf, bufSize, bytesRead, totalAvailable);
  }
  FlushNotes();
  return rc;
}

uint32_t SambaBackend::NetUserGetInfo(const char* server, const char* user, uint16_t level,
                                      uint8_t* buf, uint32_t bufSize, uint32_t* totalAvailable) {
  if (totalAvailable != nullptr) *totalAvailable = 0;
  if (user == nullptr) return NERR_InvalidParameter;
  if (level != 2 && level != 11) return ERROR_INVALID_LEVEL;
  if (!IsServedHere(server, parts_.computer, parts_.directory->ControllerName())) {
    return NERR_BadNetPath;
  }
  // A longer name is refused before the directory is asked, just as TakeOne makes no entries for
  // such accounts.
  if (std::strlen(user) > kMaxUserName) return NERR_UserNotFound;
  DirectoryAccount a;
  uint32_t rc = NERR_Success;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    Directory* where = nullptr;
    // Read from the same controller that changes go to, so a disable shows here at once, without
    // waiting for replication.
    rc = FindForChange(user, &a, &where);
  }
  FlushNotes();
  if (rc != 0) return rc;
  // Checked again because the directory's own name for the account can differ from the one the
  // caller gave.
  if (a.name.size() > kMaxUserName) return NERR_UserNotFound;
  const uint16_t flags = (a.control & kUacAccountDisable) != 0 ? UF_ACCOUNTDISABLE : uint16_t{0};
  return EncodeUserInfo(level, a.name, a.admin ? USER_PRIV_ADMIN : USER_PRIV_USER, flags, buf,
                        bufSize, totalAvailable);
}

// The relative id is tested before any name, so renaming the administrator does not lift the
// protection. *why is set only when the result is true.
bool SambaBackend::NeverChanged(const DirectoryAccount& a, std::string* why) const {
  if (a.rid == kRidAdministrator || a.rid == kRidKrbtgt) {
    *why = a.rid == kRidAdministrator ? "the built-in administrator" : "krbtgt";
    return true;
  }
  if ((a.control & kUacMachineOrTrust) != 0) {
    *why = "a machine or trust account";
    return true;
  }
  for (const std::string& n : settings_.neverLock) {
    if (EqualsIgnoreCase(n, a.name)) {
      *why = "never locked (samba_never_lock)";
      return true;
    }
  }
  return false;
}

uint32_t SambaBackend::NetUserSetInfo(const char* server, const char* user, uint16_t level,
                                      const uint8_t* buf, uint32_t bufSize, uint16_t parmNum) {
  if (level != 2) return ERROR_INVALID_LEVEL;
  // Only the flags field can be set, and it is two bytes long, hence the minimum size.
  if (parmNum != PARMNUM_FLAGS || buf == nullptr || bufSize < 2 || user == nullptr) {
    return NERR_InvalidParameter;
  }
  if (!IsServedHere(server, parts_.computer, parts_.directory->ControllerName())) {
    return NERR_BadNetPath;
  }
  if (std::strlen(user) > kMaxUserName) return NERR_UserNotFound;
  // Only the disable bit is looked at; other flags in the caller's value have no effect on the
  // account.
  const bool disable = (platform::GetU16(buf) & UF_ACCOUNTDISABLE) != 0;
  uint32_t rc = NERR_Success;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    rc = SetDisabled(user, disable);
  }
  FlushNotes();
  return rc;
}

uint32_t SambaBackend::SetDisabled(const char* user, bool disable) {
  DirectoryAccount a;
  Directory* where = nullptr;
  if (uint32_t rc = FindForChange(user, &a, &where); rc != 0) return rc;
  const bool disabledNow = (a.control & kUacAccountDisable) != 0;
  std::string why;
  // Changes just the one bit: disabling turns 512 into 514, enabling turns 514 back into 512, and
  // other bits pass through.
  const uint32_t to = disable ? a.control | kUacAccountDisable : a.control & ~kUacAccountDisable;
  // Must come before the restore data is touched: a second disable would otherwise replace the
  // saved 512 with 514, a value that is already disabled.
  if (disable == disabledNow) return NERR_Success;  // already as asked
  if (NeverChanged(a, &why)) {
    Note("Samba: " + platform::EscapedForLog(a.name) + " is " + why + "; not changed");
    return ERROR_ACCESS_DENIED;
  }
  if (OpenStateDir(&why) != 0) {
    Note("Samba: " + why + "; " + platform::EscapedForLog(a.name) + " not changed");
    return NERR_DiskIO;
  }
  if (disable) {
    // What enabling needs is on disk before the account changes.
    std::erase_if(restore_, [&](const Restore& r) { return r.name == a.name; });
    // Holds the control value from before the change. An older entry for the same name was removed
    // above, so each account has one at most.
    restore_.push_back(Restore{a.name, a.dn, a.control});
    if (SaveRestore() != 0) {
      restore_.pop_back();
      Note("Samba: cannot save the restore data of " + platform::EscapedForLog(a.name) +
           "; not changed");
      return NERR_DiskIO;
    }
  }
  // Passes the value read as the one expected, so a change made by someone else in between makes
  // this fail instead of being overwritten.
  if (uint32_t rc = where->ChangeControl(a, a.control, to); rc != 0) {
    Note("Samba: the directory " + platform::EscapedForLog(where->Describe()) + " refused to " +
         (disable ? "disable " : "enable ") + platform::EscapedForLog(a.name) + " (" +
         std::to_string(rc) + ")");
    return rc;
  }
  // The saved entry goes only after the directory has accepted the enable; a refused enable keeps
  // it.
  if (!disable && std::erase_if(restore_, [&](const Restore& r) { return r.name == a.name; }) > 0) {
    // The account is already enabled at this point, so the result of the save does not alter the
    // answer.
    [[maybe_unused]] uint32_t saved = SaveRestore();
  }
  return NERR_Success;
}

// The event name is only checked here; the name shown in the journal comes from the record itself.
uint32_t SambaBackend::NetAlertRaise(const char* eventName, const uint8_t* buf, uint32_t bufSize,
                                     uint32_t) {
  if (eventName == nullptr || eventName[0] == '\0' || std::strlen(eventName) > 16) {
    return NERR_BadEventName;
  }
  if (buf == nullptr || bufSize == 0 || bufSize > kAlertSize) return NERR_InvalidParameter;
  return parts_.alerts->Raise(buf, bufSize);
}

uint32_t SambaBackend::NetWkstaGetInfo(const char* server, uint16_t level, uint8_t* buf,
                                       uint32_t bufSize, uint32_t* totalAvailable) {
  if (totalAvailable != nullptr) *totalAvailable = 0;
  if (!IsServedHere(server, parts_.computer, parts_.directory->ControllerName())) {
    return NERR_BadNetPath;
  }
  return EncodeWkstaInfo(level, parts_.computer, parts_.user, settings_.domain, buf, bufSize,
                         totalAvailable);
}

uint32_t SambaBackend::NetGetDCName(const char* server, const char* domain, uint8_t* buf,
                                    uint32_t bufSize) {
  if (!IsServedHere(server, parts_.computer, parts_.directory->ControllerName())) {
    return NERR_BadNetPath;
  }
  // A null or empty domain means the one in the settings; another name has no controller here.
  if (domain != nullptr && domain[0] != '\0' && !EqualsIgnoreCase(domain, settings_.domain)) {
    return NERR_DCNotFound;
  }
  // Names the controller from the settings, even when changes go to the role holder.
  return EncodeDCName(parts_.directory->ControllerName(), buf, bufSize);
}

uint32_t OpenSambaBackend(const SambaSettings& settings, bool forService,
                          std::unique_ptr<LanServer>* out, std::string* message) {
  SambaBackend::Parts parts;
  LdapSettings ldap;
  ldap.uri = settings.ldapUri;
  ldap.baseDn = settings.baseDn;
  ldap.realm = settings.realm;
  ldap.keytab = settings.keytab;
  ldap.caFile = settings.caFile;
  ldap.adminGroup = settings.adminGroup;
  if (uint32_t rc = OpenLdapDirectory(ldap, &parts.directory, message); rc != 0) return rc;
  if (forService) {
    std::vector<ControllerJournal> journals;
    for (const std::string& item : settings.journals) {
      const size_t eq = item.find('=');
      // The split is at the first '=', so a later one stays in the second part. The controller
      // name is then put in upper case.
      ControllerJournal j{item.substr(0, eq), item.substr(eq + 1)};
      for (char& c : j.controller)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      journals.push_back(std::move(j));
    }
    if (uint32_t rc = OpenControllerJournals(journals, &parts.source, message); rc != 0) return rc;
  }
  // Captures the settings by value, because the backend keeps and calls this function long after
  // the local ldap is gone.
  parts.openController = [ldap](const std::string& host, std::unique_ptr<Directory>* other) {
    LdapSettings s = ldap;
    s.uri = UriForHost(ldap.uri, host);
    // The error text is dropped; the backend's notes give the returned code instead.
    std::string ignored;
    return OpenLdapDirectory(s, other, &ignored);
  };
  parts.alerts = MakeJournalAlertSink();
  parts.computer = platform::ComputerName();
  // An unknown user name is left empty and does not stop the start.
  if (platform::CurrentUserName(&parts.user) != 0) parts.user.clear();
  std::unique_ptr<SambaBackend> backend;
  if (uint32_t rc = SambaBackend::Open(settings, std::move(parts), forService, &backend, message);
      rc != 0) {
    return rc;
  }
  *out = std::move(backend);
  return NERR_Success;
}

}  // namespace gravelock::lanserver::samba
