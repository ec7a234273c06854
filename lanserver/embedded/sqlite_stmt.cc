// SQLite result codes as LAN Server codes.
#include "lanserver/embedded/sqlite_stmt.h"

#include "lanserver/lanserver.h"
#include "platform/errors.h"

namespace gravelock::lanserver {

uint32_t FromSqlite(int code) {
  switch (code & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return NERR_Success;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return NERR_NetworkBusy;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
      return NERR_InvalidDatabase;
    case SQLITE_FULL:
      return platform::ERROR_DISK_FULL;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      return NERR_DiskIO;
    case SQLITE_NOMEM:
      return platform::ERROR_NOT_ENOUGH_MEMORY;
    default:
      return NERR_InternalError;
  }
}

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

}  // namespace gravelock::lanserver
