// Small wrappers over SQLite used by the embedded domain: a prepared
// statement that finalises itself, with bound parameters only (no SQL is
// ever built from names), and the mapping of SQLite result codes to the
// LAN Server codes the callers see. Internal to lanserver/.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gravelock::lanserver {

// SQLITE_BUSY/LOCKED -> 54, READONLY/PERM/AUTH -> 5, CORRUPT/NOTADB/FORMAT
// -> 2247, FULL -> 112, IOERR/CANTOPEN -> 2229, NOMEM -> 8, others -> 2140.
uint32_t FromSqlite(int code);

class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  void Bind(int i, int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, i, v);
  }
  void Bind(int i, std::string_view v) {
    if (rc_ == SQLITE_OK) {
      rc_ = sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
  }
  // Null pointer binds SQL NULL.
  void BindOptional(int i, const char* v) {
    if (rc_ != SQLITE_OK) return;
    rc_ = v == nullptr ? sqlite3_bind_null(stmt_, i)
                       : sqlite3_bind_text(stmt_, i, v, -1, SQLITE_TRANSIENT);
  }
  void BindBlob(int i, const void* data, int size) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_blob(stmt_, i, data, size, SQLITE_TRANSIENT);
  }

  // SQLITE_ROW, SQLITE_DONE or an error; a binding error is returned here.
  int Step() {
    if (rc_ != SQLITE_OK) return rc_;
    return sqlite3_step(stmt_);
  }

  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  bool IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::string_view Text(int col) const {
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p == nullptr ? std::string_view()
                        : std::string_view(reinterpret_cast<const char*>(p), n);
  }
  const void* Blob(int col) const { return sqlite3_column_blob(stmt_, col); }
  int Bytes(int col) const { return sqlite3_column_bytes(stmt_, col); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Runs SQL that takes no parameters and returns no rows.
int Exec(sqlite3* db, const char* sql);

}  // namespace gravelock::lanserver
