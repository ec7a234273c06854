// The six LAN Server calls answered from the embedded domain store.
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "lanserver/audit_entry.h"
#include "lanserver/embedded/embedded_domain.h"
#include "lanserver/embedded/sqlite_stmt.h"
#include "lanserver/records.h"
#include "platform/coding.h"
#include "platform/rundir.h"

namespace gravelock::lanserver {
namespace {

// A name column as the entry will carry it: null (absent) for SQL NULL
// and for anything LAN Server cannot hold (too long, an embedded NUL), so
// a row edited by hand never yields a cut-down name that might be another
// account's.
const char* NameColumn(const Stmt& row, int col, size_t max, char* scratch) {
  if (row.IsNull(col)) return nullptr;
  std::string_view text = row.Text(col);
  if (text.size() > max || text.find('\0') != std::string_view::npos) return nullptr;
  std::memcpy(scratch, text.data(), text.size());
  scratch[text.size()] = 0;
  return scratch;
}

// Ends a read transaction however the read went.
class ReadTxn {
 public:
  explicit ReadTxn(sqlite3* db) : db_(db) { rc_ = Exec(db, "BEGIN"); }
  ~ReadTxn() {
    if (rc_ == SQLITE_OK) (void)Exec(db_, "COMMIT");
  }
  int rc() const { return rc_; }

 private:
  sqlite3* db_;
  int rc_;
};

}  // namespace

bool EmbeddedDomain::ServedHere(const char* server) const {
  return IsServedHere(server, computer_, controller_);
}

namespace {

bool SameHandle(const AuditHandle& a, const AuditHandle& b) {
  return a.time == b.time && a.lastFlags == b.lastFlags && a.offset == b.offset &&
         a.recordOffset == b.recordOffset;
}

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// How long a kept answer is trusted without a read of the store, and how
// long the files must have been quiet before an answer is kept: a writer
// makes its entries visible a moment after writing the -wal file (after
// its sync), so an answer read just after a write may miss them.
constexpr int64_t kAuditReuseMs = 60000;
constexpr int64_t kAuditSettleMs = 1000;
// Larger reads are not kept.
constexpr uint32_t kMaxKeptRead = 65536;

}  // namespace

void EmbeddedDomain::WatchTrail() {
  if (watchFd_ < 0) watchFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watchFd_ < 0) return;
  constexpr uint32_t kEvents =
      IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;
  const std::string wal = path_ + "-wal";
  watchBroken_ = inotify_add_watch(watchFd_, path_.c_str(), kEvents) < 0 ||
                 inotify_add_watch(watchFd_, wal.c_str(), kEvents) < 0;
}

