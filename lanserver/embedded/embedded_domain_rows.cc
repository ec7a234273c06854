// The embedded domain's rows: its accounts, the audit trail (and its
// maximum size) and the alerts raised to it.
#include <cstring>

#include "lanserver/audit_entry.h"
#include "lanserver/embedded/embedded_domain.h"
#include "lanserver/embedded/sqlite_stmt.h"
#include "lanserver/embedded/store_schema.h"
#include "lanserver/records.h"
#include "platform/errors.h"

namespace gravelock::lanserver {
namespace {

// Reads and writes the account, audit, setting and alert rows of one SQLite store through the
// shared connection db_. The public calls take mu_ and then lean on helpers that expect it to be
// held already: StepUserChange, ExecWrite, FindAccount and ReadAlerts do not lock, and mu_ is not
// recursive. Changes ask CheckWritable before they touch the store. SQLite's result codes become
// NERR codes on the way out, through Fail for unexpected ones.
bool ValidName(const char* name, size_t max) {
  // A null name passes, so a caller that needs one must test for null itself, as FindAccount does.
  if (name == nullptr) return true;
  // Looking at max + 1 bytes is enough to tell: with max 20, a name of 21 bytes or more gives 21
  // and fails.
  size_t n = strnlen(name, max + 1);
  return n <= max;
}

}  // namespace

// Runs a bound UPDATE or DELETE. sqlite3_changes tells of the connection's latest change, so the
// caller must hold mu_ from the step to the count. SQLite counts matched rows, so giving an
// account the flags it already has is still a success.
uint32_t EmbeddedDomain::StepUserChange(Stmt& change, const std::string& name, const char* what) {
  const int rc = change.Step();
  if (rc != SQLITE_DONE) return Fail(rc, what);
  if (sqlite3_changes(db_) == 0) {
    lastError_ = "no such user: " + name;
    return NERR_UserNotFound;
  }
  return NERR_Success;
}

uint32_t EmbeddedDomain::ExecWrite(const char* sql, const char* what) {
  if (uint32_t rc = CheckWritable(); rc != 0) return rc;
  const int rc = Exec(db_, sql);
  return rc == SQLITE_OK ? NERR_Success : Fail(rc, what);
}

uint32_t EmbeddedDomain::AddAccount(const std::string& name, uint16_t priv, uint16_t flags) {
  std::lock_guard<std::mutex> lock(mu_);
  // A NUL inside the name is refused because GetAccount looks names up as C strings: "bob"
  // followed by NUL and "x" would be sought as "bob".
  if (name.empty() || name.size() > kMaxUserName || name.find('\0') != std::string::npos ||
      priv > USER_PRIV_ADMIN) {
    lastError_ = "a user name has 1 to 20 characters and a privilege 0 to 2";
    return NERR_InvalidParameter;
  }
  if (uint32_t rc = CheckWritable(); rc != 0) return rc;
  Stmt add(db_, "INSERT INTO accounts(name, priv, flags) VALUES(?1, ?2, ?3)");
  add.Bind(1, std::string_view(name));
  add.Bind(2, priv);
  add.Bind(3, flags);
  int rc = add.Step();
  // The insert itself finds the duplicate, so no other connection can add the name between a check
  // and the insert.
  if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY) {
    lastError_ = "the user " + name + " already exists";
    return NERR_UserExists;
  }
  return rc == SQLITE_DONE ? NERR_Success : Fail(rc, "cannot add the user");
}

uint32_t EmbeddedDomain::DeleteAccount(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (uint32_t rc = CheckWritable(); rc != 0) return rc;
  // The name's length is not checked here: a name that matches no row ends as NERR_UserNotFound in
  // StepUserChange.
  Stmt del(db_, "DELETE FROM accounts WHERE name = ?1");
  del.Bind(1, std::string_view(name));
  return StepUserChange(del, name, "cannot delete the user");
}

uint32_t EmbeddedDomain::SetAccountFlags(const std::string& name, uint16_t flags) {
  std::lock_guard<std::mutex> lock(mu_);
  if (uint32_t rc = CheckWritable(); rc != 0) return rc;
  // Replaces the whole flag word; UpdateAccountFlags is the call that keeps the other bits.
  Stmt set(db_, "UPDATE accounts SET flags = ?2 WHERE name = ?1");
  set.Bind(1, std::string_view(name));
  set.Bind(2, flags);
  return StepUserChange(set, name, "cannot change the user");
}

