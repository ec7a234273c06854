// gravemon: the monitor service program (see service/gravemon.h).
#include "service/gravemon.h"

int main(int argc, char** argv) { return gravelock::service::RunGravemon(argc, argv); }
