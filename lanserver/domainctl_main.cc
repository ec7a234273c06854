// domainctl: administers the embedded LAN Server domain (see domainctl.h).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "lanserver/domainctl.h"
#include "platform/rundir.h"

// Gathers paths, time and names into a context, runs the command, then prints the collected
// output, flushed before the errors. A user name that cannot be read becomes empty, which matters
// only to init. SIGPIPE is ignored, so a closed pipe does not kill the process.
int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  using namespace gravelock;
  lanserver::DomainctlContext context;
  context.storePath = platform::DomainStorePath();
  context.initPath = lanserver::DomainctlInitPath();
  context.now = static_cast<uint32_t>(std::time(nullptr));
  context.computerName = platform::ComputerName();
  if (platform::CurrentUserName(&context.userName) != 0) context.userName.clear();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out, err;
  int rc = lanserver::RunDomainctl(args, context, &out, &err);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return rc;
}
