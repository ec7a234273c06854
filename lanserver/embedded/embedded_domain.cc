// Opening, creating and administering the embedded domain store.
#include "lanserver/embedded/embedded_domain.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lanserver/embedded/sqlite_stmt.h"
#include "lanserver/embedded/store_schema.h"
#include "lanserver/records.h"
#include "platform/errors.h"
#include "platform/rundir.h"

namespace gravelock::lanserver {
namespace {

constexpr int kBusyTimeoutMs = 2000;

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

std::string DamagedMessage(const std::string& path, const std::string& why) {
  return "the domain store " + Quoted(path) + " is damaged or not a domain store (" + why +
         "); it has been left as it is: restore it from a copy, or run `domainctl init --force`"
         " to start a new domain";
}

// Connection settings every connection needs. The -wal and -shm files are
// kept (empty) after the last connection closes, so that users who may
// only read the store still find them and can read it.
void Configure(sqlite3* db) {
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  int on = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &on);
  (void)Exec(db, "PRAGMA journal_size_limit=0");
  // While the store is not yet known to be sound, closing must not
  // checkpoint into it: a damaged store is left exactly as it is.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

// What a read failure says about the store: damaged, busy, or not ours.
uint32_t ReadFailure(sqlite3* db, int rc, std::string* why) {
  *why = sqlite3_errmsg(db);
  uint32_t code = FromSqlite(rc);
  return (code == NERR_InternalError || code == NERR_Success) ? NERR_InvalidDatabase : code;
}

// Whether the file holds a sound store of this format, by checks whose
// cost does not grow with the store: SQLite's header and schema, the
// format record, and the first and last rows of every table (the pages
// on the way to both ends of each tree). A damaged page in the middle of
// a large trail is found by FullCheck (`domainctl check`). *why is
// SQLite's own account otherwise.
uint32_t Validate(sqlite3* db, std::string* why) {
  {
    Stmt format(db, "SELECT value FROM meta WHERE key = 'format'");
    int rc = format.Step();
    if (rc == SQLITE_ROW && format.Text(0) != kStoreFormat) {
      *why = "unknown format " + std::string(format.Text(0));
      return NERR_InvalidDatabase;
    }
    if (rc == SQLITE_DONE) {
      *why = "no format record";
      return NERR_InvalidDatabase;
    }
    if (rc != SQLITE_ROW) return ReadFailure(db, rc, why);
  }
  static const char* const kEnds[] = {
      "SELECT rowid FROM accounts ORDER BY rowid LIMIT 1",
      "SELECT rowid FROM accounts ORDER BY rowid DESC LIMIT 1",
      "SELECT name FROM accounts ORDER BY name LIMIT 1",
      "SELECT name FROM accounts ORDER BY name DESC LIMIT 1",
      "SELECT id, size FROM audit ORDER BY id LIMIT 1",
      "SELECT id, size FROM audit ORDER BY id DESC LIMIT 1",
      "SELECT id, length(record) FROM alerts ORDER BY id LIMIT 1",
      "SELECT id, length(record) FROM alerts ORDER BY id DESC LIMIT 1",
      "SELECT bytes FROM audit_total WHERE id = 1",
      "SELECT key FROM meta ORDER BY key DESC LIMIT 1",
  };
  for (const char* sql : kEnds) {
    Stmt look(db, sql);
    int rc = look.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return ReadFailure(db, rc, why);
  }
  return NERR_Success;
}

uint32_t SetMessage(std::string* message, uint32_t code, const std::string& text) {
  if (message != nullptr) *message = text;
  return code;
}

std::string ParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A new store's identity: 128 random bits in hex. Empty when the system
// has no randomness to give (the store then keeps no service state).
std::string NewStoreId() {
  uint8_t bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (uint8_t b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

// Writes a whole domain in one transaction: the tables (fresh) or their
// emptying (an existing store), the names, and the first administrator.
uint32_t FillDomain(sqlite3* db, bool fresh, const std::string& domain,
                    const std::string& controller, const std::string& admin, std::string* why) {
  if (int rc = Exec(db, "BEGIN IMMEDIATE"); rc != SQLITE_OK) {
    *why = sqlite3_errmsg(db);
    return FromSqlite(rc);
  }
  int rc = Exec(db, fresh ? kSchema
                          : "DELETE FROM accounts; DELETE FROM audit; DELETE FROM alerts;"
                            " DELETE FROM sqlite_sequence;");
  // A domain made again (init --force) is another store: a new identity.
  const char* keys[] = {"format", "domain", "controller", "audit_max", "store_id"};
  std::string values[] = {kStoreFormat, domain, "\\\\" + controller,
                          std::to_string(EmbeddedDomain::kDefaultAuditMax), NewStoreId()};
  if (rc == SQLITE_OK) rc = Exec(db, kTrimTrigger);
  for (int i = 0; i < 5 && rc == SQLITE_OK; ++i) {
    Stmt put(db, "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)");
    put.Bind(1, std::string_view(keys[i]));
    put.Bind(2, std::string_view(values[i]));
    rc = put.Step() == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
  }
  if (rc == SQLITE_OK && !admin.empty()) {
    Stmt add(db, "INSERT INTO accounts(name, priv, flags) VALUES(?1, 2, 0)");
    add.Bind(1, std::string_view(admin));
    rc = add.Step() == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
  }
  if (rc == SQLITE_OK) rc = Exec(db, "COMMIT");
  if (rc != SQLITE_OK) {
    *why = sqlite3_errmsg(db);
    (void)Exec(db, "ROLLBACK");
    return FromSqlite(rc);
  }
  return NERR_Success;
}

// Gives a store made before the trail had a maximum size its trim trigger
// and the default maximum. Only the owner's connections get here; a store
// that stays busy is upgraded by a later open.
void AddTrailMaximum(sqlite3* db) {
  {
    Stmt has(db, "SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = 'audit_trim'");
    if (has.Step() != SQLITE_DONE) return;
  }
  if (Exec(db, "BEGIN IMMEDIATE") != SQLITE_OK) return;
  const std::string sql = std::string(kTrimTrigger) +
                          "INSERT OR IGNORE INTO meta(key, value) VALUES('audit_max', '" +
                          std::to_string(EmbeddedDomain::kDefaultAuditMax) + "');";
  if (Exec(db, sql.c_str()) != SQLITE_OK || Exec(db, "COMMIT") != SQLITE_OK) {
    (void)Exec(db, "ROLLBACK");
  }
}

// Gives a store made before stores had an identity its own one.
void AddStoreId(sqlite3* db) {
  {
    Stmt has(db, "SELECT 1 FROM meta WHERE key = 'store_id'");
    if (has.Step() != SQLITE_DONE) return;
  }
  const std::string id = NewStoreId();
  if (id.empty()) return;
  Stmt put(db, "INSERT OR IGNORE INTO meta(key, value) VALUES('store_id', ?1)");
  put.Bind(1, std::string_view(id));
  (void)put.Step();
}

uint32_t InitialiseFresh(sqlite3* db, const std::string& domain, const std::string& controller,
                         const std::string& admin, std::string* why) {
  {
    Stmt wal(db, "PRAGMA journal_mode=WAL");
    if (wal.Step() != SQLITE_ROW || wal.Text(0) != "wal") {
      *why = "cannot switch to WAL mode: " + std::string(sqlite3_errmsg(db));
      return NERR_DiskIO;
    }
  }
  return FillDomain(db, true, domain, controller, admin, why);
}

// The names a new domain is made with; `controller` is `controllerName`
// without its leading backslashes.
uint32_t CheckNewDomainNames(const std::string& domainName, const std::string& controllerName,
                             const std::string& controller, const std::string& adminName,
                             std::string* message) {
  if (adminName.size() > kMaxUserName || adminName.find('\0') != std::string::npos) {
    return SetMessage(message, NERR_InvalidParameter,
                      "a user name has at most 20 characters: " + Quoted(adminName));
  }
  if (domainName.empty() || domainName.size() > kMaxDomainName) {
    return SetMessage(message, NERR_InvalidParameter,
                      "a domain name has 1 to 15 characters: " + Quoted(domainName));
  }
  if (controller.empty() || controller.size() > kMaxComputerName) {
    return SetMessage(message, NERR_InvalidParameter,
                      "a controller name has 1 to 15 characters: " + Quoted(controllerName));
  }
  return NERR_Success;
}

// The new store's file, made here and only here; -1 with errno otherwise.
int CreateStoreFile(const std::string& path) {
  return open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
              EmbeddedDomain::kFileMode);
}

// Removes a file that is no usable store, with what SQLite kept beside it.
uint32_t RemoveStoreFiles(const std::string& path, std::string* message) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::string p = path + suffix;
    if (unlink(p.c_str()) != 0 && errno != ENOENT) {
      return SetMessage(message, errno == EACCES ? ERROR_ACCESS_DENIED : NERR_DiskIO,
                        "cannot remove " + Quoted(p) + ": " + strerror(errno));
    }
  }
  return NERR_Success;
}

// Fills the empty file Create made at path with a new domain; on a failure
// removes that file again.
uint32_t WriteNewStore(const std::string& path, const std::string& domainName,
                       const std::string& controller, const std::string& adminName,
                       std::string* message) {
  sqlite3* db = nullptr;
  std::string why;
  uint32_t rc = NERR_Success;
  if (int src =
          sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
      src != SQLITE_OK) {
    why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(src);
    rc = NERR_DiskIO;
  } else {
    Configure(db);
    rc = InitialiseFresh(db, domainName, controller, adminName, &why);
  }
  sqlite3_close(db);
  if (rc != NERR_Success) {
    // Only a file Create made is removed.
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
    return SetMessage(message, rc, "cannot create the domain store " + Quoted(path) + ": " + why);
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    chmod((path + suffix).c_str(), EmbeddedDomain::kFileMode);
  }
  return NERR_Success;
}

}  // namespace