// Sets first and clears second, so a bit given in both ends up clear. Flags 5 with setBits 2 and
// clearBits 1 become (5 | 2) & ~1 = 6.
uint32_t EmbeddedDomain::UpdateAccountFlags(const std::string& name, uint16_t setBits,
                                            uint16_t clearBits) {
  std::lock_guard<std::mutex> lock(mu_);
  if (uint32_t rc = CheckWritable(); rc != 0) return rc;
  // One statement, so a change made meanwhile by another program (the
  // service disabling the account) is never overwritten.
  Stmt set(db_, "UPDATE accounts SET flags = (flags | ?2) & ~?3 WHERE name = ?1");
  set.Bind(1, std::string_view(name));
  set.Bind(2, setBits);
  set.Bind(3, clearBits);
  return StepUserChange(set, name, "cannot change the user");
}

// The caller holds mu_. An over-long name reads as an unknown user, and out is written only once a
// row is found.
uint32_t EmbeddedDomain::FindAccount(const char* name, Account* out) {
  if (name == nullptr || !ValidName(name, kMaxUserName)) {
    lastError_ = "no such user";
    return NERR_UserNotFound;
  }
  Stmt get(db_, "SELECT name, priv, flags FROM accounts WHERE name = ?1");
  get.Bind(1, std::string_view(name));
  int rc = get.Step();
  if (rc == SQLITE_DONE) {
    lastError_ = std::string("no such user: ") + name;
    return NERR_UserNotFound;
  }
  if (rc != SQLITE_ROW) return Fail(rc, "cannot read the user");
  out->name = std::string(get.Text(0));
  out->priv = static_cast<uint16_t>(get.Int(1));
  out->flags = static_cast<uint16_t>(get.Int(2));
  return NERR_Success;
}

uint32_t EmbeddedDomain::GetAccount(const std::string& name, Account* out) {
  std::lock_guard<std::mutex> lock(mu_);
  return FindAccount(name.c_str(), out);
}

uint32_t EmbeddedDomain::ListAccounts(std::vector<Account>* out) {
  std::lock_guard<std::mutex> lock(mu_);
  out->clear();
  // The second sort key gives a fixed order to names that are equal but for case.
  Stmt list(db_, "SELECT name, priv, flags FROM accounts ORDER BY name COLLATE NOCASE, name");
  int rc;
  while ((rc = list.Step()) == SQLITE_ROW) {
    out->push_back(Account{std::string(list.Text(0)), static_cast<uint16_t>(list.Int(1)),
                           static_cast<uint16_t>(list.Int(2))});
  }
  // After a failure midway, out still holds the rows read so far, so the return code decides
  // whether the list is whole.
  return rc == SQLITE_DONE ? NERR_Success : Fail(rc, "cannot list the users");
}

uint32_t EmbeddedDomain::AppendAudit(uint32_t time, uint16_t type, const char* user,
                                     const char* computer, int64_t* id) {
  std::lock_guard<std::mutex> lock(mu_);
  // Size 0 means a name does not fit an entry, and nothing is stored. Otherwise the size goes into
  // the row, for example 26 for bob at WS1.
  uint32_t size = AuditEntrySize(computer, user);
  if (size == 0) {
    lastError_ = "audit names have at most 20 (user) and 15 (computer) characters";
    return NERR_InvalidParameter;
  }
  if (uint32_t rc = CheckWritable(); rc != 0) return rc;
  Stmt add(db_, "INSERT INTO audit(time, type, user, computer, size) VALUES(?1, ?2, ?3, ?4, ?5)");
  add.Bind(1, time);
  add.Bind(2, type);
  add.BindOptional(3, user);
  add.BindOptional(4, computer);
  add.Bind(5, size);
  int rc = add.Step();
  if (rc != SQLITE_DONE) return Fail(rc, "cannot append the audit entry");
  // The last row id belongs to the connection, so it must be read before mu_ is let go and another
  // insert replaces it.
  if (id != nullptr) *id = sqlite3_last_insert_rowid(db_);
  return NERR_Success;
}

uint32_t EmbeddedDomain::ListAudit(uint32_t limit, std::vector<AuditRow>* out) {
  std::lock_guard<std::mutex> lock(mu_);
  out->clear();
  Stmt list(db_, "SELECT id, time, type, user, computer FROM audit ORDER BY id DESC LIMIT ?1");
  // SQLite takes a negative LIMIT as no limit, while LIMIT 0 would return no rows, so the caller's
  // 0 becomes -1.
  list.Bind(1, limit == 0 ? int64_t{-1} : int64_t{limit});
  int rc;
  while ((rc = list.Step()) == SQLITE_ROW) {
    AuditRow row;
    row.id = list.Int(0);
    row.time = static_cast<uint32_t>(list.Int(1));
    row.type = static_cast<uint16_t>(list.Int(2));
    if (!list.IsNull(3)) row.user = std::string(list.Text(3));
    if (!list.IsNull(4)) row.computer = std::string(list.Text(4));
    out->push_back(std::move(row));
  }
  return rc == SQLITE_DONE ? NERR_Success : Fail(rc, "cannot list the audit trail");
}

