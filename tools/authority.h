// The console tools' administrator authority check (CLRGRVK and KILLGRVK),
// built from the shared steps in lanserver/authority.h.
#pragma once

#include <string>

#include "lanserver/authority.h"
#include "lanserver/lanserver.h"

namespace gravelock::tools {

using lanserver::CheckUserIsAdministrator;
using lanserver::LookUpDomainController;
using lanserver::ReadWorkstationNames;
using lanserver::WorkstationNames;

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