EmbeddedDomain::EmbeddedDomain(std::string path, sqlite3* db, bool readOnly)
    : path_(std::move(path)), readOnly_(readOnly), computer_(platform::ComputerName()), db_(db) {}

EmbeddedDomain::~EmbeddedDomain() {
  sqlite3_close(db_);
  if (watchFd_ >= 0) close(watchFd_);
}

uint32_t EmbeddedDomain::Open(const std::string& path, std::unique_ptr<EmbeddedDomain>* out,
                              std::string* message) {
  out->reset();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      return SetMessage(
          message, NERR_UASNotStarted,
          "there is no domain store at " + Quoted(path) + "; run `domainctl init` to create one");
    }
    return SetMessage(message, err == EACCES ? ERROR_ACCESS_DENIED : NERR_DiskIO,
                      "cannot reach the domain store " + Quoted(path) + ": " + strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    return SetMessage(message, NERR_InvalidDatabase, DamagedMessage(path, "not a regular file"));
  }
  if (access(path.c_str(), R_OK) != 0) {
    return SetMessage(message, ERROR_ACCESS_DENIED,
                      "this user may not read the domain store " + Quoted(path));
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return SetMessage(message, NERR_DiskIO,
                      "cannot open the domain store " + Quoted(path) + ": " + why);
  }
  Configure(db);
  std::string why;
  uint32_t code = Validate(db, &why);
  if (code != NERR_Success) {
    sqlite3_close(db);
    if (code == NERR_InvalidDatabase) return SetMessage(message, code, DamagedMessage(path, why));
    if (code == NERR_NetworkBusy) {
      return SetMessage(message, code, "the domain store " + Quoted(path) + " is busy: " + why);
    }
    if (code == ERROR_ACCESS_DENIED) {
      // A user who may only read needs the store's -wal and -shm files,
      // which every connection of the owner keeps; a tool that removes
      // them (such as a sqlite3 shell closing the store last) takes them
      // away until the owner opens the store again.
      return SetMessage(message, code,
                        "cannot read the domain store " + Quoted(path) + " (" + why +
                            "): its -wal and -shm files are missing; any domainctl command"
                            " run by the store's owner restores them");
    }
    return SetMessage(message, code, "cannot read the domain store " + Quoted(path) + ": " + why);
  }
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  bool readOnly = sqlite3_db_readonly(db, "main") == 1;
  if (!readOnly && access(path.c_str(), W_OK) == 0) {
    AddTrailMaximum(db);
    AddStoreId(db);
  }
  std::unique_ptr<EmbeddedDomain> domain(new EmbeddedDomain(path, db, readOnly));
  domain->storeDevice_ = static_cast<uint64_t>(st.st_dev);
  domain->storeInode_ = static_cast<uint64_t>(st.st_ino);
  {
    std::lock_guard<std::mutex> lock(domain->mu_);
    code = domain->LoadMeta();
  }
  if (code != NERR_Success) return SetMessage(message, code, domain->lastError());
  *out = std::move(domain);
  return NERR_Success;
}

