// An in-memory domain for the Samba backend's tests: the same answers as
// the directory (names ignoring case, UPNs, name@realm), a record of every
// change asked for, and a controller that can be made unreachable.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lanserver/lanserver.h"
#include "lanserver/records.h"
#include "lanserver/samba/directory.h"
#include "lanserver/samba/samba_sources.h"

namespace gravelock::lanserver::samba {

// Answers directory calls from a Shared struct that it points to but does not own, so a test can
// keep the struct, change accounts or faults between calls, and look at the counters and recorded
// changes afterwards. Shared must outlive the object. Accounts are found by name in Find and by DN
// in ChangeControl. The event source further down splits its state the same way.
class FakeDirectory final : public Directory {
 public:
  struct Change {
    std::string name;
    uint32_t from;
    uint32_t to;
  };
  struct Shared {
    struct Account {
      DirectoryAccount a;
      std::string upn;
    };
    std::vector<Account> accounts;
    std::string realm = "GL.TEST";
    std::vector<Change> changes;
    // Calls that return a code then give NERR_DCNotFound and DomainIdentity gives an empty string;
    // ControllerName and Describe still answer.
    bool away = false;     // the controller cannot be reached
    // Looked at by Find alone, and after away.
    bool failing = false;  // it answers every search with an error
    bool pdcEmulator = true;
    std::string name = "DC1";                  // the controller's name
    std::string pdcHost;                       // the role holder's DNS name ("": none found)
    std::map<std::string, std::string> hosts;  // controller name -> DNS name
    // This controller's own record of failures, by DN (absent: none).
    std::map<std::string, BadPasswordRecord> badPasswords;
    bool keepsFailures = false;  // a lockout threshold applies (none, as provisioned)
    bool recordsAway = false;    // its records of failures cannot be read
    // The three counters go up before the fault checks, so calls that fail are counted too.
    int hostsAsked = 0;
    int finds = 0;
    int badPasswordReads = 0;
    void Add(const std::string& name, uint32_t control = 0x200, uint32_t rid = 0,
             bool admin = false, std::string upn = {}) {
      Account acc;
      acc.a.name = name;
      // Must match the keys used in badPasswords: "anna" becomes "CN=anna,CN=Users,DC=gl,DC=test".
      acc.a.dn = "CN=" + name + ",CN=Users,DC=gl,DC=test";
      acc.a.control = control;
      // A rid of 0 asks for one by position: the first account gets 1100, the second 1101.
      acc.a.rid = rid != 0 ? rid : 1100 + static_cast<uint32_t>(accounts.size());
      acc.a.admin = admin;
      acc.upn = std::move(upn);
      accounts.push_back(std::move(acc));
    }
    // Compares case exactly, unlike Find. The pointer goes into the vector, so a later Add may
    // leave it dangling.
    Account* Get(const std::string& name) {
      for (Account& acc : accounts) {
        if (acc.a.name == name) return &acc;
      }
      return nullptr;
    }
  };
  explicit FakeDirectory(Shared* shared) : s_(shared) {}

  uint32_t Find(std::string_view name, DirectoryAccount* out) override {
    ++s_->finds;
    if (s_->away) return NERR_DCNotFound;
    if (s_->failing) return NERR_InternalError;
    const std::string n(name);
    const size_t at = n.rfind('@');
    const bool ownRealm = at != std::string::npos && EqualsIgnoreCase(n.substr(at + 1), s_->realm);
    for (const auto& acc : s_->accounts) {
      if (EqualsIgnoreCase(acc.a.name, n) || (!acc.upn.empty() && EqualsIgnoreCase(acc.upn, n)) ||
          (ownRealm && EqualsIgnoreCase(acc.a.name, n.substr(0, at)))) {
        *out = acc.a;
        return NERR_Success;
      }
    }
    return NERR_UserNotFound;
  }
  uint32_t ChangeControl(const DirectoryAccount& account, uint32_t from, uint32_t to) override {
    if (s_->away) return NERR_DCNotFound;
    // The stored value must equal from, whatever account.control says. With 0x200 stored, a call
    // from 0x210 fails and records no change.
    for (auto& acc : s_->accounts) {
      if (acc.a.dn != account.dn) continue;
      if (acc.a.control != from) return NERR_InternalError;  // changed meanwhile
      acc.a.control = to;
      s_->changes.push_back(Change{acc.a.name, from, to});
      return NERR_Success;
    }
    return NERR_UserNotFound;
  }
  std::string DomainIdentity() override { return s_->away ? std::string() : "010400000000000515"; }
  uint32_t IsPdcEmulator(bool* yes) override {
    if (s_->away) return NERR_DCNotFound;
    *yes = s_->pdcEmulator;
    return NERR_Success;
  }
  uint32_t PdcEmulatorHost(std::string* host) override {
    if (s_->away) return NERR_DCNotFound;
    // Independent of pdcEmulator, so a test sets the two separately.
    if (s_->pdcHost.empty()) return NERR_InternalError;
    *host = s_->pdcHost;
    return NERR_Success;
  }
  uint32_t ControllerHost(std::string_view name, std::string* host) override {
    ++s_->hostsAsked;
    if (s_->away) return NERR_DCNotFound;
    // Exact case here, since the map compares its keys as they are.
    auto it = s_->hosts.find(std::string(name));
    if (it == s_->hosts.end()) return NERR_UserNotFound;
    *host = it->second;
    return NERR_Success;
  }
  uint32_t ReadBadPassword(const std::string& dn, BadPasswordRecord* out) override {
    ++s_->badPasswordReads;
    if (s_->away || s_->recordsAway) return NERR_DCNotFound;
    auto it = s_->badPasswords.find(dn);
    *out = it == s_->badPasswords.end() ? BadPasswordRecord{} : it->second;
    // Set after the copy, so it overrides the stored record's own value and also applies to a DN
    // with no record.
    out->kept = s_->keepsFailures;
    return NERR_Success;
  }
  std::string ControllerName() override { return s_->name; }
  std::string Describe() override { return "fake directory " + s_->name; }

 private:
  Shared* s_;
};

// Events handed in by the test, with a place that counts them.
class FakeEventSource final : public EventSource {
 public:
  struct Shared {
    std::vector<RawEvent> events;
    // Index of the next event. It lives here, so a new source on the same Shared goes on where the
    // last one stopped.
    size_t read = 0;
  };
  explicit FakeEventSource(Shared* shared) : s_(shared) {}
  uint32_t Read(std::vector<RawEvent>* out, size_t max, bool* more) override {
    size_t n = 0;
    // Three events with max 2 give two and *more true, then one and *more false.
    while (s_->read < s_->events.size() && n < max) {
      out->push_back(s_->events[s_->read++]);
      ++n;
    }
    *more = s_->read < s_->events.size();
    return NERR_Success;
  }
  int fd() override { return -1; }
  std::string Describe() const override { return "fake journals"; }
  std::string Place() override { return "FAKE " + std::to_string(s_->read) + "\n"; }
  uint32_t Resume(const std::string& place) override {
    if (place.rfind("FAKE ", 0) != 0) return NERR_InvalidParameter;
    // The number ends at the newline that Place adds. An index past the last event simply leaves
    // nothing to read.
    s_->read = std::stoul(place.substr(5));
    return NERR_Success;
  }

 private:
  Shared* s_;
};

}  // namespace gravelock::lanserver::samba
