// The PAM module's socket (see pam_listener.h).
#include "service/pam_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "pam/frames.h"
#include "platform/ascii.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/log_escape.h"
#include "service/scope_file.h"

namespace gravelock::service {
using platform::EscapedForLog;
namespace {

// The monotonic clock keeps every deadline in place when the system time is set. 12 s and
// 345678901 ns give 12345.
int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Seconds since the epoch, used for times that are written to files and must still mean the same
// after a restart.
uint32_t WallNow() { return static_cast<uint32_t>(std::time(nullptr)); }

// The text of one of the listener's own files in the state directory, or
// empty when there is none. A file another user could have written, or
// one that cannot be read, gives empty too, with *why saying so.
std::string ReadOwnFile(const std::string& path, std::string* why) {
  // O_NONBLOCK keeps a FIFO at this path from holding up the open, and O_NOFOLLOW makes a symbolic
  // link in the last component an error, which is then reported through *why.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) *why = std::string("cannot be read: ") + std::strerror(errno);
    return {};
  }
  *why = TrustProblem(path, fd);
  // The checks go by the open descriptor, so the file examined is the one that is read.
  struct stat st {};
  if (why->empty() && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) *why = "not a plain file";
  std::string text;
  char buf[16384];
  while (why->empty()) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) *why = std::string("cannot be read: ") + std::strerror(errno);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return why->empty() ? text : std::string();
}