StoreCheck EmbeddedDomain::CheckStore(uint32_t* code) {
  if (code != nullptr) *code = 0;
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) return StoreCheck::kGone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (static_cast<uint64_t>(st.st_dev) == storeDevice_ &&
        static_cast<uint64_t>(st.st_ino) == storeInode_) {
      return StoreCheck::kSame;
    }
  }
  std::unique_ptr<EmbeddedDomain> fresh;
  const uint32_t rc = Open(path_, &fresh, nullptr);
  if (rc != NERR_Success) {
    if (code != nullptr) *code = rc;
    return StoreCheck::kReopenFailed;
  }
  std::lock_guard<std::mutex> lock(mu_);
  std::lock_guard<std::mutex> freshLock(fresh->mu_);
  // The old connection goes with `fresh`, which closes it.
  std::swap(db_, fresh->db_);
  readOnly_ = fresh->readOnly_;
  domain_ = fresh->domain_;
  controller_ = fresh->controller_;
  storeId_ = fresh->storeId_;
  storeDevice_ = fresh->storeDevice_;
  storeInode_ = fresh->storeInode_;
  lastRead_.valid = false;
  std::swap(watchFd_, fresh->watchFd_);
  watchTried_ = false;
  watchBroken_ = true;
  return StoreCheck::kReopened;
}

