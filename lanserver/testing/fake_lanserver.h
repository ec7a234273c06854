// An in-memory LanServer for tests of the service, tools and console. It
// answers exactly as the embedded domain does (same records, same codes,
// same audit bytes), and adds what tests need: accounts and audit entries
// set up directly, hostile raw audit bytes, the raised alerts kept, failure
// injection, a hook inside every call, and call counters.
//
// Threads: every operation and every setter may be called from any thread;
// state is guarded by one mutex. The hook runs before that mutex is taken,
// so a hook that blocks one caller leaves the others running. SetHook
// itself must not race with operations.
//
// NetAuditRead and NetUserGetInfo allocate nothing: the trail is one
// contiguous buffer in append order with an index of entry starts.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lanserver/lanserver.h"

namespace gravelock::lanserver {

class FakeLanServer final : public LanServer {
 public:
  enum class Op : int {
    kAuditRead = 0,
    kUserGetInfo,
    kUserSetInfo,
    kAlertRaise,
    kWkstaGetInfo,
    kGetDCName,
  };
  static constexpr int kOpCount = 6;

  struct RaisedAlert {
    std::string eventName;
    std::array<uint8_t, kAlertSize> record{};  // zero-padded past `size`
    uint32_t size = 0;
    uint32_t timeoutMs = 0;
  };

  // Computer "SERVER", user "ADMIN", domain "DOMAIN", controller
  // "\\SERVER"; no accounts, empty trail.
  FakeLanServer();

  // --- accounts (names compared ignoring case) ---
  // False (nothing changed) when the name is empty, longer than 20
  // characters or already present.
  bool AddUser(std::string_view name, uint16_t priv = USER_PRIV_USER, uint16_t flags = 0);
  bool RemoveUser(std::string_view name);
  bool SetUserFlags(std::string_view name, uint16_t flags);
  bool SetUserPriv(std::string_view name, uint16_t priv);
  std::optional<uint16_t> UserFlags(std::string_view name) const;
  // True when the account exists and has UF_ACCOUNTDISABLE.
  bool IsDisabled(std::string_view name) const;
  // The account's flags are never changed from now on: NetUserSetInfo
  // returns 5 and RefusesEveryChange says so (as the host backend's
  // never_lock). False when there is no such account.
  bool NeverChange(std::string_view name);

  // --- audit trail (append order = oldest first) ---
  // Appends one entry in the layout of audit_entry.h; null names are
  // absent. False when a name is too long.
  // address: the whole source address the entry carries (null: none).
  bool AppendAudit(uint32_t time, uint16_t type, const char* user, const char* computer,
                   const char* address = nullptr);
  // Appends arbitrary bytes as one unit of the trail: reads hand it out
  // whole, where an entry would be, so hostile entries reach the reader
  // exactly as given.
  void AppendRawAudit(const uint8_t* bytes, size_t size);
  void ClearAudit();
  uint32_t AuditBytes() const;  // size of the whole trail

  // --- alerts ---
  std::vector<RaisedAlert> Alerts() const;
  size_t AlertCount() const;
  void ClearAlerts();

  // --- workstation and domain ---
  void SetWorkstation(std::string_view computer, std::string_view user, std::string_view domain);
  // With or without the leading "\\".
  void SetDCName(std::string_view name);

  // --- failures, hook, counters ---
  // The next `times` calls of op return code (outputs as for any failure:
  // bytes read and sizes 0) and change nothing.
  void FailNext(Op op, uint32_t code, int times = 1);
  // Every call of op returns code until ClearFailures.
  void FailAlways(Op op, uint32_t code);
  void ClearFailures();
  // Called at the start of every operation, on the caller's thread, before
  // any lock is taken. Empty function = none.
  void SetHook(std::function<void(Op)> hook);
  int Calls(Op op) const;
  void ResetCalls();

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
  bool RefusesEveryChange(const char* user) override;

 private:
  struct Account {
    std::string name;
    uint16_t priv = 0;
    uint16_t flags = 0;
    bool neverChanged = false;
  };
  struct Failure {
    uint32_t code = 0;
    int remaining = 0;  // -1 = always
  };

  // Counts the call, runs the hook, then takes the lock and returns the
  // injected code (0 = none) while holding it in *lock.
  uint32_t Enter(Op op, std::unique_lock<std::mutex>* lock);
  const Account* Find(std::string_view name) const;  // mu_ held
  Account* Find(std::string_view name);              // mu_ held
  void IndexAccounts();                              // mu_ held
  // Hashes an upper-case name, also as a string_view (no copy to look up).
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  bool ServedHere(const char* server) const;  // mu_ held

  std::function<void(Op)> hook_;
  std::array<std::atomic<int>, kOpCount> calls_{};

  mutable std::mutex mu_;
  // Guarded by mu_:
  std::vector<Account> accounts_;
  // Each account's place in accounts_ by its name in upper case: a look-up
  // costs the same with 10 accounts or 10,000 (the replay holds every
  // account a log names).
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> index_;
  std::vector<uint8_t> trail_;
  std::vector<uint32_t> starts_;  // offset of each unit in trail_
  uint64_t firstNumber_ = 1;      // number of the unit at starts_[0]
  std::vector<RaisedAlert> alerts_;
  std::string computer_;
  std::string user_;
  std::string domain_;
  std::string dcName_;  // without the leading "\\"
  std::array<Failure, kOpCount> failures_{};
};

}  // namespace gravelock::lanserver