// Sends one frame, best effort: a full buffer or a peer that has left loses the answer instead of
// blocking the listener, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. The callers
// close the connection afterwards.
void Reply(int fd, uint16_t kind, uint16_t answer) {
  uint8_t out[GL_REPLY_SIZE];
  gl_encode_reply(kind, answer, out);
  [[maybe_unused]] ssize_t n = send(fd, out, sizeof out, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

// One accepted peer, which gets one answer and is then closed. connections_ owns these as raw
// pointers, so whoever drops one must close fd and delete it, as Run and Stop do.
struct PamListener::Connection {
  int fd = -1;
  int64_t idleDeadline = 0;
  bool parked = false;  // a question waiting for the reports before it
  gl_request request{};
  // The value of reported_ when the question was read; counted_ must reach it before the question
  // leaves its wait early.
  uint64_t target = 0;
  int64_t parkDeadline = 0;
};

// Only takes the two policies apart; no file or socket is touched before Start.
PamListener::PamListener(lanserver::LanServer& lan, PostLine postLine, SourcePolicy policy,
                         ScopePolicy scope)
    : lan_(lan),
      postLine_(std::move(postLine)),
      sources_(policy.limit, std::move(policy.allow)),
      blocksPath_(std::move(policy.blocksPath)),
      familiar_(policy.familiarDays),
      familiarPath_(std::move(policy.familiarPath)),
      unfamiliarScope_(scope.unfamiliar),
      unfamiliarPath_(std::move(scope.path)) {}

// The thread must be joined before the members go: destroying a joinable std::thread ends the
// process.
PamListener::~PamListener() { Stop(); }

// Binds first, then loads what was kept, publishes, and starts the thread last, so the thread
// finds its state complete. Each failure return comes before the thread exists. Stop leaves
// stopping_ set for good, so an object serves for one Start only.
uint32_t PamListener::Start(const std::string& path, const ServiceData& data,
                            std::string* problem) {
  path_ = path;
  sockaddr_un addr{};
  // The comparison is >= because the terminating null must fit too: with Linux's 108 byte sun_path
  // the longest path is 107 characters.
  if (path.size() >= sizeof addr.sun_path) {
    *problem = "the path is too long for a socket";
    return platform::ERROR_INVALID_PARAMETER;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // SOCK_SEQPACKET keeps message boundaries, so one recv in Serve takes one whole frame.
  // SOCK_NONBLOCK lets the loop in Accept end with EAGAIN.
  listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (listenFd_ < 0 || wakeFd_ < 0) {
    *problem = std::string("no socket: ") + std::strerror(errno);
    Stop();
    return platform::ERROR_NOT_ENOUGH_MEMORY;
  }
  // Only one service runs per run directory (its named locks are held), so
  // a socket file found here is a stale one.
  unlink(path.c_str());
  // Mask 0177 leaves only read and write for the owner, so the socket file has no wider mode even
  // between bind and chmod. The mask belongs to the whole process, hence it is put back right
  // after bind.
  const mode_t old = umask(0177);
  const int bound = bind(listenFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (bound != 0 || chmod(path.c_str(), 0600) != 0 || listen(listenFd_, 128) != 0) {
    *problem = std::string("cannot make ") + EscapedForLog(path) + ": " + std::strerror(errno);
    // Comes after *problem is built, since the closes in Stop could change errno.
    Stop();
    return platform::ERROR_ACCESS_DENIED;
  }
  windowSeconds_.store(data.settings.resetTime);
  // forgiveTime times 60 gives seconds: 120 becomes 7200. Both values are atomic because the main
  // thread stores them while the listener thread reads them.
  blockSeconds_.store(data.settings.forgiveTime * 60);
  if (!blocksPath_.empty()) {
    std::string why;
    const std::string text = ReadOwnFile(blocksPath_, &why);
    if (!why.empty()) {
      postLine_("Source Blocks File " + EscapedForLog(blocksPath_) + " Not Used (" +
                EscapedForLog(why) + ")");
    }
    // sourcesMutex_ is taken before mutex_, as the lock order asks; blocked_ is the copy that
    // readers get without touching sources_.
    std::lock_guard<std::mutex> keep(sourcesMutex_);
    restoredBlocks_ = sources_.Restore(text, WallNow());
    std::lock_guard<std::mutex> guard(mutex_);
    blocked_ = sources_.Blocks();
  }
  if (!familiarPath_.empty()) {
    std::string why;
    const std::string text = ReadOwnFile(familiarPath_, &why);
    if (!why.empty()) {
      postLine_("Familiar Sources File " + EscapedForLog(familiarPath_) + " Not Used (" +
                EscapedForLog(why) + ")");
    }
    {
      std::lock_guard<std::mutex> keep(familiarMutex_);
      (void)familiar_.Restore(text, WallNow());
    }
    std::lock_guard<std::mutex> guard(mutex_);
    figures_.familiarSources = familiar_.entries();
  }
  // Must precede Publish, which compares the generation with unfamiliarSaved_ and lists the loaded
  // locks in the locks file.
  LoadUnfamiliar();
  // Forced, so the locks file is brought up to date even when no account is locked and the list
  // equals the empty locked_.
  Publish(data, true);
  thread_ = std::thread([this] { Run(); });
  return 0;
}

// The flag is set before the eventfd is written, so the woken loop sees it. A second call finds no
// joinable thread, no connections and both descriptors at -1, and does nothing more; the same
// checks let Start call this halfway through.
void PamListener::Stop() {
  stopping_.store(true);
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
  }
  if (thread_.joinable()) {
    thread_.join();
    WriteFamiliar(true);  // the thread is gone: what it left unwritten
  }
  // connections_ belongs to the listener thread and may be touched here only because that thread
  // has been joined or never ran.
  for (Connection* c : connections_) {
    close(c->fd);
    delete c;
  }
  connections_.clear();
  if (listenFd_ >= 0) {
    close(listenFd_);
    listenFd_ = -1;
    unlink(path_.c_str());
  }
  if (wakeFd_ >= 0) {
    close(wakeFd_);
    wakeFd_ = -1;
  }
}

// Notes how many reports were in before the pass began; one that arrives during the pass may miss
// it. With 5 at the start and a sixth during the pass, WakeupDone counts 5 and a question with
// target 6 waits on.
void PamListener::WakeupStarting() { reportedAtStart_ = reported_.load(); }

// The order matters: Publish puts new locks in locked_ before counted_ moves, so a question
// released by the new count is checked against them. After a failed audit pass counted_ stays, and
// parked questions wait for a later pass or their deadline.
void PamListener::WakeupDone(const ServiceData& data, bool auditPassed) {
  windowSeconds_.store(data.settings.resetTime);
  blockSeconds_.store(data.settings.forgiveTime * 60);
  Publish(data, false);
  if (!auditPassed || counted_.load() >= reportedAtStart_) return;
  counted_.store(reportedAtStart_);
  // Wakes poll, so parked questions are looked at now instead of at their deadline.
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

PamFigures PamListener::figures() {
  std::lock_guard<std::mutex> guard(mutex_);
  return figures_;
}

bool PamListener::Figures(ModuleFigures* out) {
  std::lock_guard<std::mutex> guard(mutex_);
  out->refusedWhileLocked = figures_.refusedWhileLocked;
  out->refusedWhileBlocked = figures_.refusedWhileBlocked;
  out->failOpens = figures_.failOpens;
  out->sourcesBlocked = figures_.sourcesBlocked;
  out->blockedSources = blocked_.size();
  out->peersRefused = figures_.peersRefused;
  out->badRequests = figures_.badRequests;
  out->familiarSources = figures_.familiarSources;
  out->refusedUnfamiliar = figures_.refusedUnfamiliar;
  out->unfamiliarLocked = unfamiliar_.LockedCount();
  return true;
}

std::vector<SourceBlocks::Block> PamListener::blocks() {
  std::lock_guard<std::mutex> guard(mutex_);
  return blocked_;
}

// Rebuilds the list of locked names from the table and rewrites the locks file only when forced,
// when the names differ, or when the unfamiliar scope has moved on since its last save.
void PamListener::Publish(const ServiceData& data, bool force) {
  std::vector<std::string> locked;
  for (const WatchEntry& e : data.table) {
    if (e.userName[0] == '\0' || e.disabledTime == 0 || e.disabledTime == INACTIVE) continue;
    // IsLocked lowers the name it is asked about, so the list must be lower case too. strnlen
    // bounds the read to the field when no null ends the name.
    locked.push_back(platform::AsciiLowered(
        std::string_view(e.userName, strnlen(e.userName, sizeof e.userName))));
  }
  // The order serves the binary search in IsLocked and makes the comparison with locked_
  // independent of the table's order.
  std::sort(locked.begin(), locked.end());
  bool scopeChanged;
  {
    std::lock_guard<std::mutex> guard(unfamiliarMutex_);
    scopeChanged = unfamiliar_.generation() != unfamiliarSaved_;
  }
  // Called with unfamiliarMutex_ released, because SaveUnfamiliar takes it itself.
  if (scopeChanged) SaveUnfamiliar();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!force && !scopeChanged && locked == locked_) return;
    locked_ = locked;
  }
  // mutex_ must be free here: WriteLocksFile takes writeMutex_ first and then mutex_.
  WriteLocksFile(false);
}

bool PamListener::IsFamiliar(const char* user, const char* source, uint32_t now) {
  std::lock_guard<std::mutex> guard(familiarMutex_);
  return familiar_.IsFamiliar(user, source, now);
}

// Without a path it returns early, and the null unfamiliarWriter_ then tells SaveUnfamiliar to
// write nothing.
void PamListener::LoadUnfamiliar() {
  if (unfamiliarPath_.empty()) return;
  ScopeContents contents;
  std::string why;
  switch (LoadScopeFile(unfamiliarPath_, &contents, &why)) {
    case ScopeLoad::kLoaded:
      unfamiliar_.Replace(contents.locks);
      break;
    case ScopeLoad::kNone:
      break;
    case ScopeLoad::kDamaged:
    case ScopeLoad::kUntrusted:
      postLine_("Unfamiliar Locks File " + EscapedForLog(unfamiliarPath_) + " Not Used (" +
                EscapedForLog(why) + ")");
      break;
  }
  unfamiliarWriter_ = std::make_unique<StateWriter>(unfamiliarPath_, 0600);
  std::lock_guard<std::mutex> guard(unfamiliarMutex_);
  // Taken after Replace, so the loaded locks do not count as a change still to be saved.
  unfamiliarSaved_ = unfamiliar_.generation();
}

void PamListener::SaveUnfamiliar() {
  std::lock_guard<std::mutex> guard(unfamiliarMutex_);
  // The generation is read before the snapshot. A change between the two is then saved once more
  // at worst; read the other way round, it would be marked as saved without being in the file.
  unfamiliarSaved_ = unfamiliar_.generation();
  if (unfamiliarWriter_ != nullptr)
    unfamiliarWriter_->Submit(EncodeScope({unfamiliar_.Snapshot()}));
}

// Runs on each round of the loop: ends the locks whose time is up, logs and reports each one, then
// saves and publishes.
void PamListener::ExpireUnfamiliar() {
  const std::vector<UnfamiliarLocks::Record> ended =
      unfamiliar_.Expire(WallNow(), blockSeconds_.load(), windowSeconds_.load());
  const uint32_t now = WallNow();
  for (const UnfamiliarLocks::Record& r : ended) {
    postLine_("User Account " + EscapedForLog(r.user) + " Enabled For Unfamiliar Sources");
    AccountEvent event;
    event.kind = AccountEvent::Kind::kUnfamiliarRelease;
    event.user = r.user;
    event.time = now;
    event.reason = "forgive";
    TellEvent(event);
  }
  {
    std::lock_guard<std::mutex> guard(unfamiliarMutex_);
    // The generation decides, not whether a lock ended, so counts and locks the main loop has
    // added since the last save are written here too.
    if (unfamiliar_.generation() == unfamiliarSaved_) return;
  }
  SaveUnfamiliar();
  WriteLocksFile(false);
}

// True only when the scope is on, the account holds such a lock and the source is not familiar to
// it. The lock is tested first, so most cheaply answered questions never reach familiarMutex_.
bool PamListener::RefusedAsUnfamiliar(const gl_request& r) {
  return unfamiliarScope_ && unfamiliar_.IsLocked(r.user) &&
         !IsFamiliar(r.user, r.source, WallNow());
}

void PamListener::WriteLocksFile(bool blocksChanged) {
  // Held until the file is replaced. Otherwise one thread could put its older list over the newer
  // one of another.
  std::lock_guard<std::mutex> writing(writeMutex_);
  // The blocks' own file first (the locks file only says which): with
  // their times, so a restarted service ends each when it was to end.
  if (blocksChanged && !blocksPath_.empty()) {
    std::string text;
    {
      // Covers only the copying, so questions that need sourcesMutex_ do not wait for the disk.
      std::lock_guard<std::mutex> keep(sourcesMutex_);
      text = sources_.Serialize();
    }
    if (platform::ReplaceFileAtomically(blocksPath_, text, 0600) != 0) {
      postLine_("Source Blocks File " + EscapedForLog(blocksPath_) + " Not Written");
    }
  }
  std::vector<std::pair<uint16_t, std::string>> records;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const std::string& name : locked_) records.emplace_back(GL_LOCK_ACCOUNT, name);
    for (const SourceBlocks::Block& b : blocked_) records.emplace_back(GL_LOCK_SOURCE, b.group);
  }
  // Each unfamiliar-scope lock with the groups its owner may go on from,
  // as many as the file holds (the socket answers for the rest).
  const uint32_t now = WallNow();
  for (const UnfamiliarLocks::Record& r : unfamiliar_.Snapshot()) {
    // A record with lockedAt 0 is only counting failures and locks nothing yet.
    if (r.lockedAt == 0) continue;
    std::vector<std::string> groups;
    {
      std::lock_guard<std::mutex> guard(familiarMutex_);
      groups = familiar_.Groups(r.user, now);
    }
    // A lock goes in with all of its groups or not at all: one with 3 groups needs room for 4
    // records. The first that does not fit ends the list.
    if (records.size() + 1 + groups.size() > GL_MAX_LOCK_RECORDS) break;
    // A record carries just a kind and a name, so the familiar groups must directly follow the
    // account they belong to.
    records.emplace_back(GL_LOCK_UNFAMILIAR, r.user);
    for (const std::string& g : groups) records.emplace_back(GL_LOCK_FAMILIAR, g);
  }
  // The layout is the header, then records of fixed size, with record i at the header size plus i
  // times the record size.
  std::string bytes(GL_LOCKS_HEADER_SIZE + records.size() * GL_LOCK_RECORD_SIZE, '\0');
  auto* out = reinterpret_cast<uint8_t*>(bytes.data());
  gl_encode_locks_header(static_cast<uint32_t>(records.size()), out);
  for (size_t i = 0; i < records.size(); ++i) {
    (void)gl_encode_lock_record(records[i].first, records[i].second.c_str(),
                                out + GL_LOCKS_HEADER_SIZE + i * GL_LOCK_RECORD_SIZE);
  }
  // Each failure past an unfamiliar-scope limit changes a count, not what
  // the file lists: the write (and its fsync, slow on a busy disk, on the
  // thread that answers the module) only when the file would differ.
  if (bytes == writtenLocks_) return;
  if (platform::ReplaceFileAtomically(locksPath(), bytes, 0600) != 0) {
    postLine_("PAM Locks File " + EscapedForLog(locksPath()) + " Not Written");
    return;
  }
  // Set only after a successful write, so after a failed one the next call tries again even when
  // the contents are the same.
  writtenLocks_ = std::move(bytes);
}

