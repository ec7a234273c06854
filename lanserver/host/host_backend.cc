// The host backend (see host_backend.h).
#include "lanserver/host/host_backend.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "lanserver/audit_entry.h"
#include "lanserver/host/auth_log.h"
#include "lanserver/records.h"
#include "platform/file.h"
#include "platform/journal_send.h"
#include "platform/log_escape.h"
#include "platform/rundir.h"

namespace gravelock::lanserver {
namespace {

// Turns sshd's login messages and login reports into numbered audit entries, and answers the
// alert, workstation and domain controller calls for this one host. A read with a fresh handle
// starts a pass: waiting reports are taken first, then the source's messages, and what becomes an
// entry goes to the trail the read copies from. Reports arrive under a lock of their own, which a
// pass takes while it holds mutex_, so code holding reportsMutex_ must not go on to take mutex_.
// Notes collect under mutex_ and are flushed after it is released.
uint32_t WallNow() { return static_cast<uint32_t>(std::time(nullptr)); }

class SystemAlertSink final : public AlertSink {
 public:
  uint32_t Raise(const uint8_t*, uint32_t, const std::string& text) override {
    if (platform::JournalSendMessage(text, 1, 10, "gravemon") >= 0) {
      return NERR_Success;
    }
    // No journal: syslog's socket, written directly so a missing syslog is
    // seen (syslog(3) would drop the line without a word). authpriv.alert.
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return NERR_InternalError;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    // The number in front is the syslog priority, facility times 8 plus severity: authpriv is 10
    // and alert is 1, so 10 * 8 + 1 = 81.
    const std::string line = "<81>gravemon[" + std::to_string(getpid()) + "]: " + text;
    const ssize_t n = sendto(fd, line.data(), line.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    close(fd);
    return n == static_cast<ssize_t>(line.size()) ? NERR_Success : NERR_InternalError;
  }
};

}  // namespace

std::unique_ptr<AlertSink> MakeSystemAlertSink() { return std::make_unique<SystemAlertSink>(); }

std::string AlertText(const uint8_t* record, uint32_t size) {
  AlertFields a;
  DecodeAlert(record, size, &a);
  std::string text = "Gravelock " + a.event + " alert:";
  for (const std::string& s : a.strings) text += " " + s;
  // The escape runs last, over the joined text, so the event name and every string of the record
  // pass through it.
  return platform::EscapedForLog(text);
}

HostBackend::HostBackend(const HostSettings& settings, Parts parts)
    : settings_(settings),
      parts_(std::move(parts)),
      method_(LockMethodOf(settings.lockMethod)),
      restoreFile_(settings.stateDirectory),
      now_(WallNow) {}

HostBackend::~HostBackend() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // stateReady_ also says that figuresWriter_ exists. The text handed over here still reaches
    // the writer, whose own destructor, run after this body, writes what is waiting.
    if (stateReady_) WriteFigures();
  }
}

uint32_t HostBackend::Open(const HostSettings& settings, Parts parts, bool forService,
                           std::unique_ptr<HostBackend>* out, std::string* message) {
  out->reset();
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<HostBackend> b(new HostBackend(settings, std::move(parts)));
  if (uint32_t rc = b->ready_.Open(message); rc != 0) return rc;
  {
    // Note and the two open calls expect mutex_ held. On an early return the guard is destroyed
    // before b, whose destructor locks the same mutex again.
    std::lock_guard<std::mutex> guard(b->mutex_);
    if (b->parts_.source) b->ready_.Watch(b->parts_.source->fd());
    if (forService) {
      uint32_t rc = b->OpenSource(message);
      if (rc == 0) rc = b->OpenStateDir(message);
      if (rc != 0) return rc;
      std::string never, tooLong;
      for (const std::string& n : settings.neverLock) never += (never.empty() ? "" : ", ") + n;
      // The length is tested first, so IsSystem, which does a passwd lookup, runs only for the
      // names that are too long.
      for (const std::string& n : b->parts_.accounts->LocalNames()) {
        // A system account (systemd-journal-remote) is no person's to
        // protect, and is not named at every start.
        if (n.size() > kMaxUserName && !b->parts_.accounts->IsSystem(n)) {
          tooLong += (tooLong.empty() ? "" : ", ") + n;
        }
      }
      b->Note("Host: reading sshd logins from " + b->parts_.source->Describe());
      if (!never.empty()) b->Note("Host: never locked: " + platform::EscapedForLog(never));
      if (!tooLong.empty()) {
        b->Note("Host: local accounts that cannot be protected (names over 20 characters): " +
                platform::EscapedForLog(tooLong));
      }
    }
  }
  *out = std::move(b);
  return NERR_Success;
}

