// grvkctl: clears one account, or lists the watched and disabled accounts
// as JSON. Usage: grvkctl clear ACCOUNT [\\SERVER] | list [\\SERVER]
#include "tools/account_tool.h"

int main(int argc, char** argv) { return gravelock::tools::RunAccountToolProgram(argc, argv); }
