// The six LAN Server network API operations the programs use, behind one
// interface, with their call shapes: a size query passes no buffer and gets
// 2123 with the size needed; reads fill the caller's buffer. Every call
// returns 0 or a LAN Server (or OS/2) code.
//
// Implementations: EmbeddedDomain (SQLite store, the default) and, for
// tests, testing/fake_lanserver.h. Calls may come from several threads;
// each implementation serialises what it must.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gravelock::lanserver {

constexpr uint32_t NERR_Success = 0;
constexpr uint32_t NERR_NetworkBusy = 54;  // store busy past the bounded wait
constexpr uint32_t NERR_BadNetPath = 53;   // unknown server name
constexpr uint32_t NERR_InvalidParameter = 87;
constexpr uint32_t ERROR_INVALID_LEVEL = 124;  // information level not offered
constexpr uint32_t NERR_BufTooSmall = 2123;
constexpr uint32_t NERR_InternalError = 2140;
constexpr uint32_t NERR_BadEventName = 2143;
constexpr uint32_t NERR_UserNotFound = 2221;
// The account is held by another directory (NSS, LDAP), not by this
// server's own files: it is never changed here.
constexpr uint32_t NERR_NotPrimary = 2226;
constexpr uint32_t NERR_UserExists = 2224;
constexpr uint32_t NERR_UASNotStarted = 2227;  // no store at all
constexpr uint32_t NERR_DiskIO = 2229;
constexpr uint32_t NERR_InvalidDatabase = 2247;  // store damaged
constexpr uint32_t NERR_DCNotFound = 2453;
// Store not writable by this user; on the host backend also an account
// that is never locked.
constexpr uint32_t ERROR_ACCESS_DENIED = 5;

// Audit handle: time, last flags, offset, record offset. Set to 0, 0, -1,
// -1 it starts a read at the newest entry (the oldest, reading forwards).
// A read that returns entries leaves in it where that read ended; passing
// it to the next read in the same direction reads on from there (see
// NetAuditRead). Its words mean nothing else to a caller.
struct AuditHandle {
  uint32_t time = 0;
  uint32_t lastFlags = 0;
  uint32_t offset = 0xFFFFFFFF;
  uint32_t recordOffset = 0xFFFFFFFF;
};
constexpr uint32_t LOGFLAGS_BACKWARD = 0x0001;  // newest entry first

// Audit entry layout (all little-endian):
//   0  u16 length of the whole entry (even), 2 u16 reserved,
//   4  u32 time, 8 u16 type, 10 u16 data offset from the entry start,
//   data..., then u16 length again as the entry's last two bytes.
// For types 3 and 14 the data begin with two u16 offsets counted from the
// start of the data: computer name, then user name; 0 = absent. Names are
// NUL-terminated.
constexpr uint16_t AE_BADPW = 3;           // connection refused: bad password
constexpr uint16_t AE_LOGON = 14;          // a user logged on
constexpr uint32_t kAuditLength = 0;       // u16, and again in the entry's last two bytes
constexpr uint32_t kAuditTime = 4;         // u32
constexpr uint32_t kAuditType = 8;         // u16
constexpr uint32_t kAuditDataOffset = 10;  // u16
constexpr uint32_t kAuditHeaderSize = 12;
constexpr uint32_t kMaxUserName = 20;      // LAN Server user names
constexpr uint32_t kMaxComputerName = 15;  // and computer names

// User information, level 2 (service and tools) and level 11 (console).
// Fixed layouts of this layer; only the named fields are meaningful.
constexpr uint32_t kUserInfo2Size = 44;
constexpr uint32_t kUserInfo2Name = 0;    // 21 bytes, NUL-terminated
constexpr uint32_t kUserInfo2Priv = 38;   // u16
constexpr uint32_t kUserInfo2Flags = 40;  // u16
constexpr uint32_t kUserInfo11Size = 36;
constexpr uint32_t kUserInfo11Name = 0;   // 21 bytes
constexpr uint32_t kUserInfo11Priv = 30;  // u16
constexpr uint16_t USER_PRIV_GUEST = 0;
constexpr uint16_t USER_PRIV_USER = 1;
constexpr uint16_t USER_PRIV_ADMIN = 2;
constexpr uint16_t UF_ACCOUNTDISABLE = 0x0002;
constexpr uint16_t PARMNUM_FLAGS = 8;  // NetUserSetInfo level 2: flags word only