// RecordFailure returns true when this failure makes a block, with b describing it; until then
// nothing is logged or written.
void PamListener::CountTowardBlock(const gl_request& r) {
  SourceBlocks::Block b;
  {
    std::lock_guard<std::mutex> keep(sourcesMutex_);
    // Passed on before each failure is counted, so changed settings apply without a restart.
    sources_.SetTimes(windowSeconds_.load(), blockSeconds_.load());
    if (!sources_.RecordFailure(r.source, r.user, WallNow(), &b)) return;
    std::lock_guard<std::mutex> guard(mutex_);
    blocked_ = sources_.Blocks();
    ++figures_.sourcesBlocked;
  }
  postLine_("Source " + EscapedForLog(b.group) + " Blocked, " + std::to_string(b.accounts) +
            " Accounts Failed");
  // Both mutexes are released by now; this call locks them again and they are not recursive.
  WriteLocksFile(true);
  AccountEvent event;
  event.kind = AccountEvent::Kind::kSourceBlock;
  event.address = b.group;
  event.failures = b.accounts;
  event.time = b.since;
  event.until = b.until;
  TellEvent(event);
}

// A false return from the sink means the event was not taken. That is logged, and the listener
// goes on without a retry.
void PamListener::TellEvent(const AccountEvent& event) {
  if (blockEvents_ != nullptr && !blockEvents_->AccountChanged(event)) {
    postLine_("Notify: 1 Events Dropped, Queue Full");
  }
}