uint32_t HostBackend::OpenSource(std::string* message) {
  // Safe to call again: a source already open, or handed in through Parts, is kept. A setting
  // other than "pam" or "file" opens the journal.
  if (parts_.source) return NERR_Success;
  uint32_t rc;
  if (settings_.auditSource == "pam") {
    rc = OpenReportsOnlySource(&parts_.source);
  } else if (settings_.auditSource == "file") {
    rc = OpenTextLogSource(settings_.auditLog, &parts_.source, message);
  } else {
    rc = OpenJournalSource(settings_.journalDirectory, &parts_.source, message);
  }
  if (rc != 0) return rc;
  ready_.Watch(parts_.source->fd());
  return NERR_Success;
}

uint32_t HostBackend::OpenStateDir(std::string* message) {
  if (stateReady_) return NERR_Success;
  const uint32_t rc = platform::EnsureDirectory(settings_.stateDirectory, 0700);
  if (rc != 0) {
    if (message) *message = "cannot make the state directory " + settings_.stateDirectory;
    return rc;
  }
  restoreFile_ = RestoreFile(settings_.stateDirectory);
  restore_ = restoreFile_.Load();
  // No room is not an error here: the backend starts all the same and leaves a note.
  if (!restoreFile_.reserved()) {
    Note("Host: cannot keep room for the restore data in " +
         platform::EscapedForLog(settings_.stateDirectory) +
         " (the disk is full?); tried again at every change");
  }
  figuresWriter_ = std::make_unique<FiguresWriter>(figuresPath());
  // Set last, because WriteFigures uses figuresWriter_ without a null test and its callers go by
  // this flag.
  stateReady_ = true;
  return NERR_Success;
}

std::string HostBackend::StoreIdentity() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Once filled the text begins with "host " and is never empty again, so the file is read once
  // and the identity stays the same for the life of the object.
  if (identity_.empty()) {
    std::ifstream in("/etc/machine-id");
    std::string id;
    in >> id;
    identity_ = "host " + (id.empty() ? parts_.computer : id);
  }
  return identity_;
}

bool HostBackend::InvalidNameFailures(uint64_t* count) {
  std::lock_guard<std::mutex> lock(mutex_);
  *count = figures_.invalidUserFailures;
  return true;
}

std::string HostBackend::AuditPlace() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!parts_.source) return {};
  // Lines of a key, a space and a value, the form ResumeAuditPlace reads back. Without a source
  // there is no place to go on from, and the result is empty.
  return trail_.PlaceLines() + "source " + parts_.source->Place() + "\n";
}

uint32_t HostBackend::ResumeAuditPlace(std::string_view place) {
  std::istringstream in{std::string(place)};
  std::string line, sourcePlace;
  MemoryTrail::Resume resume;
  bool haveSource = false;
  while (std::getline(in, line)) {
    // Split at the first space only, so the source's place may hold spaces itself. Keys that
    // neither the trail nor this loop knows are ignored.
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (resume.Take(key, value)) continue;
    if (key == "source") {
      sourcePlace = value;
      haveSource = true;
    }
  }
  if (!haveSource || !resume.Complete()) return NERR_InvalidParameter;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!parts_.source) {
      std::string why;
      if (OpenSource(&why) != 0) return NERR_InternalError;
    }
    // The source goes first: if it refuses the place, the trail has not been touched. Both happen
    // under one lock, so no pass can run between them and pair the new place with the old trail.
    if (uint32_t rc = parts_.source->Resume(sourcePlace); rc != 0) return rc;
    trail_.Restart(std::move(resume));
  }
  return NERR_Success;
}

