// Where the programs find their run-time directories, the domain store,
// the user they run as and this computer's name.
#pragma once

#include <cstdint>
#include <string>

namespace gravelock::platform {

// The service's directory for its pipe and named semaphores:
// $GRAVELOCK_RUNDIR, else /run/gravelock for root, else
// $XDG_RUNTIME_DIR/gravelock, else /tmp/gravelock-<uid>.
std::string ServiceRunDir();

// Where a client looks for the local pipe: $GRAVELOCK_RUNDIR, else
// /run/gravelock when /run/gravelock/PIPE/GMANAGE exists, else the per-user
// directory as above.
std::string ClientPipeDir();

// The console's own names: $GRAVELOCK_RUNDIR, else
// $XDG_RUNTIME_DIR/gravelock, else /tmp/gravelock-<uid>.
std::string UserRunDir();

// Creates dir (and its parents) with the given mode when missing; the mode
// is set exactly, whatever the umask. 3 when a part is not a directory.
[[nodiscard]] uint32_t EnsureDirectory(const std::string& dir, unsigned mode);

// The embedded domain store: $GRAVELOCK_DOMAIN, else
// /var/lib/gravelock/domain.db when it exists, else
// $XDG_DATA_HOME/gravelock/domain.db (~/.local/share/gravelock/domain.db).
std::string DomainStorePath();

// The user this program runs as: getpwuid_r(geteuid()), never $USER.
// 0 with *name set; 2 when the uid has no account (then *name is empty).
[[nodiscard]] uint32_t CurrentUserName(std::string* name);
[[nodiscard]] uint32_t UserNameOfUid(uint32_t uid, std::string* name);

// This host's name, upper case, at most 15 characters.
std::string ComputerName();

}  // namespace gravelock::platform