void PamListener::ExpireBlocks() {
  std::vector<SourceBlocks::Block> ended;
  {
    std::lock_guard<std::mutex> keep(sourcesMutex_);
    // Ending blocks under sourcesMutex_ keeps this and a clear from another thread apart, so a
    // block is not ended by both.
    ended = sources_.Expire(WallNow());
    if (ended.empty()) return;
    std::lock_guard<std::mutex> guard(mutex_);
    blocked_ = sources_.Blocks();
  }
  const uint32_t now = WallNow();
  for (const SourceBlocks::Block& b : ended) {
    postLine_("Source " + EscapedForLog(b.group) + " Released");
    AccountEvent event;
    event.kind = AccountEvent::Kind::kSourceRelease;
    event.address = b.group;
    event.time = now;
    event.reason = "forgive";
    TellEvent(event);
  }
  WriteLocksFile(true);
}

// Called for a logon the LAN Server took. It only records the pair and marks the file for writing;
// WriteFamiliar does the write from the loop.
void PamListener::KeepFamiliar(const gl_request& r) {
  const uint32_t now = WallNow();
  bool added;
  size_t entries;
  {
    std::lock_guard<std::mutex> keep(familiarMutex_);
    // A new pair is written within a second (WriteFamiliar, from the loop);
    // a pair seen again (its time moved on) at most once a day, which is
    // all the days are counted in.
    added = familiar_.Record(r.user, r.source, now);
    // With the last write at 1000000, a repeated pair at 1050000 stays in memory only, while one
    // at 1086400 marks the file. familiarWritten_ starts at 0, so the first logon after a start
    // marks it as well.
    if (added || now >= familiarWritten_ + 86400) familiarDirty_ = true;
    entries = familiar_.entries();
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    figures_.familiarSources = entries;
  }
  // An account locked for unfamiliar sources: the module's file names the
  // new familiar source too.
  if (added && unfamiliar_.IsLocked(r.user)) WriteLocksFile(false);
}

