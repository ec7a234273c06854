// clrgrvk: makes the Gravelock service on this computer clear all failure records
// and its counters.
// Needs a LAN Server administrator; takes no arguments (any are ignored).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "lanserver/backend.h"
#include "tools/admin_tool.h"
#include "tools/output.h"
#include "tools/tool_pipe.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(
        "Usage: clrgrvk\n"
        "Makes the Gravelock service on this computer clear all failure records\n"
        "and its counters.\n"
        "Only a LAN Server administrator of the domain may use it.\n",
        stdout);
    return 0;
  }
  std::unique_ptr<gravelock::lanserver::LanServer> lan;
  // Without a LAN Server the check cannot be made, and so fails.
  if (gravelock::lanserver::OpenLanServer(&lan, nullptr) != 0) lan.reset();
  gravelock::tools::FileOutput out(stdout);
  auto pipe = gravelock::tools::MakeManagementPipe(/*waitUntilRead=*/false);
  return gravelock::tools::RunAdminTool(gravelock::tools::AdminTool::kReset, lan.get(), *pipe, out);
}
