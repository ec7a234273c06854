// The console's program body: start-up and shut-down in their order.
#pragma once

namespace gravelock::console {

// Exit codes: 0 after an orderly shut-down (also when the profile or the
// window cannot be set up), kExitNoDisplay when the windowing system cannot
// be started (no display: one line on standard error), 10 when the state
// record cannot be allocated.
constexpr int kExitNoDisplay = 1;
int RunConsole(int argc, char** argv);

}  // namespace gravelock::console
