// gravereplay: what the service would have done with a real log. A thin
// main over replay_program.cc.
#include "replay/replay_program.h"

int main(int argc, char** argv) { return gravelock::replay::RunReplayProgram(argc, argv); }