void PamListener::WriteFamiliar(bool now) {
  const uint32_t t = WallNow();
  std::string text;
  size_t entries;
  {
    std::lock_guard<std::mutex> keep(familiarMutex_);
    // Without now, a write in the same second as the last one is put off, which gathers a burst of
    // logons into one file write.
    if (!familiarDirty_ || (!now && t < familiarWritten_ + 1)) return;
    // Cleared before the text is taken and under the same lock, so a pair recorded while the file
    // is being written marks it again.
    familiarDirty_ = false;
    (void)familiar_.Expire(t);
    entries = familiar_.entries();
    familiarWritten_ = t;
    // The text is made under the lock and written after it, so the main loop's IsFamiliar does not
    // wait for the disk. Without a path the old pairs are still expired and the figure still
    // updated.
    if (!familiarPath_.empty()) text = familiar_.Serialize();
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    figures_.familiarSources = entries;
  }
  if (familiarPath_.empty()) return;
  if (platform::ReplaceFileAtomically(familiarPath_, text, 0600) != 0) {
    postLine_("Familiar Sources File " + EscapedForLog(familiarPath_) + " Not Written");
  }
}

// Asks sources_ itself, since blocked_ lists groups and the question brings a single source.
bool PamListener::IsBlocked(const char* source) {
  std::lock_guard<std::mutex> keep(sourcesMutex_);
  return sources_.IsBlocked(source, WallNow());
}