uint32_t EmbeddedDomain::ClearAudit() {
  std::lock_guard<std::mutex> lock(mu_);
  return ExecWrite("DELETE FROM audit", "cannot clear the audit trail");
}

uint32_t EmbeddedDomain::GetAuditMax(uint32_t* out) {
  std::lock_guard<std::mutex> lock(mu_);
  *out = 0;
  Stmt get(db_, "SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'audit_max'");
  int rc = get.Step();
  if (rc == SQLITE_DONE) return NERR_Success;
  if (rc != SQLITE_ROW) return Fail(rc, "cannot read the trail's maximum size");
  // Clamped to 32 bits: -5 gives 0 and 5000000000 gives 4294967295. A store without the row has
  // already returned 0 with success.
  const int64_t v = get.Int(0);
  *out = v < 0 ? 0 : v > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(v);
  return NERR_Success;
}

uint32_t EmbeddedDomain::SetAuditMax(uint32_t max) {
  std::lock_guard<std::mutex> lock(mu_);
  if (max < kMinAuditMax || max > kMaxAuditMax) {
    lastError_ = "the trail keeps " + std::to_string(kMinAuditMax) + " to " +
                 std::to_string(kMaxAuditMax) + " entries";
    return NERR_InvalidParameter;
  }
  if (uint32_t rc = CheckWritable(); rc != 0) return rc;
  // IMMEDIATE takes the write lock here, so a busy store is reported before anything has changed
  // and there is nothing to roll back.
  int rc = Exec(db_, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return Fail(rc, "cannot change the trail's maximum size");
  // The trigger (also on stores made before it existed) and the value,
  // then the entries beyond the new maximum, in one transaction.
  const std::string sql = std::string(kTrimTrigger) +
                          "INSERT OR REPLACE INTO meta(key, value) VALUES('audit_max', '" +
                          std::to_string(max) +
                          "');"
                          "DELETE FROM audit WHERE id <= (SELECT max(id) FROM audit) - " +
                          std::to_string(max) + ";";
  // With newest id 1500 and max 1000, ids up to 500 go and 501 to 1500 stay. On an empty trail
  // max(id) is NULL, the comparison is not true and nothing is deleted.
  rc = Exec(db_, sql.c_str());
  if (rc == SQLITE_OK) rc = Exec(db_, "COMMIT");
  if (rc != SQLITE_OK) {
    // Fail comes before the ROLLBACK, which would replace the connection's error state.
    uint32_t code = Fail(rc, "cannot change the trail's maximum size");
    (void)Exec(db_, "ROLLBACK");
    return code;
  }
  return NERR_Success;
}

uint32_t EmbeddedDomain::ListAlerts(std::vector<AlertRow>* out) {
  std::lock_guard<std::mutex> lock(mu_);
  return ReadAlerts(out);
}

uint32_t EmbeddedDomain::TakeAlerts(std::vector<AlertRow>* out) {
  std::lock_guard<std::mutex> lock(mu_);
  out->clear();
  if (uint32_t rc = CheckWritable(); rc != 0) return rc;
  // Reading and deleting share one write transaction, so an alert raised meanwhile by another
  // connection cannot be deleted unread.
  int rc = Exec(db_, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return Fail(rc, "cannot take the alerts");
  uint32_t code = ReadAlerts(out);
  if (code == NERR_Success) {
    rc = Exec(db_, "DELETE FROM alerts");
    if (rc == SQLITE_OK) rc = Exec(db_, "COMMIT");
    if (rc != SQLITE_OK) code = Fail(rc, "cannot take the alerts");
  }
  // The rollback leaves the alerts in the store, so out is emptied too; otherwise the caller would
  // handle them now and again at the next call.
  if (code != NERR_Success) {
    (void)Exec(db_, "ROLLBACK");
    out->clear();
  }
  return code;
}

uint32_t EmbeddedDomain::ReadAlerts(std::vector<AlertRow>* out) {
  out->clear();
  Stmt list(db_, "SELECT id, event, record FROM alerts ORDER BY id");
  int rc;
  while ((rc = list.Step()) == SQLITE_ROW) {
    AlertRow row;
    row.id = list.Int(0);
    row.eventName = std::string(list.Text(1));
    const auto* p = static_cast<const uint8_t*>(list.Blob(2));
    // SQLite gives a null pointer for an empty blob as well as for NULL; both leave the record
    // empty.
    if (p != nullptr) row.record.assign(p, p + list.Bytes(2));
    out->push_back(std::move(row));
  }
  return rc == SQLITE_DONE ? NERR_Success : Fail(rc, "cannot list the alerts");
}

uint32_t EmbeddedDomain::ClearAlerts() {
  std::lock_guard<std::mutex> lock(mu_);
  return ExecWrite("DELETE FROM alerts", "cannot clear the alerts");
}

}  // namespace gravelock::lanserver
