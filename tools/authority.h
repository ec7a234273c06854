// The client-side administrator authority check: is the user logged on at
// this workstation a LAN Server administrator of the domain? It also yields
// the names a client needs later (the user name for CMD_AUTHORIZE, the
// computer name, the domain and its controller).
//
// The steps are shared by the console tools and the console; each variant
// strings them together in its own way (the tools: logon domain, user
// information level 2; the console: its profile's domain, level 11).
#pragma once

#include <cstdint>
#include <string>

#include "lanserver/lanserver.h"

namespace gravelock::tools {

struct WorkstationNames {
  std::string computerName;
  std::string userName;
  std::string logonDomain;
};

// Workstation information, level 1, asked of this computer: a size query
// (0 or 2123 lets it go on), then a read into a buffer of that size plus 45
// bytes. 0 with *names filled, or the failing code (8 when the buffer
// cannot be had; 2123 when the reply is too short to hold the names).
[[nodiscard]] uint32_t ReadWorkstationNames(lanserver::LanServer& lan, WorkstationNames* names);

// The domain controller of domain, in UNC form ("\\NAME"), read into an
// 18-byte buffer. 0 or the failing code.
[[nodiscard]] uint32_t LookUpDomainController(lanserver::LanServer& lan, const std::string& domain,
                                              std::string* dcName);

// Whether userName is an administrator at server dcName: user information
// at level (2 or 11), first a size query that must answer 2123, then a
// read of that size; the privilege word must have bit value 2. 0 = an
// administrator; otherwise the failing code, or 1 when the account is
// readable but not an administrator's.
[[nodiscard]] uint32_t CheckUserIsAdministrator(lanserver::LanServer& lan,
                                                const std::string& dcName,
                                                const std::string& userName, uint16_t level);

// What the tools' check found out.
struct AuthorityNames {
  std::string computerName;
  std::string userName;
  std::string domainName;
  std::string dcName;
};

// The tools' check (CLRGRVK and KILLGRVK): the logon domain, user
// information level 2. 0 = pass, 1 = fail (no reason is told apart).
// *names holds whatever was learnt before the check ended.
[[nodiscard]] int CheckAdministratorAuthority(lanserver::LanServer& lan, AuthorityNames* names);

}  // namespace gravelock::tools
