// The host's own accounts as the host backend sees them: who exists, who
// is local (in /etc/passwd), whose password is locked, when an account
// expires, who is an administrator; and the two changes the backend makes,
// through the shadow tools (usermod), which take the shadow files' locks
// and replace them whole, so a change never races another administrator's
// tool or leaves /etc/shadow half written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lanserver/host/account_files.h"

namespace gravelock::lanserver {

constexpr int64_t kNoExpiry = -1;

struct HostAccount {
  std::string name;  // as the passwd database spells it
  uint32_t uid = 0;
  bool local = false;     // in the local files, not only through NSS
  bool locked = false;    // the password is locked ('!')
  int64_t expire = kNoExpiry;  // the shadow expiry day (days since 1970), or none
  bool admin = false;     // uid 0 or member of the administrators' group
};

// One change of an account's state, made in one usermod call; each part
// only when asked.
struct AccountChange {
  bool lock = false;              // lock the password ('!')
  bool unlock = false;            // unlock it
  std::optional<int64_t> expire;  // set the expiry day (kNoExpiry: none)
  bool empty() const { return !lock && !unlock && !expire; }
};

class HostAccounts {
 public:
  virtual ~HostAccounts() = default;
  // Exact name first, else the one local account equal ignoring ASCII
  // case. 0, or 2221 when there is none.
  [[nodiscard]] virtual uint32_t Find(std::string_view name, HostAccount* out) = 0;
  // Find with the password state read from the shadow file now, for
  // right before a change: what is saved to restore is never stale.
  [[nodiscard]] virtual uint32_t FindFresh(std::string_view name, HostAccount* out) {
    return Find(name, out);
  }
  // Makes the change (nothing for an empty one). 0, or 2140 when the
  // tool failed.
  [[nodiscard]] virtual uint32_t Change(const std::string& name, const AccountChange& change) = 0;
  // Every name in the local files.
  virtual std::vector<std::string> LocalNames() = 0;
  // Today as a shadow day number.
  virtual int64_t Today() = 0;
  // True for an account of the system, not of a person (IsSystemAccount).
  virtual bool IsSystem(const std::string& name) = 0;
};

// The first uid of a person's account: UID_MIN in a login.defs text
// (decimal, or 0x hexadecimal as the shadow tools read it), 1000 without
// one.
uint32_t UidMinOf(std::string_view loginDefs);

// An account of the system: a uid below uidMin, or a nologin shell.
// (Debian's login.defs leaves SYS_UID_MAX commented out, so the line
// between the two is UID_MIN.)
bool IsSystemAccount(uint32_t uid, std::string_view shell, uint32_t uidMin);

// A shadow day number as the shadow tools take it: "2099-01-01".
std::string ShadowDayText(int64_t day);

// The expiry day a full disable sets: 1970-01-02, long past.
constexpr int64_t kDisabledExpiry = 1;

// True when an account with this state cannot log in: the password is
// locked, or the expiry day has come.
bool IsDisabledState(const HostAccount& a, int64_t today);

// The real accounts: the local files (passwd, shadow, group; read again
// only when one changes, see account_files.h) for the local accounts and
// their state, NSS for the others, usermod for changes.
std::unique_ptr<HostAccounts> MakeSystemHostAccounts(const std::string& adminGroup,
                                                     AccountFilePaths files = {});

}  // namespace gravelock::lanserver
