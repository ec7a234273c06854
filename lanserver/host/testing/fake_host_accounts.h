// In-memory accounts for the host backend's tests: the same answers as the
// system's accounts, without touching /etc/passwd or /etc/shadow.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lanserver/host/host_accounts.h"
#include "lanserver/lanserver.h"
#include "platform/ascii.h"

namespace gravelock::lanserver {

class FakeHostAccounts final : public HostAccounts {
 public:
  struct Shared {
    std::map<std::string, HostAccount> accounts;
    int64_t today = 20000;
    int disables = 0;
    int enables = 0;
    bool failTool = false;
    int finds = 0;                              // Find and FindFresh calls
    std::map<std::string, std::string> shells;  // none: /bin/bash
    // Called inside every Change before it takes effect, as usermod's run
    // takes its time (a test holds it there); none: nothing.
    std::function<void(const std::string& name)> duringChange;
  };
  explicit FakeHostAccounts(Shared* shared) : s_(shared) {}

  uint32_t Find(std::string_view name, HostAccount* out) override {
    ++s_->finds;
    auto it = s_->accounts.find(std::string(name));
    if (it == s_->accounts.end()) {
      int matches = 0;
      for (auto i = s_->accounts.begin(); i != s_->accounts.end(); ++i) {
        if (i->second.local &&
            platform::EqualsIgnoringAsciiCase(i->first.c_str(), std::string(name).c_str())) {
          it = i;
          ++matches;
        }
      }
      if (matches != 1) return NERR_UserNotFound;
    }
    *out = it->second;
    return NERR_Success;
  }
  // Counted as a disable when it locks, as an enable when it unlocks or
  // only sets the expiry.
  uint32_t Change(const std::string& name, const AccountChange& change) override {
    if (s_->duringChange) s_->duringChange(name);
    if (s_->failTool) return NERR_InternalError;
    ++(change.lock ? s_->disables : s_->enables);
    HostAccount& a = s_->accounts.at(name);
    if (change.lock) a.locked = true;
    if (change.unlock) a.locked = false;
    if (change.expire) a.expire = *change.expire;
    return NERR_Success;
  }
  std::vector<std::string> LocalNames() override {
    std::vector<std::string> out;
    for (const auto& [name, a] : s_->accounts) {
      if (a.local) out.push_back(name);
    }
    return out;
  }
  int64_t Today() override { return s_->today; }
  bool IsSystem(const std::string& name) override {
    auto it = s_->accounts.find(name);
    if (it == s_->accounts.end()) return false;
    auto shell = s_->shells.find(name);
    return IsSystemAccount(it->second.uid, shell == s_->shells.end() ? "/bin/bash" : shell->second,
                           1000);
  }

 private:
  Shared* s_;
};

}  // namespace gravelock::lanserver