// False means that nothing was cleared, and then no file is rewritten.
bool PamListener::ClearSource(const std::string& source, std::string* group) {
  {
    std::lock_guard<std::mutex> keep(sourcesMutex_);
    if (!sources_.ClearSource(source, group)) return false;
    std::lock_guard<std::mutex> guard(mutex_);
    blocked_ = sources_.Blocks();
  }
  WriteLocksFile(true);
  return true;
}

std::vector<SourceBlocks::Block> PamListener::ClearAllSources() {
  std::vector<SourceBlocks::Block> ended;
  {
    std::lock_guard<std::mutex> keep(sourcesMutex_);
    // Listed and cleared under one lock, so the caller gets exactly the blocks that this call
    // ended.
    ended = sources_.Blocks();
    sources_.ClearAll();
    std::lock_guard<std::mutex> guard(mutex_);
    blocked_.clear();
  }
  WriteLocksFile(true);
  return ended;
}

// Relies on locked_ being lower case and sorted, which Publish sees to.
bool PamListener::IsLocked(const char* user) {
  const std::string name = platform::AsciiLowered(user);
  std::lock_guard<std::mutex> guard(mutex_);
  return std::binary_search(locked_.begin(), locked_.end(), name);
}

// Each round does the timed work, polls, deals with the existing connections and only then accepts
// new ones. One thread does all of it, so anything slow here delays the answers.
void PamListener::Run() {
  std::vector<pollfd> fds;
  while (!stopping_.load()) {
    ExpireBlocks();
    WriteFamiliar(false);
    ExpireUnfamiliar();
    const int64_t now = NowMs();
    // The upper bound on the sleep, so that the timed work above runs about once a second on an
    // idle socket.
    int64_t wait = 1000;
    // Slot 0 is the listening socket, slot 1 the eventfd, and connection i has slot i + 2.
    fds.assign({{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}});
    for (Connection* c : connections_) {
      // A question parked 40 ms ago with 100 ms allowed leaves 60, which shortens the sleep to 60
      // ms.
      wait = std::min(wait, (c->parked ? c->parkDeadline : c->idleDeadline) - now);
      fds.push_back({c->fd, static_cast<short>(c->parked ? 0 : POLLIN), 0});
    }
    // An overdue deadline makes wait negative, which poll would take as no time limit at all,
    // hence the floor of 0.
    if (poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 0))) < 0 &&
        errno != EINTR) {
      continue;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      uint64_t v;
      // Reading sets the eventfd back to 0; left alone it would stay readable and poll would
      // return at once on each round.
      [[maybe_unused]] ssize_t n = read(wakeFd_, &v, sizeof v);
    }
    // Each connection as poll saw it; those accepted below wait for the next round.
    std::vector<Connection*> kept;
    // connections_ must not change between building fds and this loop, or i + 2 would name another
    // connection's slot.
    for (size_t i = 0; i < connections_.size(); ++i) {
      Connection* c = connections_[i];
      bool open = true;
      if (c->parked) {
        // A parked question is answered at its deadline too, from the locks known by then.
        if (counted_.load() >= c->target || NowMs() >= c->parkDeadline) open = Answer(c);
      } else if ((fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        open = Serve(c);
      } else if (NowMs() >= c->idleDeadline) {
        open = false;
      }
      if (open) {
        kept.push_back(c);
      } else {
        close(c->fd);
        delete c;
      }
    }
    connections_.swap(kept);
    if ((fds[0].revents & POLLIN) != 0) Accept();
  }
}

// Takes connections until accept4 fails, and gives each one it keeps its idle deadline from this
// moment.
void PamListener::Accept() {
  for (;;) {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN: all taken; EMFILE and the like: next round
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool root = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                      len == sizeof cred && cred.uid == 0;
    if (!root || connections_.size() >= kMaxPamConnections) {
      close(fd);
      std::lock_guard<std::mutex> guard(mutex_);
      // A peer that is not root counts as refused even when the table is full; busy counts root
      // peers only.
      ++(root ? figures_.busy : figures_.peersRefused);
      continue;
    }
    auto* c = new Connection;
    c->fd = fd;
    c->idleDeadline = NowMs() + kPamIdleMs;
    connections_.push_back(c);
  }
}

