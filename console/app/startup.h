// The console's program body: start-up and shut-down in their order.
#pragma once

namespace gravelock::console {

// Exit codes: 0 after an orderly shut-down (also when the windowing
// system, the profile or the window cannot be set up), 10 when the state
// record cannot be allocated.
int RunConsole(int argc, char** argv);

}  // namespace gravelock::console