// Workstation information, level 1.
constexpr uint32_t kWkstaInfo1Size = 68;
constexpr uint32_t kWkstaInfo1Computer = 0;  // 16 bytes
constexpr uint32_t kWkstaInfo1User = 16;     // 33 bytes
constexpr uint32_t kWkstaInfo1Domain = 49;   // 16 bytes
constexpr uint32_t kMaxDomainName = 15;

// The administrative alert record raised for a disabled account.
constexpr uint32_t kAlertSize = 542;

// Where a backend reports what the caller's log should show (a line
// each, already safe to log): accounts it will never change and why, names
// it passes over. Called on the thread that made the LanServer call.
class NoteSink {
 public:
  virtual ~NoteSink() = default;
  virtual void Note(std::string_view line) = 0;
};

class LanServer {
 public:
  virtual ~LanServer() = default;

  // Optional parts a backend may offer; the defaults offer nothing.
  //
  // A descriptor that polls readable when new audit entries may be
  // waiting (read them with NetAuditRead; the backend clears it), or -1.
  // Only poll() it; never read it.
  virtual int AuditReadinessFd() { return -1; }
  // Once that descriptor polls readable: takes in what made it so and
  // says whether NetAuditRead may find new entries; false when it was
  // only something that makes none (another program's message). Takes
  // nothing away from the next read. True when the backend cannot tell.
  virtual bool AuditNewsWaiting() { return true; }
  // How often to ask AuditNewsWaiting while the descriptor stays quiet,
  // for a backend whose descriptor turns readable late; -1: only when it
  // turns readable.
  virtual int AuditAskEveryMs() { return -1; }
  // Notes written before a sink was set are kept and given to it when it
  // is set. nullptr drops the sink.
  virtual void SetNoteSink(NoteSink* sink) { (void)sink; }
  // The monitor service's state file for this backend's store (beside the
  // store, or in the backend's state directory), and the store's identity:
  // the same for every open of one store, another for any other store
  // (one made again at the same path included). Empty: the backend keeps
  // no state.
  virtual std::string ServiceStatePath() { return {}; }
  virtual std::string StoreIdentity() { return {}; }
  // A backend that keeps its own place in the sources its trail comes
  // from hands it out here, to be saved with the service's state in the
  // same write, so both always agree; "" when its trail is a store's own.
  // ResumeAuditPlace gives a saved place back before the first read, so
  // what was written while no service ran is read once. 0, or a code (the
  // place was not taken; the backend starts as without one).
  virtual std::string AuditPlace() { return {}; }
  // A backend that reads failures for names that are no account counts
  // them: true with *count (since it opened); false when it keeps no such
  // figure. For the service's figures; the main thread's.
  virtual bool InvalidNameFailures(uint64_t* count) {
    (void)count;
    return false;
  }
  [[nodiscard]] virtual uint32_t ResumeAuditPlace(std::string_view place) {
    (void)place;
    return 0;
  }

  // True when this backend refuses every change of user, whatever the
  // account's state, for as long as it is open (the host backend's
  // never_lock): a caller need not prepare for a change that cannot come.
  // The refused NetUserSetInfo still says why, as for any other account.
  // False when it may change it, or cannot tell.
  virtual bool RefusesEveryChange(const char* user) {
    (void)user;
    return false;
  }
  // Logins reported from outside the backend's own sources (the PAM
  // module, through the service's module socket). TakesLoginReports: the
  // backend counts them at all. ReportLogin takes one: a wrong password
  // (failure) or a logon of user from source (an address, or
  // "local:NAME"), seen by the PAM service named; it becomes an entry of
  // the trail as the backend's own events do, so it is counted by the one
  // rule every entry goes through. 0 when taken (or, for a name that is no
  // account, counted in the backend's figures), 1 when the backend's own
  // sources already count this service's logins (passed over), 2 when too
  // many wait to be counted, 124 when it takes no reports. Any thread.
  virtual bool TakesLoginReports() { return false; }
  [[nodiscard]] virtual uint32_t ReportLogin(bool failure, std::string_view user,
                                             std::string_view source, std::string_view service) {
    (void)failure;
    (void)user;
    (void)source;
    (void)service;
    return ERROR_INVALID_LEVEL;
  }

