// gravedesk: the Gravelock console.
#include "console/app/startup.h"

int main(int argc, char** argv) { return gravelock::console::RunConsole(argc, argv); }
