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

// How much a run-time directory must keep other users out.
enum class DirTrust {
  kOwnerWrites,  // only its owner can change what is in it (no group/other write)
  kPrivate,      // nobody but its owner can even look in (mode 0700), as for the
                 // per-user directories
};

// 0 when dir is a real directory (not a symbolic link), owned by uid, that
// other users cannot write (kPrivate: cannot use at all); 3 when it does
// not exist; 5 when it exists but is not to be trusted, with *problem one
// line saying why (the path escaped for a terminal).
[[nodiscard]] uint32_t CheckRunDirectory(const std::string& dir, uint32_t uid, DirTrust trust,
                                         std::string* problem);

// The service's run directory made ready: ServiceRunDir() and its PIPE and
// SEM32 directories created when missing (the per-user directory 0700,
// the others 0755) and checked as CheckRunDirectory does (the per-user one
// kPrivate). 0, or the code with *problem saying what is wrong.
[[nodiscard]] uint32_t PrepareServiceRunDir(std::string* problem);

// ClientPipeDir() for a client that trusts what it finds: a per-user
// directory (no $GRAVELOCK_RUNDIR, no system pipe) is used only when it is
// the user's own private directory. 0 with *dir set (also when the
// directory does not exist: then there is no pipe to open); 5 with
// *problem saying why the directory is not used.
[[nodiscard]] uint32_t TrustedClientPipeDir(std::string* dir, std::string* problem);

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