uint32_t EmbeddedDomain::Create(const std::string& path, const std::string& domainName,
                                const std::string& controllerName, bool force,
                                std::unique_ptr<EmbeddedDomain>* out, std::string* message) {
  return Create(path, domainName, controllerName, force, std::string(), out, message);
}

uint32_t EmbeddedDomain::Create(const std::string& path, const std::string& domainName,
                                const std::string& controllerName, bool force,
                                const std::string& adminName, std::unique_ptr<EmbeddedDomain>* out,
                                std::string* message) {
  out->reset();
  const std::string controller(StripUnc(controllerName));
  if (uint32_t rc = CheckNewDomainNames(domainName, controllerName, controller, adminName, message);
      rc != NERR_Success) {
    return rc;
  }
  if (uint32_t rc = platform::EnsureDirectory(ParentDir(path), kDirMode); rc != 0) {
    return SetMessage(
        message, rc == platform::ERROR_ACCESS_DENIED ? ERROR_ACCESS_DENIED : rc,
        "cannot make the directory of " + Quoted(path) + " (code " + std::to_string(rc) + ")");
  }
  int fd = CreateStoreFile(path);
  if (fd < 0 && errno == EEXIST) {
    if (!force) {
      return SetMessage(
          message, ERROR_FILE_EXISTS,
          "a domain store already exists at " + Quoted(path) + "; give --force to replace it");
    }
    std::unique_ptr<EmbeddedDomain> existing;
    std::string why;
    uint32_t rc = Open(path, &existing, &why);
    if (rc == NERR_Success) {
      rc = existing->Reset(domainName, controller, adminName);
      if (rc != NERR_Success) return SetMessage(message, rc, existing->lastError());
      *out = std::move(existing);
      return NERR_Success;
    }
    if (rc != NERR_InvalidDatabase) return SetMessage(message, rc, why);
    // Not a store at all (or damaged beyond use): the administrator asked
    // for a new one in its place.
    if (rc = RemoveStoreFiles(path, message); rc != NERR_Success) return rc;
    fd = CreateStoreFile(path);
  }
  if (fd < 0) {
    int err = errno;
    return SetMessage(
        message,
        (err == EACCES || err == EPERM || err == EROFS) ? ERROR_ACCESS_DENIED : NERR_DiskIO,
        "cannot create the domain store " + Quoted(path) + ": " + strerror(err));
  }
  // A -wal or -shm file whose store was deleted belongs to that store (a
  // running service may still have it open): SQLite would take its pages
  // for the new store's. Nothing else can own them now.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
  // The umask must not narrow the store: every user reads it.
  fchmod(fd, kFileMode);
  close(fd);
  if (uint32_t rc = WriteNewStore(path, domainName, controller, adminName, message);
      rc != NERR_Success) {
    return rc;
  }
  return Open(path, out, message);
}

