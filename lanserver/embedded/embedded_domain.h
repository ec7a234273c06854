// The embedded domain: a LanServer backed by one SQLite file (WAL mode)
// holding the accounts, the audit trail, the raised alerts, the domain's
// name and its controller's name. The default backend; domainctl
// administers it.
//
// Contract:
// - Every change is one transaction; a reader never sees half of one.
// - A busy store is waited for (about 2 s), then 54 (NERR_NetworkBusy).
// - A missing store is 2227 (NERR_UASNotStarted); a damaged one, or a file
//   that is not a store, is 2247 (NERR_InvalidDatabase). Neither is ever
//   created, repaired or otherwise written by Open; lastError() says why.
// - The store's owner changes it; everybody else may read it. A connection
//   that cannot write answers every change with 5 (ERROR_ACCESS_DENIED)
//   and changes nothing.
// - Calls for no server, this computer or the stored controller are
//   answered (names with or without "\\", case ignored); others get 53.
// - Names longer than LAN Server allows are refused on insert (87); a row
//   holding one anyway (a store edited by hand) reads as the name absent.
// - Thread-safe: every call is serialised on one mutex.
// - Files: the directory is made 0755, the store and its -wal and -shm
//   files 0644 whatever the umask. Every connection keeps the -wal and
//   -shm files when it closes, since a user who may only read cannot
//   create them; without them such a user gets 5 with a message saying
//   that any domainctl command of the owner restores them.
// - The domain's and the controller's names are read once, at Open.
// - NetAlertRaise's time-out is not used: the busy wait above applies.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lanserver/lanserver.h"
#include "lanserver/store_watch.h"

struct sqlite3;

namespace gravelock::lanserver {

class Stmt;

constexpr uint32_t ERROR_FILE_EXISTS = 80;

class EmbeddedDomain final : public LanServer, public StoreWatch {
 public:
  struct Account {
    std::string name;
    uint16_t priv = USER_PRIV_USER;
    uint16_t flags = 0;
  };
  struct AuditRow {
    int64_t id = 0;  // append order
    uint32_t time = 0;
    uint16_t type = 0;
    std::optional<std::string> user;
    std::optional<std::string> computer;
  };
  struct AlertRow {
    int64_t id = 0;  // raise order
    std::string eventName;
    std::vector<uint8_t> record;
  };

  // The default domain name, and the file modes of a new store: the
  // directory and the file are readable by everyone, the file writable by
  // its owner only.
  static constexpr const char* kDefaultDomain = "DOMAIN";
  static constexpr unsigned kDirMode = 0755;
  static constexpr unsigned kFileMode = 0644;
  // The most entries the audit trail keeps (a setting of each store, meta
  // key audit_max): an append beyond it drops the oldest entry. About 31
  // bytes an entry, so the default holds some 30 MiB, hours of a steady
  // attack at 100 failures a second.
  static constexpr uint32_t kDefaultAuditMax = 1000000;
  static constexpr uint32_t kMinAuditMax = 1000;
  static constexpr uint32_t kMaxAuditMax = 100000000;

  // Opens the store at path for reading and, when this user may write the
  // file, for changes. What Open checks costs the same whatever the store's
  // size (header, schema, format, both ends of every table); FullCheck
  // reads every page. Returns 0, 2227 (no such file), 2247 (damaged or
  // not a store), 54 (busy), or 2229 (cannot be opened); *message (when
  // given) holds a sentence for the user on failure.
  [[nodiscard]] static uint32_t Open(const std::string& path, std::unique_ptr<EmbeddedDomain>* out,
                                     std::string* message);

  // Creates a new store with the domain's name (1 to 15 characters) and
  // its controller's name (with or without "\\", 1 to 15 characters),
  // making missing directories (kDirMode). An existing file is refused
  // with 80 (ERROR_FILE_EXISTS) unless force: then a sound store is
  // emptied in place in one transaction (so open connections see the new
  // domain at once), and any other file is replaced. Returns 0, 87 (bad
  // name), 80, 5 (no right to create or change it), or a code of Open.
  [[nodiscard]] static uint32_t Create(const std::string& path, const std::string& domainName,
                                       const std::string& controllerName, bool force,
                                       std::unique_ptr<EmbeddedDomain>* out, std::string* message);
  // The same, with adminName (when not empty, at most 20 characters) made
  // the first account, an administrator, in the same transaction.
  [[nodiscard]] static uint32_t Create(const std::string& path, const std::string& domainName,
                                       const std::string& controllerName, bool force,
                                       const std::string& adminName,
                                       std::unique_ptr<EmbeddedDomain>* out, std::string* message);

  ~EmbeddedDomain() override;
  EmbeddedDomain(const EmbeddedDomain&) = delete;
  EmbeddedDomain& operator=(const EmbeddedDomain&) = delete;

  const std::string& path() const { return path_; }
  bool readOnly() const { return readOnly_; }
  // A sentence on the last failed call of this connection (what failed,
  // the store's own words).
  std::string lastError() const;
  std::string domainName() const;
  std::string controllerName() const;  // "\\NAME"

