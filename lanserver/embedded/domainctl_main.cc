// domainctl: administers the embedded LAN Server domain (see domainctl.h).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "lanserver/embedded/domainctl.h"
#include "lanserver/settings.h"
#include "platform/rundir.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  using namespace gravelock;
  // domainctl administers the embedded domain only: a settings file that
  // picks another backend (or cannot be read) stops it before anything.
  lanserver::Settings settings;
  std::string why;
  if (lanserver::LoadSettings(&settings, &why) != 0) {
    std::fprintf(stderr, "domainctl: %s\n", why.c_str());
    return 2;
  }
  if (settings.backend != "embedded") {
    std::fprintf(stderr,
                 "domainctl: %s selects the %s backend; domainctl administers only the "
                 "embedded domain\n",
                 settings.path.c_str(), settings.backend.c_str());
    return 2;
  }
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
