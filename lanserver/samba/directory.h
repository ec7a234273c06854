// The domain's accounts as the Samba backend sees them: who an event's
// name stands for, whether the account is disabled, who is an
// administrator; and the one change the backend makes, the account-disabled
// bit of userAccountControl, always on the one controller chosen to take
// changes (the PDC emulator), so replication never has two of them to
// reconcile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace gravelock::lanserver::samba {

// userAccountControl bits.
constexpr uint32_t kUacAccountDisable = 0x0002;
constexpr uint32_t kUacTempDuplicate = 0x0100;
constexpr uint32_t kUacNormalAccount = 0x0200;
constexpr uint32_t kUacInterdomainTrust = 0x0800;
constexpr uint32_t kUacWorkstationTrust = 0x1000;
constexpr uint32_t kUacServerTrust = 0x2000;
// Machine and trust accounts: never changed, whatever their name.
constexpr uint32_t kUacMachineOrTrust =
    kUacInterdomainTrust | kUacWorkstationTrust | kUacServerTrust;

// The well-known relative ids never changed: the built-in administrator
// and krbtgt (whatever they were renamed to).
constexpr uint32_t kRidAdministrator = 500;
constexpr uint32_t kRidKrbtgt = 502;

struct DirectoryAccount {
  std::string name;  // sAMAccountName, as the directory spells it
  std::string dn;
  uint32_t control = 0;  // userAccountControl
  uint32_t rid = 0;      // the last part of objectSid (0: none read)
  bool admin = false;    // member of the administrators' group (nested too)
};

// What one controller keeps of an account's counted failures. Samba keeps
// badPwdCount and badPasswordTime per controller (they are not
// replicated), and only while a lockout threshold applies to the account:
// with none it records no failure at all.
struct BadPasswordRecord {
  bool kept = false;       // a lockout threshold applies: failures are recorded
  int64_t lastMicros = 0;  // badPasswordTime as Unix microseconds; 0: none
};

class Directory {
 public:
  virtual ~Directory() = default;
  // The one user account a name stands for: its sAMAccountName or its
  // userPrincipalName, ignoring case; "name@realm" for the domain's own
  // realm also as the sAMAccountName "name". 0, 2221 when none (or more
  // than one) matches, 2453 when the controller cannot be reached, or 2140
  // when it answered with another error.
  [[nodiscard]] virtual uint32_t Find(std::string_view name, DirectoryAccount* out) = 0;
  // One modify on the changing controller: delete the value `from`, add
  // `to`. 0; 2221 when the account is gone; 2140 when the controller
  // refused it (another change came first, or no right); 2453 when it
  // cannot be reached.
  [[nodiscard]] virtual uint32_t ChangeControl(const DirectoryAccount& account, uint32_t from,
                                               uint32_t to) = 0;
  // The domain's identity (its SID), "" when it cannot be read.
  virtual std::string DomainIdentity() = 0;
  // Whether the changing controller holds the PDC emulator role. 0, or
  // 2453 when it cannot be read.
  [[nodiscard]] virtual uint32_t IsPdcEmulator(bool* yes) = 0;
  // The DNS name of the controller that holds the PDC emulator role: the
  // domain's fSMORoleOwner names that controller's NTDS settings, whose
  // parent, its server object, has the dNSHostName. 0; 2453 when it cannot
  // be read, 2140 when the directory names no such host.
  [[nodiscard]] virtual uint32_t PdcEmulatorHost(std::string* host) = 0;
  // The DNS name of the controller called `name` (the cn of its server
  // object in the configuration). 0; 2221 when there is none; 2453, 2140.
  [[nodiscard]] virtual uint32_t ControllerHost(std::string_view name, std::string* host) = 0;
  // This controller's own record of the account's failures. 0; 2221 when
  // the account is gone; 2453, 2140.
  [[nodiscard]] virtual uint32_t ReadBadPassword(const std::string& dn, BadPasswordRecord* out) = 0;
  // The changing controller's name, upper case (e.g. "DC1").
  virtual std::string ControllerName() = 0;
  virtual std::string Describe() = 0;
};

struct LdapSettings {
  std::string uri;     // the changing controller: ldap://host (GSSAPI) or ldaps://host
  std::string baseDn;  // DC=gravelock,DC=test
  std::string realm;   // GRAVELOCK.TEST: "name@realm" names
  std::string keytab;  // the service's own keytab (GSSAPI); "" = the default credentials
  std::string caFile;  // the CA of ldaps:// certificates; "" = the system's
  std::string adminGroup = "Domain Admins";  // its sAMAccountName
  uint32_t timeoutMs = 5000;                 // each operation's bound
};

// The directory over libldap, bound with SASL GSSAPI (signed and sealed
// on ldap://, over TLS on ldaps://): no password ever crosses the wire.
// Connects on first use and again after a failure. 0, or 87 with *message
// for settings it cannot use.
[[nodiscard]] uint32_t OpenLdapDirectory(const LdapSettings& settings,
                                         std::unique_ptr<Directory>* out, std::string* message);

// The URI of another controller: the scheme and port of `uri` with the
// host given ("ldaps://dc1.gl.test:636", "dc2.gl.test" ->
// "ldaps://dc2.gl.test:636").
std::string UriForHost(std::string_view uri, std::string_view host);

// A controller's name from its DNS name or URI: the host up to its first
// dot, upper case ("ldap://dc2.gl.test" -> "DC2").
std::string ControllerOfHost(std::string_view uriOrHost);

// Windows time (100 ns since 1601, as badPasswordTime holds it) as Unix
// microseconds; 0 for 0 or a time before 1970.
int64_t UnixMicrosOfFileTime(uint64_t fileTime);

// An LDAP filter value with the characters RFC 4515 reserves escaped.
std::string EscapeFilterValue(std::string_view value);

// The relative id of a binary objectSid (its last sub-authority), 0 when
// the bytes are no SID.
uint32_t RidOfSid(std::string_view sid);

}  // namespace gravelock::lanserver::samba