  // Administration. Every call returns 0 or a code; changes also 5 when
  // this connection cannot write and 54 when busy.
  // 87: empty or too long name, privilege above 2. 2224: name taken.
  [[nodiscard]] uint32_t AddAccount(const std::string& name, uint16_t priv, uint16_t flags);
  [[nodiscard]] uint32_t DeleteAccount(const std::string& name);                    // 2221
  [[nodiscard]] uint32_t SetAccountFlags(const std::string& name, uint16_t flags);  // 2221
  // flags = (flags | setBits) & ~clearBits in one statement.  2221
  [[nodiscard]] uint32_t UpdateAccountFlags(const std::string& name, uint16_t setBits,
                                            uint16_t clearBits);
  [[nodiscard]] uint32_t GetAccount(const std::string& name, Account* out);  // 2221
  // In name order (ignoring case).
  [[nodiscard]] uint32_t ListAccounts(std::vector<Account>* out);
  // user and computer may be null (absent); 87 for a name too long.
  [[nodiscard]] uint32_t AppendAudit(uint32_t time, uint16_t type, const char* user,
                                     const char* computer, int64_t* id = nullptr);
  // Last appended first; limit 0 = all.
  [[nodiscard]] uint32_t ListAudit(uint32_t limit, std::vector<AuditRow>* out);
  [[nodiscard]] uint32_t ClearAudit();
  // The trail's maximum size in entries; 0 when the store has none (an
  // older store opened by a user who may only read it).
  [[nodiscard]] uint32_t GetAuditMax(uint32_t* out);
  // kMinAuditMax to kMaxAuditMax (else 87); drops the entries beyond it
  // at once, oldest first.
  [[nodiscard]] uint32_t SetAuditMax(uint32_t max);
  // Reads the whole store page by page (SQLite's integrity check): 0 when
  // sound, 2247 with up to 100 of SQLite's findings in *problems, or a
  // code of a failed read (54 busy).
  [[nodiscard]] uint32_t FullCheck(std::vector<std::string>* problems);
  // Oldest first.
  [[nodiscard]] uint32_t ListAlerts(std::vector<AlertRow>* out);
  [[nodiscard]] uint32_t ClearAlerts();
  // Lists the alerts (oldest first) and removes them, in one transaction.
  [[nodiscard]] uint32_t TakeAlerts(std::vector<AlertRow>* out);

  // Pages of the store this connection has looked at so far (SQLite's
  // page cache hits and misses); tests and benchmarks see from it whether
  // a call read the store at all.
  uint64_t PagesLookedAt() const;

  // StoreWatch: a store replaced at the path (another device or inode) is
  // opened and used from then on by every call; the domain's names are
  // read again, the audit read kept and the trail's watch start afresh.
  StoreCheck CheckStore(uint32_t* code) override;

  // The service's state file: the store's path with kStateSuffix. The
  // identity is the store's own (meta key store_id, made at init and by
  // init --force, given to an older store by its owner's first open).
  static constexpr const char* kStateSuffix = ".gravemon-state";
  std::string ServiceStatePath() override { return path_ + kStateSuffix; }
  std::string StoreIdentity() override;

  // LanServer.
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

 private:
  EmbeddedDomain(std::string path, sqlite3* db, bool readOnly);

  // All below with mu_ held.
  uint32_t ReadAudit(AuditHandle* handle, uint32_t flags, uint8_t* buf, uint32_t bufSize,
                     uint32_t* bytesRead, uint32_t* totalAvailable);
  // True when nothing has touched the store's files since the last call
  // (and the watch on them is in place); drains the watch's events.
  bool TrailQuiet();
  void WatchTrail();
  uint32_t LoadMeta();
  uint32_t Reset(const std::string& domainName, const std::string& controller,
                 const std::string& admin);
  uint32_t ReadAlerts(std::vector<AlertRow>* out);
  uint32_t Fail(int sqliteCode, const char* what);
  uint32_t CheckWritable();
  // Steps a statement that changes the account called name: 0, 2221 when
  // no account has that name, or the failure's code (what says what failed).
  uint32_t StepUserChange(Stmt& change, const std::string& name, const char* what);
  // Runs a change on a store this connection may write: 0 or a code.
  uint32_t ExecWrite(const char* sql, const char* what);
  bool ServedHere(const char* server) const;
  uint32_t FindAccount(const char* name, Account* out);

  const std::string path_;
  bool readOnly_;               // guarded by mu_ after Open
  const std::string computer_;  // this host, upper case
  mutable std::mutex mu_;
  // Guarded by mu_:
  sqlite3* db_;
  std::string domain_;
  std::string controller_;  // without "\\"
  std::string storeId_;     // empty: an older store nobody could give one yet
  std::string lastError_;
  // A pass that finds nothing new asks for the same bytes as the last one.
  // The last read's answer is kept and given again (one copy) while the
  // store's files have not been written since, by any connection, and
  // this connection has changed nothing; an inotify watch on the store
  // and its -wal file tells. Any doubt (an event, a lost watch, a changed
  // request, an answer older than kAuditReuseMs) reads the store again.
  struct LastAuditRead {
    bool valid = false;
    AuditHandle handleIn;
    AuditHandle handleOut;
    uint32_t flags = 0;
    uint32_t bufSize = 0;
    bool withTotal = false;
    uint32_t rc = 0;
    uint32_t bytesRead = 0;
    uint32_t total = 0;
    int64_t changes = 0;  // sqlite3_total_changes64 when read
    int64_t readAtMs = 0;
    std::vector<uint8_t> bytes;
  };
  uint64_t storeDevice_ = 0;  // the open store's file identity
  uint64_t storeInode_ = 0;
  int watchFd_ = -1;  // inotify
  bool watchTried_ = false;
  bool watchBroken_ = true;  // a watched file went away, or no watch yet
  int64_t lastEventMs_ = 0;  // when TrailQuiet last saw an event
  LastAuditRead lastRead_;
};

}  // namespace gravelock::lanserver
