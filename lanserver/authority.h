// The shared steps of the client-side administrator authority check: is
// the user logged on at this workstation a LAN Server administrator of the
// domain? They also yield the names a client needs later (the user name
// for CMD_AUTHORIZE, the computer name, the domain and its controller).
//
// The console tools and the console string them together each in their
// own way (the tools: logon domain, user information level 2; the console:
// its profile's domain, level 11). Needs only this layer's interface, so
// a client that loads the layer at run time can use them too.
#pragma once

#include <cstdint>
#include <string>

#include "lanserver/lanserver.h"

namespace gravelock::lanserver {

struct WorkstationNames {
  std::string computerName;
  std::string userName;
  std::string logonDomain;
};

// Workstation information, level 1, asked of this computer: a size query
// (0 or 2123 lets it go on), then a read into a buffer of that size plus 45
// bytes. 0 with *names filled, or the failing code (8 when the buffer
// cannot be had; 2123 when the reply is too short to hold the names).
[[nodiscard]] uint32_t ReadWorkstationNames(LanServer& lan, WorkstationNames* names);

// The domain controller of domain, in UNC form ("\\NAME"), read into an
// 18-byte buffer. 0 or the failing code.
[[nodiscard]] uint32_t LookUpDomainController(LanServer& lan, const std::string& domain,
                                              std::string* dcName);

// Whether userName is an administrator at server dcName: user information
// at level (2 or 11), first a size query that must answer 2123, then a
// read of that size; the privilege word must have bit value 2. 0 = an
// administrator; otherwise the failing code, or 1 when the account is
// readable but not an administrator's.
[[nodiscard]] uint32_t CheckUserIsAdministrator(LanServer& lan,
                                                const std::string& dcName,
                                                const std::string& userName, uint16_t level);

}  // namespace gravelock::lanserver