void HostBackend::SetNoteSink(NoteSink* sink) { notes_.SetSink(sink); }

void HostBackend::TakeNow() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    TakeMessages();
  }
  FlushNotes();
}

HostBackend::Figures HostBackend::figures() {
  std::lock_guard<std::mutex> guard(mutex_);
  return figures_;
}

void HostBackend::WriteFigures() {
  // A write that failed is tried again at the next pass, changed or not.
  if (!figuresDirty_ && figuresWriter_->lastCode() == 0) return;
  std::ostringstream s;
  s << "failures = " << figures_.failures << "\nlogons = " << figures_.logons
    << "\ninvalid_user_failures = " << figures_.invalidUserFailures
    << "\nlong_names_passed_over = " << figures_.longNamesPassedOver
    << "\nlogons_while_disabled = " << figures_.logonsWhileDisabled << "\n";
  figuresWriter_->Submit(s.str());
  // Cleared at the handover, before the write is known to have worked. A failure shows in
  // lastCode() at a later pass, and the test at the top then submits again.
  figuresDirty_ = false;
}

void HostBackend::FlushFigures() {
  FiguresWriter* writer;
  {
    // The lock covers only the fetch of the pointer, since the flush can wait for a whole gap. The
    // pointer stays good without it: the writer is made once and lives as long as the backend.
    std::lock_guard<std::mutex> guard(mutex_);
    writer = figuresWriter_.get();
  }
  if (writer != nullptr) (void)writer->Flush();
}