bool EmbeddedDomain::TrailQuiet() {
  if (!watchTried_) {
    // Only connections that read the trail (the service) watch it.
    watchTried_ = true;
    WatchTrail();
    return false;
  }
  if (watchFd_ < 0) return false;
  int pending = 0;
  if (!watchBroken_ && ioctl(watchFd_, FIONREAD, &pending) == 0 && pending == 0) return true;
  // Something happened (or the watch needs mending): drain it all.
  alignas(inotify_event) char events[4096];
  for (;;) {
    const ssize_t n = read(watchFd_, events, sizeof events);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      if ((e->mask & (IN_IGNORED | IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        watchBroken_ = true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  if (watchBroken_) {
    // Start again with a fresh watch on the files as they are now.
    close(watchFd_);
    watchFd_ = -1;
    WatchTrail();
  }
  lastEventMs_ = MonotonicMs();
  return false;
}

uint32_t EmbeddedDomain::NetAuditRead(const char* server, AuditHandle* handle, uint32_t flags,
                                      uint8_t* buf, uint32_t bufSize, uint32_t* bytesRead,
                                      uint32_t* totalAvailable) {
  std::lock_guard<std::mutex> lock(mu_);
  if (bytesRead != nullptr) *bytesRead = 0;
  if (totalAvailable != nullptr) *totalAvailable = 0;
  if (handle == nullptr || bytesRead == nullptr) return NERR_InvalidParameter;
  if (!ServedHere(server)) return NERR_BadNetPath;
  const bool quiet = TrailQuiet();
  const int64_t changes = sqlite3_total_changes64(db_);
  const int64_t now = MonotonicMs();
  LastAuditRead& last = lastRead_;
  if (quiet && last.valid && buf != nullptr && last.changes == changes && last.flags == flags &&
      last.bufSize == bufSize && last.withTotal == (totalAvailable != nullptr) &&
      SameHandle(last.handleIn, *handle) && now - last.readAtMs < kAuditReuseMs &&
      now >= last.readAtMs) {
    std::memcpy(buf, last.bytes.data(), last.bytesRead);
    *bytesRead = last.bytesRead;
    if (totalAvailable != nullptr) *totalAvailable = last.total;
    *handle = last.handleOut;
    return last.rc;
  }
  last.valid = false;
  const AuditHandle handleIn = *handle;
  const uint32_t rc = ReadAudit(handle, flags, buf, bufSize, bytesRead, totalAvailable);
  if (quiet && rc == NERR_Success && buf != nullptr && bufSize <= kMaxKeptRead &&
      now - lastEventMs_ >= kAuditSettleMs && sqlite3_total_changes64(db_) == changes) {
    last.bytes.resize(kMaxKeptRead);
    std::memcpy(last.bytes.data(), buf, *bytesRead);
    last.valid = true;
    last.handleIn = handleIn;
    last.handleOut = *handle;
    last.flags = flags;
    last.bufSize = bufSize;
    last.withTotal = totalAvailable != nullptr;
    last.rc = rc;
    last.bytesRead = *bytesRead;
    last.total = totalAvailable != nullptr ? *totalAvailable : 0;
    last.changes = changes;
    last.readAtMs = now;
  }
  return rc;
}

uint32_t EmbeddedDomain::ReadAudit(AuditHandle* handle, uint32_t flags, uint8_t* buf,
                                   uint32_t bufSize, uint32_t* bytesRead,
                                   uint32_t* totalAvailable) {
  // One read transaction: the total and the entries come from the same
  // snapshot, and an append committed meanwhile is either all there or
  // not at all.
  ReadTxn txn(db_);
  if (txn.rc() != SQLITE_OK) return Fail(txn.rc(), "cannot read the audit trail");
  if (totalAvailable != nullptr) {
    Stmt total(db_, "SELECT bytes FROM audit_total WHERE id = 1");
    int rc = total.Step();
    if (rc == SQLITE_DONE) {
      lastError_ = "the domain store " + path_ + " is damaged: the trail's size record is missing";
      return NERR_InvalidDatabase;
    }
    if (rc != SQLITE_ROW) return Fail(rc, "cannot read the audit trail");
    int64_t bytes = total.Int(0);
    *totalAvailable = bytes < 0            ? 0
                      : bytes > 0xFFFFFFFF ? 0xFFFFFFFF
                                           : static_cast<uint32_t>(bytes);
  }
  // A handle's position is the id of the last row handed out; ids grow
  // with every append and are never reused (AUTOINCREMENT).
  bool backward = (flags & LOGFLAGS_BACKWARD) != 0;
  const uint64_t position = AuditPosition(*handle);
  const bool fresh = position == kNoAuditPosition || position > uint64_t{INT64_MAX};
  Stmt rows(db_, backward ? (fresh ? "SELECT time, type, computer, user, id FROM audit"
                                     " ORDER BY id DESC"
                                   : "SELECT time, type, computer, user, id FROM audit"
                                     " WHERE id < ?1 ORDER BY id DESC")
                          : (fresh ? "SELECT time, type, computer, user, id FROM audit"
                                     " ORDER BY id"
                                   : "SELECT time, type, computer, user, id FROM audit"
                                     " WHERE id > ?1 ORDER BY id"));
  if (!fresh) rows.Bind(1, static_cast<int64_t>(position));
  uint32_t filled = 0;
  int64_t last = 0;
  bool any = false;
  int rc;
  while ((rc = rows.Step()) == SQLITE_ROW) {
    any = true;
    char computer[kMaxComputerName + 1];
    char user[kMaxUserName + 1];
    uint8_t entry[kMaxAuditEntrySize];
    size_t size = 0;
    uint32_t code =
        EncodeAuditEntry(static_cast<uint32_t>(rows.Int(0)), static_cast<uint16_t>(rows.Int(1)),
                         NameColumn(rows, 2, kMaxComputerName, computer),
                         NameColumn(rows, 3, kMaxUserName, user), entry, sizeof entry, &size);
    if (code != NERR_Success) return NERR_InternalError;
    if (buf == nullptr || size > bufSize - filled) break;
    std::memcpy(buf + filled, entry, size);
    filled += static_cast<uint32_t>(size);
    last = rows.Int(4);
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Fail(rc, "cannot read the audit trail");
  *bytesRead = filled;
  if (any && filled == 0) return NERR_BufTooSmall;
  if (filled != 0) SetAuditPosition(handle, static_cast<uint64_t>(last), flags);
  return NERR_Success;
}

uint32_t EmbeddedDomain::NetUserGetInfo(const char* server, const char* user, uint16_t level,
                                        uint8_t* buf, uint32_t bufSize, uint32_t* totalAvailable) {
  std::lock_guard<std::mutex> lock(mu_);
  if (totalAvailable != nullptr) *totalAvailable = 0;
  if (!ServedHere(server)) return NERR_BadNetPath;
  if (user == nullptr) return NERR_InvalidParameter;
  if (UserInfoSize(level) == 0) return ERROR_INVALID_LEVEL;
  Account account;
  if (uint32_t rc = FindAccount(user, &account); rc != NERR_Success) return rc;
  return EncodeUserInfo(level, account.name, account.priv, account.flags, buf, bufSize,
                        totalAvailable);
}

uint32_t EmbeddedDomain::NetUserSetInfo(const char* server, const char* user, uint16_t level,
                                        const uint8_t* buf, uint32_t bufSize, uint16_t parmNum) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!ServedHere(server)) return NERR_BadNetPath;
  }
  if (level != 2) return ERROR_INVALID_LEVEL;
  if (user == nullptr || parmNum != PARMNUM_FLAGS || buf == nullptr || bufSize < 2) {
    return NERR_InvalidParameter;
  }
  if (strnlen(user, kMaxUserName + 1) > kMaxUserName) return NERR_UserNotFound;
  return SetAccountFlags(user, platform::GetU16(buf));
}

uint32_t EmbeddedDomain::NetAlertRaise(const char* eventName, const uint8_t* buf, uint32_t bufSize,
                                       uint32_t /*timeoutMs*/) {
  std::lock_guard<std::mutex> lock(mu_);
  if (eventName == nullptr || eventName[0] == 0 || strnlen(eventName, 17) > 16) {
    return NERR_BadEventName;
  }
  if (buf == nullptr || bufSize == 0 || bufSize > kAlertSize) return NERR_InvalidParameter;
  if (uint32_t rc = CheckWritable(); rc != 0) return rc;
  Stmt add(db_, "INSERT INTO alerts(event, record) VALUES(?1, ?2)");
  add.Bind(1, std::string_view(eventName));
  add.BindBlob(2, buf, static_cast<int>(bufSize));
  int rc = add.Step();
  return rc == SQLITE_DONE ? NERR_Success : Fail(rc, "cannot raise the alert");
}

uint32_t EmbeddedDomain::NetWkstaGetInfo(const char* server, uint16_t level, uint8_t* buf,
                                         uint32_t bufSize, uint32_t* totalAvailable) {
  std::lock_guard<std::mutex> lock(mu_);
  if (totalAvailable != nullptr) *totalAvailable = 0;
  if (!ServedHere(server)) return NERR_BadNetPath;
  std::string user;
  if (buf != nullptr && bufSize >= kWkstaInfo1Size && platform::CurrentUserName(&user) != 0) {
    lastError_ = "cannot tell which user runs this program";
    return NERR_InternalError;
  }
  return EncodeWkstaInfo(level, computer_, user, domain_, buf, bufSize, totalAvailable);
}

uint32_t EmbeddedDomain::NetGetDCName(const char* server, const char* domain, uint8_t* buf,
                                      uint32_t bufSize) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!ServedHere(server)) return NERR_BadNetPath;
  if (domain != nullptr && domain[0] != 0 && !EqualsIgnoreCase(domain, domain_)) {
    return NERR_DCNotFound;
  }
  return EncodeDCName(controller_, buf, bufSize);
}

}  // namespace gravelock::lanserver
