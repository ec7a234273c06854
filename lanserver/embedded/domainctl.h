// domainctl, the administration tool of the embedded domain, as a library
// so its commands can be tested in-process; domainctl_main.cc is the thin
// program around it.
//
// Exit codes: 0 done; 1 the store is missing, damaged, busy or not
// writable, or the named user does not exist (or already does); 2 a usage
// error (unknown command or option, a missing or bad argument, a name
// longer than LAN Server allows). A refused command changes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gravelock::lanserver {

constexpr int kDomainctlOk = 0;
constexpr int kDomainctlFailed = 1;
constexpr int kDomainctlUsage = 2;

// What the commands take from the machine, passed in so tests fix them.
struct DomainctlContext {
  std::string storePath;     // the store the commands work on
  std::string initPath;      // where init creates one (see DomainctlInitPath)
  uint32_t now = 0;          // default --time, seconds since 1970
  std::string computerName;  // default --from and controller
  std::string userName;      // the invoking user: init makes it an administrator
};

// The store `domainctl init` creates: $GRAVELOCK_DOMAIN when set; for root
// the system store /var/lib/gravelock/domain.db (which every user then
// finds); for other users platform::DomainStorePath().
std::string DomainctlInitPath();

// Runs one command line (args without the program name). Standard output
// and standard error text are appended to *out and *err.
int RunDomainctl(const std::vector<std::string>& args, const DomainctlContext& context,
                 std::string* out, std::string* err);

// The --help text.
const char* DomainctlUsage();

}  // namespace gravelock::lanserver