  // Fills buf (bufSize bytes) with whole entries, newest first when flags
  // has LOGFLAGS_BACKWARD (oldest first otherwise); *bytesRead is the
  // number of bytes filled, *totalAvailable (when given) the size of the
  // whole trail. An empty trail is 0 with 0 bytes. A null buffer, or one
  // too small for even the first entry, is 2123 with nothing filled. A
  // null handle or bytesRead is 87. Every call, on every backend: a server
  // that is not served here is 53.
  //
  // Reading on: a fresh handle (0, 0, -1, -1) starts at the newest entry
  // (the oldest forwards). A read that returns entries stores in *handle
  // where it ended, so the next read with that handle and the same
  // direction goes on with the entries that follow: none skipped, none
  // given twice, whatever was appended meanwhile (appends never move what
  // a handle points at). When nothing follows, the read is 0 with 0 bytes
  // and the handle stays as it was. A read that returns nothing (an error,
  // 2123) leaves the handle as it was too.
  virtual uint32_t NetAuditRead(const char* server, AuditHandle* handle, uint32_t flags,
                                uint8_t* buf, uint32_t bufSize, uint32_t* bytesRead,
                                uint32_t* totalAvailable) = 0;

  // level 2 or 11 (others: 124). buf null (or too small): 2123 with
  // *totalAvailable the size needed; unknown user: 2221 with
  // *totalAvailable 0 (names compared ignoring case).
  virtual uint32_t NetUserGetInfo(const char* server, const char* user, uint16_t level,
                                  uint8_t* buf, uint32_t bufSize, uint32_t* totalAvailable) = 0;

  // level 2 with PARMNUM_FLAGS: buf holds the 2-byte flags word
  // (little-endian); only that word is written. Other levels 124; another
  // parameter number or bufSize below 2: 87; unknown user 2221.
  virtual uint32_t NetUserSetInfo(const char* server, const char* user, uint16_t level,
                                  const uint8_t* buf, uint32_t bufSize, uint16_t parmNum) = 0;

  // Stores the alert record (1 to kAlertSize bytes, else 87) under the
  // event name (1 to 16 characters, else 2143).
  virtual uint32_t NetAlertRaise(const char* eventName, const uint8_t* buf, uint32_t bufSize,
                                 uint32_t timeoutMs) = 0;

  // level 1 (others: 124): computer name, logged-on user, logon domain.
  // buf null or below kWkstaInfo1Size: 2123 with *totalAvailable the size.
  virtual uint32_t NetWkstaGetInfo(const char* server, uint16_t level, uint8_t* buf,
                                   uint32_t bufSize, uint32_t* totalAvailable) = 0;

  // The domain controller's name, "\\NAME", NUL-terminated (18 bytes hold
  // any 15-character name); 2123 when buf is too small. domain null or
  // empty means the logon domain; any other domain than that is 2453.
  virtual uint32_t NetGetDCName(const char* server, const char* domain, uint8_t* buf,
                                uint32_t bufSize) = 0;
};

// The network API module: this layer built as a shared library that the
// console loads at run time (dlopen) and whose procedures it looks up by
// name (dlsym). Each procedure does what the operation of the same name
// does, on the backend OpenLanServer chooses (opened at the first call;
// when it cannot be opened every call answers that code).
constexpr const char kNetApiModule[] = "libgrvknetapi.so";
constexpr const char kNetUserGetInfoProc[] = "NETUSERGETINFO";
constexpr const char kNetWkstaGetInfoProc[] = "NETWKSTAGETINFO";
constexpr const char kNetGetDCNameProc[] = "NETGETDCNAME";
using NetUserGetInfoProc = uint32_t (*)(const char* server, const char* user, uint16_t level,
                                        uint8_t* buf, uint32_t bufSize, uint32_t* totalAvailable);
using NetWkstaGetInfoProc = uint32_t (*)(const char* server, uint16_t level, uint8_t* buf,
                                         uint32_t bufSize, uint32_t* totalAvailable);
using NetGetDCNameProc = uint32_t (*)(const char* server, const char* domain, uint8_t* buf,
                                      uint32_t bufSize);

}  // namespace gravelock::lanserver
