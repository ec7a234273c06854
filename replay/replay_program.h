// gravereplay's command line:
//   gravereplay [--json] [--year YYYY] [--settings FILE] [--log FILE]
//               [gravemon options] LOG
// LOG is a text auth log or a journal export ("-": standard input). The
// gravemon options (/E=, /W=, /F=, /R=, /N) give the service's settings as
// they do to gravemon (the defaults when absent); the settings file (or
// $GRAVELOCK_CONFIG's, or none) gives act_at_once and never_lock.
#pragma once

namespace gravelock::replay {

int RunReplayProgram(int argc, char** argv);

}  // namespace gravelock::replay
