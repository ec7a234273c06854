// The embedded domain store's format: its version, its tables and the
// trigger that keeps the audit trail to its maximum size. Internal to the
// embedded domain.
#pragma once

namespace gravelock::lanserver {

// The value of the meta row "format".
inline constexpr const char* kStoreFormat = "1";

// Names are checked by byte length before they reach the store; the
// checks here keep hand-made rows from holding values no reader expects.
inline constexpr const char* kSchema =
    "CREATE TABLE meta(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL);"
    "CREATE TABLE accounts("
    " name TEXT NOT NULL COLLATE NOCASE UNIQUE,"
    " priv INTEGER NOT NULL CHECK(priv BETWEEN 0 AND 2),"
    " flags INTEGER NOT NULL CHECK(flags BETWEEN 0 AND 65535));"
    "CREATE TABLE audit("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " time INTEGER NOT NULL CHECK(time BETWEEN 0 AND 4294967295),"
    " type INTEGER NOT NULL CHECK(type BETWEEN 0 AND 65535),"
    " user TEXT, computer TEXT,"
    " size INTEGER NOT NULL);"
    "CREATE TABLE alerts("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " event TEXT NOT NULL, record BLOB NOT NULL);"
    // The size of the whole trail, kept by the store itself (also for rows
    // changed by other tools), so a read need not add up every entry.
    "CREATE TABLE audit_total(id INTEGER PRIMARY KEY CHECK(id = 1), bytes INTEGER NOT NULL);"
    "INSERT INTO audit_total VALUES(1, 0);"
    "CREATE TRIGGER audit_added AFTER INSERT ON audit BEGIN"
    " UPDATE audit_total SET bytes = bytes + NEW.size WHERE id = 1; END;"
    "CREATE TRIGGER audit_removed AFTER DELETE ON audit BEGIN"
    " UPDATE audit_total SET bytes = bytes - OLD.size WHERE id = 1; END;"
    "CREATE TRIGGER audit_resized AFTER UPDATE OF size ON audit BEGIN"
    " UPDATE audit_total SET bytes = bytes - OLD.size + NEW.size WHERE id = 1; END;";

// The trail's maximum size, kept by the store itself for every writer: an
// append drops the entries that fall more than audit_max entries behind
// it, oldest first. Ids only grow (AUTOINCREMENT), so that is one short
// range at the start of the table. Added to older stores when their owner
// opens them.
inline constexpr const char* kTrimTrigger =
    "CREATE TRIGGER IF NOT EXISTS audit_trim AFTER INSERT ON audit BEGIN"
    " DELETE FROM audit WHERE id <= NEW.id -"
    " (SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'audit_max'); END;";

}  // namespace gravelock::lanserver
