// The LDAP directory lives in a module of its own (libgrvkldap.so), so
// libldap and what it brings (GnuTLS, SASL, about 2.5 MB resident) are
// loaded only by a process that opens a Samba backend. OpenLdapDirectory
// (directory.h) loads it on first use and keeps it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lanserver/samba/directory.h"

namespace gravelock::lanserver::samba {

// What OpenLdapDirectory returns when the module cannot be loaded (or
// lacks its entry), with the loader's reason in *message.
constexpr uint32_t kLdapModuleMissing = 126;  // ERROR_MOD_NOT_FOUND

// The module's entry, by name: OpenLdapDirectory's contract.
constexpr const char kLdapModuleEntry[] = "GrvkOpenLdapDirectory";
using OpenLdapDirectoryProc = uint32_t (*)(const LdapSettings& settings,
                                           std::unique_ptr<Directory>* out, std::string* message);

}  // namespace gravelock::lanserver::samba
