// The domain's accounts over libldap (see directory.h), built as the
// module ldap_module.h loads.
#include <ldap.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "lanserver/lanserver.h"
#include "lanserver/samba/directory.h"
#include "lanserver/samba/keytab_credentials.h"

namespace gravelock::lanserver::samba {
namespace {

// Finds a domain's accounts, changes their control bits and reads role owners and lockout records
// through libldap. The operations share one connection, which Connect opens and binds on first
// need; those that use it hold mutex_, and the private helpers count on that. A connection that
// breaks is dropped, so a later call starts a new one, and reads through Search and ReadBase also
// try once more themselves. The exported function at the end checks the settings and builds the
// object without connecting.
constexpr const char kInChain[] = "1.2.840.113556.1.4.1941";  // LDAP_MATCHING_RULE_IN_CHAIN

// Lets a unique_ptr own a search result. A search that fails can still hand back a message, so
// callers wrap the raw pointer before they look at the return code.
struct MessageFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using Message = std::unique_ptr<LDAPMessage, MessageFree>;

// GSSAPI asks nothing; any prompt is answered with nothing.
int Interact(LDAP*, unsigned, void*, void*) { return LDAP_SUCCESS; }

// A missing attribute and an empty value both give "". The length comes from the server's value,
// not from a terminator, because objectSid is binary and may hold zero bytes.
std::string FirstValue(LDAP* ld, LDAPMessage* entry, const char* attribute) {
  berval** values = ldap_get_values_len(ld, entry, attribute);
  if (values == nullptr) return {};
  std::string v =
      values[0] == nullptr ? std::string() : std::string(values[0]->bv_val, values[0]->bv_len);
  ldap_value_free_len(values);
  return v;
}

// Takes a whole decimal number from -2147483648 to 4294967295 and leaves *out alone otherwise.
// Text "-2147483646" gives 0x80000002. Longer numbers saturate in strtoll and then fail the range
// check.
bool ParseU32(const std::string& text, uint32_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || v < INT32_MIN || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);  // AD writes the bits as a signed 32-bit number
  return true;
}

// The parent of a DN: what follows its first unescaped comma.
std::string ParentOf(const std::string& dn) {
  // A backslash skips the character after it, so "CN=a\,b,DC=x" gives "DC=x". A DN without a plain
  // comma gives "".
  for (size_t i = 0; i < dn.size(); ++i) {
    if (dn[i] == '\\') {
      ++i;
    } else if (dn[i] == ',') {
      return dn.substr(i + 1);
    }
  }
  return {};
}

class LdapDirectory final : public Directory {
 public:
  // The cache name carries the object's address, so two directories alive in one process do not
  // overwrite each other's tickets.
  explicit LdapDirectory(LdapSettings settings)
      : s_(std::move(settings)),
        cache_("MEMORY:gravelock-" + std::to_string(reinterpret_cast<uintptr_t>(this))) {}
  ~LdapDirectory() override { Drop(); }

  uint32_t Find(std::string_view name, DirectoryAccount* out) override {
    std::lock_guard<std::mutex> guard(mutex_);
    std::string n(name);
    if (n.empty()) return NERR_UserNotFound;
    std::string filter = "(|(sAMAccountName=" + EscapeFilterValue(n) +
                         ")(userPrincipalName=" + EscapeFilterValue(n) + ")";
    const size_t at = n.rfind('@');
    if (at != std::string::npos && at > 0 && EqualsAscii(n.substr(at + 1), s_.realm)) {
      filter += "(sAMAccountName=" + EscapeFilterValue(n.substr(0, at)) + ")";
    }
    // The first bracket closes the "(|" opened above, the second the "(&" added here.
    filter = "(&(objectClass=user)" + filter + "))";
    std::vector<DirectoryAccount> found;
    if (uint32_t rc = Search(filter, &found); rc != 0) return rc;
    // The alternatives can match different accounts, one by its account name and another by its
    // principal name. Such a name is refused rather than settled by picking one.
    if (found.size() != 1) return NERR_UserNotFound;
    *out = std::move(found.front());
    return NERR_Success;
  }

