// gravedesk: the Gravelock console.
#include "console/ui/startup.h"

int main(int argc, char** argv) { return gravelock::console::RunConsole(argc, argv); }