uint32_t EmbeddedDomain::Reset(const std::string& domainName, const std::string& controller,
                               const std::string& admin) {
  std::lock_guard<std::mutex> lock(mu_);
  if (uint32_t rc = CheckWritable(); rc != 0) return rc;
  std::string why;
  uint32_t rc = FillDomain(db_, false, domainName, controller, admin, &why);
  if (rc != NERR_Success) {
    lastError_ = "cannot start the new domain in " + Quoted(path_) + ": " + why;
    return rc;
  }
  domain_ = domainName;
  controller_ = controller;
  return LoadMeta();
}

std::string EmbeddedDomain::StoreIdentity() {
  std::lock_guard<std::mutex> lock(mu_);
  return storeId_;
}

uint64_t EmbeddedDomain::PagesLookedAt() const {
  std::lock_guard<std::mutex> lock(mu_);
  int hits = 0, misses = 0, high = 0;
  sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_HIT, &hits, &high, 0);
  sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_MISS, &misses, &high, 0);
  return static_cast<uint64_t>(hits) + static_cast<uint64_t>(misses);
}

std::string EmbeddedDomain::lastError() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastError_;
}

std::string EmbeddedDomain::domainName() const {
  std::lock_guard<std::mutex> lock(mu_);
  return domain_;
}

std::string EmbeddedDomain::controllerName() const {
  std::lock_guard<std::mutex> lock(mu_);
  return "\\\\" + controller_;
}

uint32_t EmbeddedDomain::LoadMeta() {
  Stmt get(db_, "SELECT key, value FROM meta WHERE key IN ('domain', 'controller', 'store_id')");
  int rc;
  storeId_.clear();
  while ((rc = get.Step()) == SQLITE_ROW) {
    if (get.Text(0) == "store_id") storeId_ = std::string(get.Text(1));
    if (get.Text(0) == "domain") domain_ = std::string(get.Text(1));
    if (get.Text(0) == "controller") controller_ = std::string(StripUnc(get.Text(1)));
  }
  if (rc != SQLITE_DONE) return Fail(rc, "cannot read the domain's names");
  return NERR_Success;
}

uint32_t EmbeddedDomain::Fail(int sqliteCode, const char* what) {
  uint32_t code = FromSqlite(sqliteCode);
  std::string why = sqlite3_errmsg(db_);
  if (code == NERR_InvalidDatabase) {
    lastError_ = DamagedMessage(path_, why);
  } else if (code == ERROR_ACCESS_DENIED) {
    lastError_ = std::string(what) + ": only the owner of " + Quoted(path_) + " may change it";
  } else if (code == NERR_NetworkBusy) {
    lastError_ =
        std::string(what) + ": the domain store " + Quoted(path_) + " stayed busy (" + why + ")";
  } else {
    lastError_ = std::string(what) + ": " + why;
  }
  return code;
}

uint32_t EmbeddedDomain::CheckWritable() {
  if (!readOnly_) return NERR_Success;
  lastError_ = "only the owner of the domain store " + Quoted(path_) + " may change it";
  return ERROR_ACCESS_DENIED;
}

uint32_t EmbeddedDomain::FullCheck(std::vector<std::string>* problems) {
  std::lock_guard<std::mutex> lock(mu_);
  problems->clear();
  Stmt check(db_, "PRAGMA integrity_check(100)");
  int rc;
  while ((rc = check.Step()) == SQLITE_ROW) {
    if (check.Text(0) != "ok") problems->emplace_back(check.Text(0));
  }
  if (rc != SQLITE_DONE) {
    uint32_t code = Fail(rc, "cannot check the domain store");
    if (code == NERR_InternalError) code = NERR_InvalidDatabase;
    problems->push_back(sqlite3_errmsg(db_));
    return code;
  }
  if (!problems->empty()) {
    lastError_ = DamagedMessage(path_, problems->front());
    return NERR_InvalidDatabase;
  }
  return NERR_Success;
}

}  // namespace gravelock::lanserver
