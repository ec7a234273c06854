// clrgrvk: makes the Gravelock service on this computer clear all failure records
// and its counters.
// Needs a LAN Server administrator; takes no arguments (any are ignored).
#include "tools/admin_tool.h"

int main(int argc, char** argv) {
  return gravelock::tools::RunAdminToolProgram(gravelock::tools::AdminTool::kReset, argc, argv);
}