// Each account looked up at most once a pass.
class HostBackend::PassLookups {
 public:
  explicit PassLookups(HostAccounts& accounts) : accounts_(accounts) {}
  const HostAccount* Find(std::string_view name) {
    auto it = found_.find(name);
    if (it == found_.end()) {
      HostAccount a;
      // A miss is kept too, as an empty optional, so a made-up name tried a thousand times in one
      // pass costs one lookup. The pointers handed out stay valid as more names are added, because
      // map nodes do not move.
      std::optional<HostAccount> found;
      if (accounts_.Find(name, &a) == NERR_Success) found = std::move(a);
      it = found_.emplace(std::string(name), std::move(found)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

 private:
  HostAccounts& accounts_;
  std::map<std::string, std::optional<HostAccount>, std::less<>> found_;
};

void HostBackend::TakeMessages() {
  PassLookups lookups(*parts_.accounts);
  size_t entries = 0;
  TakeReports(lookups, &entries);
  bool more = false;
  std::string why;
  // A source that cannot be opened does not end the pass: the reports are already taken, and the
  // notes and figures below still follow. The next pass tries to open it again.
  if (parts_.source || OpenSource(&why) == 0) {
    (void)parts_.source->Read(
        kMaxReadPerPass, [&](const AuthEvent& e) { return TakeEvent(e, lookups, &entries); },
        &more);
  }
  {
    // A report that came during the read keeps the descriptor readable:
    // it set it pending under the same lock.
    std::lock_guard<std::mutex> guard(reportsMutex_);
    ready_.SetPending(more || !reports_.empty());
  }
  messagesLeft_ = more;
  NoteMadeUpNames();
  if (stateReady_) WriteFigures();
}

// Each report by the rules of sshd's events, as if the source had read
// it. At most kMaxEntriesPerPass wait, so all fit in the pass; the
// source's messages have the room that is left.
void HostBackend::TakeReports(PassLookups& lookups, size_t* entries) {
  std::vector<WaitingReport> taken;
  {
    std::lock_guard<std::mutex> guard(reportsMutex_);
    // Swapped out under the lock and worked on outside it, so new reports can come in meanwhile;
    // those wait for the next pass.
    taken.swap(reports_);
  }
  for (const WaitingReport& r : taken) {
    AuthEvent e;
    e.kind = r.failure ? AuthKind::kFailure : AuthKind::kLogon;
    e.user = r.user;
    e.address = r.source;
    // Each report starts from its own zero, so the entry bound in TakeEvent cannot refuse it, and
    // a report already swapped out is never lost. The sum still counts against the pass: 16384
    // entries from reports leave no room for entries from the source.
    size_t one = 0;
    (void)TakeEvent(e, lookups, &one);
    *entries += one;
  }
}

// False leaves the event for the next pass: this one has made its entries.
bool HostBackend::TakeEvent(const AuthEvent& e, PassLookups& lookups, size_t* entries) {
  if (e.kind == AuthKind::kInvalidUserFailure) {
    figures_.invalidUserFailures += e.repeat;
    figuresDirty_ = true;
    return true;
  }
  const bool failure = e.kind == AuthKind::kFailure;
  if (e.user.size() > kMaxUserName) {
    if (failure) {
      figures_.longNamesPassedOver += e.repeat;
      figuresDirty_ = true;
      Note("Host: failure for a name over 20 characters passed over: " +
           platform::EscapedForLog(e.user));
    }
    return true;
  }
  // Tested before any figure of an event for the trail changes, so one left for the next pass is
  // not counted twice. With 16380 entries made, a message repeated 10 times would reach 16390 and
  // waits; as the first of a pass it is taken whole, however large, or it would wait forever.
  if (*entries > 0 && *entries + e.repeat > kMaxEntriesPerPass) return false;
  const HostAccount* a = lookups.Find(e.user);
  // The entry carries the name as the account lookup spells it, so that spelling has to fit as
  // well. An accepted login without a usable account is dropped uncounted.
  if (a == nullptr || a->name.size() > kMaxUserName) {
    if (failure) {
      figures_.invalidUserFailures += e.repeat;
      figuresDirty_ = true;
    }
    return true;
  }
  // A key login of an account this service disabled (the password method
  // leaves keys open) is no sign the guesser has gone; as a logon entry it
  // would drop the account's record, and the account would stay locked for
  // good. Counted apart instead.
  if (!failure && DisabledHere(*a)) {
    figures_.logonsWhileDisabled += e.repeat;
    figuresDirty_ = true;
    return true;
  }
  const std::string computer = ShortComputerName(e.address);
  const std::string address(e.address);
  // A message that stands for several tries makes that many entries, each with a time asked for
  // anew.
  for (uint32_t i = 0; i < e.repeat; ++i) {
    trail_.Append(now_(), failure ? AE_BADPW : AE_LOGON, a->name, computer, address);
  }
  *entries += e.repeat;
  (failure ? figures_.failures : figures_.logons) += e.repeat;
  figuresDirty_ = true;
  return true;
}

bool HostBackend::AuditNewsWaiting() {
  {
    std::lock_guard<std::mutex> guard(reportsMutex_);
    if (!reports_.empty()) return true;
  }
  // Taken after reportsMutex_ is released, not inside it, which keeps to the lock order of a pass.
  // A source not opened yet counts as news, so that a pass comes and tries to open it.
  std::lock_guard<std::mutex> guard(mutex_);
  return messagesLeft_ || !parts_.source || parts_.source->NewsWaiting();
}

uint32_t HostBackend::ReportLogin(bool failure, std::string_view user, std::string_view source,
                                  std::string_view service) {
  // sshd's own messages count its logins unless the module is the only
  // source: the same try is never counted twice.
  if (settings_.auditSource != "pam" && service == "sshd") return 1;
  std::lock_guard<std::mutex> guard(reportsMutex_);
  if (reports_.size() >= kMaxEntriesPerPass) return 2;
  reports_.push_back({failure, std::string(user), std::string(source)});
  // The next pass takes it: acting at once, that is now.
  ready_.SetPending(true);
  return NERR_Success;
}

// One line a minute at most, however many made-up names are tried, with
// every failure since the last line: what a minute held back is written at
// the first pass after it, new messages or not, so the end of a storm is
// told too.
void HostBackend::NoteMadeUpNames() {
  const uint32_t now = now_();
  // With 40 noted at second 1000 and 100 counted by second 1030, nothing is written until 1060;
  // the line then tells of 60 failures, 100 since start. The last time starts at 0, so on the wall
  // clock the first failure is noted at once.
  if (figures_.invalidUserFailures == lastInvalidNoted_ || now < lastInvalidNoteTime_ + 60) return;
  Note("Host: " + std::to_string(figures_.invalidUserFailures - lastInvalidNoted_) +
       " failures for names that are no local account (" +
       std::to_string(figures_.invalidUserFailures) + " since start)");
  lastInvalidNoted_ = figures_.invalidUserFailures;
  lastInvalidNoteTime_ = now;
}

uint32_t HostBackend::NetAuditRead(const char* server, AuditHandle* handle, uint32_t flags,
                                   uint8_t* buf, uint32_t bufSize, uint32_t* bytesRead,
                                   uint32_t* totalAvailable) {
  if (bytesRead != nullptr) *bytesRead = 0;
  if (totalAvailable != nullptr) *totalAvailable = 0;
  if (handle == nullptr || bytesRead == nullptr) return NERR_InvalidParameter;
  if (!IsServedHere(server, parts_.computer, parts_.computer)) return NERR_BadNetPath;
  uint32_t rc = NERR_Success;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Only a read from the start with a buffer runs a pass. A handle that reads on, or a call
    // without a buffer, sees the trail as it stands.
    if (AuditPosition(*handle) == kNoAuditPosition && buf != nullptr) TakeMessages();
    rc = trail_.Read(handle, flags, buf, bufSize, bytesRead, totalAvailable);
  }
  FlushNotes();
  return rc;
}

uint32_t HostBackend::NetAlertRaise(const char* eventName, const uint8_t* buf, uint32_t bufSize,
                                    uint32_t) {
  if (eventName == nullptr || eventName[0] == '\0' || std::strlen(eventName) > 16) {
    return NERR_BadEventName;
  }
  // The size is bounded before AlertText decodes the record.
  if (buf == nullptr || bufSize == 0 || bufSize > kAlertSize) return NERR_InvalidParameter;
  return parts_.alerts->Raise(buf, bufSize, AlertText(buf, bufSize));
}

uint32_t HostBackend::NetWkstaGetInfo(const char* server, uint16_t level, uint8_t* buf,
                                      uint32_t bufSize, uint32_t* totalAvailable) {
  if (totalAvailable != nullptr) *totalAvailable = 0;
  if (!IsServedHere(server, parts_.computer, parts_.computer)) return NERR_BadNetPath;
  // A host is its own domain and its own controller.
  return EncodeWkstaInfo(level, parts_.computer, parts_.user, parts_.computer, buf, bufSize,
                         totalAvailable);
}

uint32_t HostBackend::NetGetDCName(const char* server, const char* domain, uint8_t* buf,
                                   uint32_t bufSize) {
  if (!IsServedHere(server, parts_.computer, parts_.computer)) return NERR_BadNetPath;
  // No domain, or an empty one, means this host's own; any other name must equal the computer
  // name, case ignored.
  if (domain != nullptr && domain[0] != '\0' && !EqualsIgnoreCase(domain, parts_.computer)) {
    return NERR_DCNotFound;
  }
  return EncodeDCName(parts_.computer, buf, bufSize);
}

uint32_t OpenHostBackend(const HostSettings& settings, bool forService,
                         std::unique_ptr<LanServer>* out, std::string* message) {
  HostBackend::Parts parts;
  parts.accounts = MakeSystemHostAccounts(settings.adminGroup);
  parts.alerts = MakeSystemAlertSink();
  parts.computer = platform::ComputerName();
  // Not knowing the user is no reason to fail; the name is left empty. The source is not set here
  // either, so it is opened later as the settings say.
  if (platform::CurrentUserName(&parts.user) != 0) parts.user.clear();
  std::unique_ptr<HostBackend> backend;
  const uint32_t rc = HostBackend::Open(settings, std::move(parts), forService, &backend, message);
  if (rc != 0) return rc;
  *out = std::move(backend);
  return NERR_Success;
}

}  // namespace gravelock::lanserver
