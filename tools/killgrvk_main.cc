// killgrvk: makes the Gravelock service on this computer stop.
// Needs a LAN Server administrator; takes no arguments (any are ignored).
#include "tools/admin_tool.h"

int main(int argc, char** argv) {
  return gravelock::tools::RunAdminToolProgram(gravelock::tools::AdminTool::kTerminate, argc, argv);
}
