// grvkrpt: prints the monitor service's settings, counters and watched
// accounts. Usage: grvkrpt [\\SERVER]
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/beep.h"
#include "tools/output.h"
#include "tools/report.h"
#include "tools/tool_pipe.h"

// Hands the first argument to the activity report as the server name, or an empty name when there
// is none; a lone --help prints the usage instead.
int main(int argc, char** argv) {
  // Otherwise a write to a pipe whose reader has gone, standard output included, would end the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(
        "Usage: grvkrpt [\\\\SERVER]\n"
        "Prints the activity report of the Gravelock service on this computer, or on\n"
        "SERVER when its name is given in UNC form (two backslashes and the name).\n",
        stdout);
    return 0;
  }
  const std::string server = argc > 1 ? argv[1] : "";
  gravelock::tools::FileOutput out(stdout);
  auto pipe = gravelock::tools::MakeManagementPipe(/*waitUntilRead=*/true);
  return gravelock::tools::RunActivityReport(server, *pipe, out, gravelock::platform::Beep);
}
