// The tools' administrator authority check.
#include "tools/authority.h"

namespace gravelock::tools {

// Chains three look-ups, each fed by the one before: the workstation's names, the logon domain's
// controller, then the user's privilege there; the first failure returns 1 and leaves later names
// unset.
int CheckAdministratorAuthority(lanserver::LanServer& lan, AuthorityNames* names) {
  WorkstationNames workstation;
  if (ReadWorkstationNames(lan, &workstation) != 0) return 1;
  names->computerName = workstation.computerName;
  names->userName = workstation.userName;
  names->domainName = workstation.logonDomain;
  if (LookUpDomainController(lan, names->domainName, &names->dcName) != 0) return 1;
  if (CheckUserIsAdministrator(lan, names->dcName, names->userName, 2) != 0) return 1;
  return 0;
}

}  // namespace gravelock::tools