// Returns true to keep the connection, either because nothing could be read yet or because the
// question was parked.
bool PamListener::Serve(Connection* c) {
  uint8_t in[GL_REQUEST_SIZE + 1];
  // With MSG_TRUNC the result is the frame's real length even when that exceeds the buffer, so an
  // overlong frame is not taken for one of the right size.
  const ssize_t n = recv(c->fd, in, sizeof in, MSG_TRUNC | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) return false;
  gl_request& r = c->request;
  if (gl_decode_request(in, static_cast<size_t>(n), &r) != 0) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++figures_.badRequests;
    }
    // The kind is echoed only when at least 8 bytes came; a shorter frame is answered with kind 0.
    Reply(c->fd, n >= 8 ? gl_get16(in + GL_REQ_KIND) : 0, GL_ANSWER_BAD);
    return false;
  }
  if ((r.flags & GL_FLAG_FAILED_OPEN) != 0 && r.kind != GL_KIND_PREAUTH) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++figures_.failOpens;
    }
    postLine_("Logon Of " + EscapedForLog(r.user) + " From " + EscapedForLog(r.source) + " By " +
              EscapedForLog(r.service) + " Went On Without The Service's Answer");
  }
  if (r.kind == GL_KIND_AUTHFAIL) {
    if (lan_.ReportLogin(true, r.user, r.source, r.service) == 0) {
      // Raised only for a report that was taken, since a refused one would never be counted and
      // would hold up later questions. Raised after ReportLogin, so a pass that sees the new
      // number starts with the report already handed over.
      reported_.fetch_add(1);
      std::lock_guard<std::mutex> guard(mutex_);
      ++figures_.failuresReported;
    }
    // Only an acknowledgement, sent before the block is counted because that may write files.
    Reply(c->fd, r.kind, GL_ANSWER_ALLOW);
    // Every failure counts toward its source's block, made-up names too.
    CountTowardBlock(r);
    return false;
  }
  // A question: answered once the reports before it are counted.
  c->target = reported_.load();
  if (counted_.load() >= c->target) return Answer(c);
  c->parked = true;
  c->parkDeadline = NowMs() + kCountWaitMs;
  return true;
}

// Tests the account lock, then the unfamiliar scope, then the source block. Each test requires the
// earlier ones to have failed, so a refused question raises one refusal figure. It always returns
// false, as the connection is finished.
bool PamListener::Answer(Connection* c) {
  const gl_request& r = c->request;
  const bool locked = IsLocked(r.user);
  const bool unfamiliar = !locked && RefusedAsUnfamiliar(r);
  const bool blocked = !locked && !unfamiliar && IsBlocked(r.source);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++figures_.questions;
    if (locked) ++figures_.refusedWhileLocked;
    if (unfamiliar) ++figures_.refusedUnfamiliar;
    if (blocked) ++figures_.refusedWhileBlocked;
  }
  if (unfamiliar) {
    // The module gets the same answer as for a full lock; only the log line and the figure tell
    // the two apart.
    Reply(c->fd, r.kind, GL_ANSWER_LOCKED);
    postLine_("Logon Of " + EscapedForLog(r.user) + " From " + EscapedForLog(r.source) + " By " +
              EscapedForLog(r.service) + " Refused While Locked For Unfamiliar Sources");
    return false;
  }
  if (locked || blocked) {
    Reply(c->fd, r.kind, locked ? GL_ANSWER_LOCKED : GL_ANSWER_BLOCKED);
    postLine_("Logon Of " + EscapedForLog(r.user) + " From " + EscapedForLog(r.source) + " By " +
              EscapedForLog(r.service) +
              (locked ? " Refused While Locked" : " Refused, Source Blocked"));
    return false;
  }
  Reply(c->fd, r.kind, GL_ANSWER_ALLOW);
  // A logon makes no lock, so no question waits for it to be counted.
  if (r.kind == GL_KIND_ACCOUNT && lan_.ReportLogin(false, r.user, r.source, r.service) == 0) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++figures_.logonsReported;
    }
    // Reached only for an account question that was allowed and whose report was taken, so a
    // preauth question does not make a source familiar.
    KeepFamiliar(r);
  }
  return false;
}

}  // namespace gravelock::service