  // Works as a compare and swap: one modify deletes the old value and adds the new one, and the
  // server does both or neither. If the stored value is no longer `from`, the delete fails and the
  // answer is NERR_InternalError.
  uint32_t ChangeControl(const DirectoryAccount& account, uint32_t from, uint32_t to) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (uint32_t rc = Connect(); rc != 0) return rc;
    // Written signed, as the directory holds it: 0x80000002 becomes "-2147483646". An unsigned
    // text would not match the stored value.
    std::string oldValue = std::to_string(static_cast<int32_t>(from));
    std::string newValue = std::to_string(static_cast<int32_t>(to));
    char* oldValues[] = {oldValue.data(), nullptr};
    char* newValues[] = {newValue.data(), nullptr};
    char attribute[] = "userAccountControl";
    LDAPMod remove{LDAP_MOD_DELETE, attribute, {oldValues}};
    LDAPMod add{LDAP_MOD_ADD, attribute, {newValues}};
    LDAPMod* mods[] = {&remove, &add, nullptr};
    const int rc = ldap_modify_ext_s(ld_, account.dn.c_str(), mods, nullptr, nullptr);
    if (rc == LDAP_SUCCESS) return NERR_Success;
    if (rc == LDAP_NO_SUCH_OBJECT) return NERR_UserNotFound;
    // Not tried again, unlike the reads: when the connection breaks, the change may already have
    // been made.
    if (IsConnectionError(rc)) {
      Drop();
      return NERR_DCNotFound;
    }
    return NERR_InternalError;
  }

  std::string DomainIdentity() override {
    std::lock_guard<std::mutex> guard(mutex_);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    // Each byte gives two digits, high half first, so 0x1f adds "1f". The unsigned type keeps
    // bytes above 0x7f from becoming negative indexes. A failed read gives "".
    for (unsigned char c : BaseValue(s_.baseDn, "objectSid")) hex += {kHex[c >> 4], kHex[c & 15]};
    return hex;
  }

  uint32_t IsPdcEmulator(bool* yes) override {
    std::lock_guard<std::mutex> guard(mutex_);
    // The domain object's role owner against the controller's own
    // settings object, as its root DSE names it.
    const std::string owner = BaseValue(s_.baseDn, "fSMORoleOwner");
    const std::string self = BaseValue("", "dsServiceName");
    // BaseValue gives "" for a failed read, and two of those would compare equal and answer yes.
    if (owner.empty() || self.empty()) return NERR_DCNotFound;
    *yes = EqualsAscii(owner, self);
    return NERR_Success;
  }

  uint32_t PdcEmulatorHost(std::string* host) override {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> owner, server;
    if (uint32_t rc = ReadBase(s_.baseDn, {"fSMORoleOwner"}, &owner); rc != 0) return rc;
    // The role owner is a settings object just below its server's object: "CN=NTDS
    // Settings,CN=DC1,CN=Servers,..." gives "CN=DC1,CN=Servers,...", the entry that has the host
    // name. owner[0] exists even if the attribute does not, since ReadBase fills one value per
    // attribute.
    const std::string serverDn = ParentOf(owner[0]);
    if (serverDn.empty()) return NERR_InternalError;
    if (uint32_t rc = ReadBase(serverDn, {"dNSHostName"}, &server); rc != 0) {
      return rc == NERR_UserNotFound ? NERR_InternalError : rc;
    }
    if (server[0].empty()) return NERR_InternalError;
    *host = server[0];
    return NERR_Success;
  }

  uint32_t ControllerHost(std::string_view name, std::string* host) override {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> root;
    // Besides the search base, this read gives a live connection, which the search below uses
    // without calling Connect.
    if (uint32_t rc = ReadBase("", {"configurationNamingContext"}, &root); rc != 0) {
      return rc == NERR_UserNotFound ? NERR_InternalError : rc;
    }
    const std::string filter =
        "(&(objectClass=server)(cn=" + EscapeFilterValue(std::string(name)) + "))";
    LDAPMessage* raw = nullptr;
    char attribute[] = "dNSHostName";
    char* attrs[] = {attribute, nullptr};
    timeval tv = Timeout();
    // Two entries are enough to tell a unique name from an ambiguous one, so reaching the limit is
    // not treated as a failure.
    const int rc = ldap_search_ext_s(ld_, root[0].c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                                     attrs, 0, nullptr, nullptr, &tv, 2, &raw);
    Message m(raw);
    if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) return Failed(rc);
    LDAPMessage* e = ldap_first_entry(ld_, m.get());
    if (e == nullptr || ldap_next_entry(ld_, e) != nullptr) return NERR_UserNotFound;
    *host = FirstValue(ld_, e, "dNSHostName");
    return host->empty() ? NERR_UserNotFound : NERR_Success;
  }

  uint32_t ReadBadPassword(const std::string& dn, BadPasswordRecord* out) override {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> account, policy;
    if (uint32_t rc = ReadBase(dn, {"badPasswordTime", "msDS-ResultantPSO"}, &account); rc != 0) {
      return rc;
    }
    // A password settings object that applies to the account sets its
    // threshold; else the domain's does.
    const bool pso = !account[1].empty();
    // account follows the order of the names asked for: [0] is the time, [1] the settings object's
    // DN.
    if (uint32_t rc = ReadBase(pso ? account[1] : s_.baseDn,
                               {pso ? "msDS-LockoutThreshold" : "lockoutThreshold"}, &policy);
        rc != 0) {
      return rc == NERR_UserNotFound ? NERR_InternalError : rc;
    }
    uint32_t threshold = 0;
    uint64_t fileTime = 0;
    if (!ParseU32(policy[0], &threshold)) return NERR_InternalError;
    // An account with no recorded time keeps 0, which converts to 0 microseconds.
    if (!account[0].empty()) {
      char* end = nullptr;
      fileTime = std::strtoull(account[0].c_str(), &end, 10);
      if (*end != '\0') return NERR_InternalError;
    }
    // A threshold of 0 means that the policy locks no account out.
    out->kept = threshold != 0;
    out->lastMicros = UnixMicrosOfFileTime(fileTime);
    return NERR_Success;
  }

  std::string ControllerName() override { return ControllerOfHost(s_.uri); }
  std::string Describe() override { return s_.uri + " (" + s_.baseDn + ")"; }

 private:
  static bool EqualsAscii(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
  }
  // LDAP_BUSY and LDAP_UNAVAILABLE count too, although the server did answer: the session is given
  // up in the same way.
  static bool IsConnectionError(int rc) {
    return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_TIMEOUT ||
           rc == LDAP_LOCAL_ERROR || rc == LDAP_UNAVAILABLE || rc == LDAP_BUSY;
  }
  // Splits milliseconds into seconds and microseconds: 2500 gives 2 and 500000.
  timeval Timeout() const {
    return timeval{static_cast<time_t>(s_.timeoutMs / 1000),
                   static_cast<suseconds_t>((s_.timeoutMs % 1000) * 1000)};
  }

  // May close the connection, so ld_ must not be used after it without a new Connect.
  uint32_t Failed(int rc) {
    if (rc == LDAP_NO_SUCH_OBJECT) return NERR_UserNotFound;
    if (!IsConnectionError(rc)) return NERR_InternalError;
    Drop();
    return NERR_DCNotFound;
  }

  // mutex_ held. The first value of each attribute of one entry ("" for
  // one it does not have), once more on a new connection after a broken
  // one. 0; 2221 when there is no such entry; 2453, 2140.
  uint32_t ReadBase(const std::string& dn, std::initializer_list<const char*> attributes,
                    std::vector<std::string>* values) {
    uint32_t result = NERR_DCNotFound;
    // Only a broken connection leads to a second round. Failed has dropped it by then, so Connect
    // opens a new one; if Connect itself fails, there is no second round.
    for (int attempt = 0; attempt < 2 && result == NERR_DCNotFound; ++attempt) {
      if (Connect() != 0) return NERR_DCNotFound;
      std::vector<std::string> names(attributes.begin(), attributes.end());
      std::vector<char*> attrs;
      // libldap takes writable pointers, hence the copies in names. That vector must not grow from
      // here on, or the pointers would dangle.
      for (std::string& n : names) attrs.push_back(n.data());
      attrs.push_back(nullptr);
      LDAPMessage* raw = nullptr;
      timeval tv = Timeout();
      const int rc = ldap_search_ext_s(ld_, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                                       attrs.data(), 0, nullptr, nullptr, &tv, 1, &raw);
      Message m(raw);
      if (rc != LDAP_SUCCESS) {
        result = Failed(rc);
        continue;
      }
      LDAPMessage* e = ldap_first_entry(ld_, m.get());
      if (e == nullptr) return NERR_UserNotFound;
      values->clear();
      // Kept in the order asked for, with "" for a missing attribute, because callers pick values
      // by position.
      for (const std::string& n : names) values->push_back(FirstValue(ld_, e, n.c_str()));
      result = NERR_Success;
    }
    return result;
  }

  // mutex_ held. One value of a base-scope read ("" when there is none).
  std::string BaseValue(const std::string& dn, const char* attribute) {
    if (Connect() != 0) return {};
    LDAPMessage* raw = nullptr;
    std::string name = attribute;
    char* attrs[] = {name.data(), nullptr};
    timeval tv = Timeout();
    const int rc = ldap_search_ext_s(ld_, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0,
                                     nullptr, nullptr, &tv, 1, &raw);
    Message m(raw);
    if (rc != LDAP_SUCCESS) {
      // The next call reconnects, but this read is not repeated, and its caller cannot tell the
      // failure from a missing value.
      if (IsConnectionError(rc)) Drop();
      return {};
    }
    LDAPMessage* e = ldap_first_entry(ld_, m.get());
    return e == nullptr ? std::string() : FirstValue(ld_, e, attribute);
  }

  // Can be called repeatedly. It does not take mutex_, so the caller holds it, except in the
  // destructor. The administrators' group DN is kept, as it does not depend on the connection.
  void Drop() {
    if (ld_ != nullptr) ldap_unbind_ext_s(ld_, nullptr, nullptr);
    ld_ = nullptr;
  }

  // mutex_ held.
  uint32_t Connect() {
    // A handle that is not null is also bound, because each failure below clears it. The server
    // may have closed it since, which shows only in the next operation.
    if (ld_ != nullptr) return NERR_Success;
    // This only reads the URI and sets up the handle; the network is first used by the bind.
    if (ldap_initialize(&ld_, s_.uri.c_str()) != LDAP_SUCCESS) {
      ld_ = nullptr;
      return NERR_DCNotFound;
    }
    const int version = LDAP_VERSION3;
    timeval tv = Timeout();
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    // Referrals are not followed, so answers come from the controller in the URI and not from
    // another.
    ldap_set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    ldap_set_option(ld_, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    // Bounds the calls that take no time limit of their own, such as the modify in ChangeControl.
    ldap_set_option(ld_, LDAP_OPT_TIMEOUT, &tv);
    // The controller's name as written is the one its ticket is for; no
    // reverse lookup picks another.
    ldap_set_option(ld_, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON);
    if (s_.uri.rfind("ldaps://", 0) == 0) {
      const int demand = LDAP_OPT_X_TLS_DEMAND, fresh = 0;
      ldap_set_option(ld_, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
      if (!s_.caFile.empty()) ldap_set_option(ld_, LDAP_OPT_X_TLS_CACERTFILE, s_.caFile.c_str());
      // Has to come after the other TLS options: it builds the handle's context from the values
      // set so far.
      ldap_set_option(ld_, LDAP_OPT_X_TLS_NEWCTX, &fresh);
    } else {
      // Over plain LDAP the session must be sealed: GSSAPI's own layer.
      ber_len_t minimum = 56;
      // A bind that cannot agree on a layer of at least this strength fails instead of going on
      // unsealed.
      ldap_set_option(ld_, LDAP_OPT_X_SASL_SSF_MIN, &minimum);
    }
    // The service's own keytab: a fresh ticket into this directory's own
    // memory cache, named for GSSAPI in this thread for the bind only.
    std::unique_ptr<KeytabCredentials> credentials;
    if (!s_.keytab.empty()) {
      // Lives until Connect returns, so the bind below sees this cache and the thread's earlier
      // one is named again afterwards. With no keytab set, GSSAPI uses the credentials it finds by
      // itself.
      credentials = std::make_unique<KeytabCredentials>(s_.keytab, cache_);
      if (!credentials->ok()) {
        Drop();
        return NERR_DCNotFound;
      }
    }
    const int rc = ldap_sasl_interactive_bind_s(ld_, nullptr, "GSSAPI", nullptr, nullptr,
                                                LDAP_SASL_QUIET, Interact, nullptr);
    if (rc != LDAP_SUCCESS) {
      Drop();
      return NERR_DCNotFound;
    }
    return NERR_Success;
  }

  // mutex_ held.
  uint32_t AdminGroupDn(std::string* dn) {
    // Looked up once and then kept for the object's life, over reconnects too.
    if (!adminGroupDn_.empty()) {
      *dn = adminGroupDn_;
      return NERR_Success;
    }
    const std::string filter =
        "(&(objectClass=group)(sAMAccountName=" + EscapeFilterValue(s_.adminGroup) + "))";
    LDAPMessage* raw = nullptr;
    // The standard name for "no attributes": only the entry's DN is wanted.
    char noAttrs[] = "1.1";
    char* attrs[] = {noAttrs, nullptr};
    timeval tv = Timeout();
    const int rc = ldap_search_ext_s(ld_, s_.baseDn.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                                     attrs, 0, nullptr, nullptr, &tv, 2, &raw);
    Message m(raw);
    // Does not drop the connection here; NERR_DCNotFound passes through SearchOnce to Search,
    // which does.
    if (rc != LDAP_SUCCESS) return IsConnectionError(rc) ? NERR_DCNotFound : NERR_InternalError;
    LDAPMessage* e = ldap_first_entry(ld_, m.get());
    if (e == nullptr) return NERR_InternalError;
    char* text = ldap_get_dn(ld_, e);
    if (text == nullptr) return NERR_InternalError;
    adminGroupDn_ = text;
    ldap_memfree(text);
    *dn = adminGroupDn_;
    return NERR_Success;
  }

  // mutex_ held. Every user account the filter matches, with whether it
  // is in the administrators' group (nested membership counts).
  uint32_t Search(const std::string& filter, std::vector<DirectoryAccount>* out) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      // A controller that cannot be reached ends the search at once; the second round is for a
      // connection that was open but had broken.
      if (uint32_t rc = Connect(); rc != 0) return rc;
      const uint32_t rc = SearchOnce(filter, out);
      if (rc != NERR_DCNotFound) return rc;
      Drop();  // a connection that broke: once more on a new one
    }
    return NERR_DCNotFound;
  }

  uint32_t SearchOnce(const std::string& filter, std::vector<DirectoryAccount>* out) {
    // Clears what a broken first attempt may have left, so that a retry does not list accounts
    // twice.
    out->clear();
    std::string groupDn;
    // Only a broken connection ends the search here. After another failure groupDn stays empty,
    // pass 1 is skipped and no account is marked as an administrator.
    if (uint32_t rc = AdminGroupDn(&groupDn); rc == NERR_DCNotFound) return rc;
    // With filter F and group DN G, pass 1 asks for (&F(memberOf:1.2.840.113556.1.4.1941:=G)),
    // which lets the server follow nested groups.
    for (int pass = 0; pass < 2; ++pass) {
      // Pass 0: the accounts; pass 1: those of them in the group.
      const std::string f = pass == 0 ? filter
                                      : "(&" + filter + "(memberOf:" + kInChain +
                                            ":=" + EscapeFilterValue(groupDn) + "))";
      if (pass == 1 && (groupDn.empty() || out->empty())) break;
      LDAPMessage* raw = nullptr;
      char a1[] = "sAMAccountName", a2[] = "userAccountControl", a3[] = "objectSid";
      char* attrs[] = {a1, a2, a3, nullptr};
      timeval tv = Timeout();
      const int rc = ldap_search_ext_s(ld_, s_.baseDn.c_str(), LDAP_SCOPE_SUBTREE, f.c_str(), attrs,
                                       0, nullptr, nullptr, &tv, 4, &raw);
      Message m(raw);
      // Reaching the limit of four still leaves usable entries, and Find refuses more than one
      // anyway.
      if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
        return IsConnectionError(rc) ? NERR_DCNotFound : NERR_InternalError;
      }
      for (LDAPMessage* e = ldap_first_entry(ld_, m.get()); e != nullptr;
           e = ldap_next_entry(ld_, e)) {
        char* dn = ldap_get_dn(ld_, e);
        if (dn == nullptr) continue;
        DirectoryAccount a;
        a.dn = dn;
        ldap_memfree(dn);
        if (pass == 1) {
          // Matched by DN without regard to case. An entry that pass 0 did not list is ignored.
          for (DirectoryAccount& known : *out) {
            if (EqualsAscii(known.dn, a.dn)) known.admin = true;
          }
          continue;
        }
        a.name = FirstValue(ld_, e, "sAMAccountName");
        a.rid = RidOfSid(FirstValue(ld_, e, "objectSid"));
        // An entry without a name or a readable control value is left out, so it does not count
        // towards Find's single match.
        if (a.name.empty() || !ParseU32(FirstValue(ld_, e, "userAccountControl"), &a.control)) {
          continue;
        }
        out->push_back(std::move(a));
      }
    }
    return NERR_Success;
  }

  LdapSettings s_;
  const std::string cache_;  // this directory's ticket cache (MEMORY:)
  std::mutex mutex_;         // guards ld_ and adminGroupDn_: one operation at a time
  LDAP* ld_ = nullptr;
  std::string adminGroupDn_;
};

}  // namespace

}  // namespace gravelock::lanserver::samba

// The module's one entry (ldap_module.h), resolved by name.
extern "C" __attribute__((visibility("default"))) uint32_t GrvkOpenLdapDirectory(
    const gravelock::lanserver::samba::LdapSettings& settings,
    std::unique_ptr<gravelock::lanserver::samba::Directory>* out, std::string* message) {
  using namespace gravelock::lanserver;
  using namespace gravelock::lanserver::samba;
  // Cleared first, so a refusal leaves the caller with null and not an earlier directory.
  out->reset();
  const bool plain = settings.uri.rfind("ldap://", 0) == 0;
  // The scheme must be in lower case, the same form Connect tests when it chooses between TLS and
  // a sealed session.
  if (!plain && settings.uri.rfind("ldaps://", 0) != 0) {
    if (message) *message = "the directory must be an ldap:// or ldaps:// URI: " + settings.uri;
    return NERR_InvalidParameter;
  }
  if (settings.baseDn.empty()) {
    if (message) *message = "the directory needs its base DN";
    return NERR_InvalidParameter;
  }
  *out = std::make_unique<LdapDirectory>(settings);
  return NERR_Success;
}
