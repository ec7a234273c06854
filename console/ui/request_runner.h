// Runs a blocking request function off the window thread while the window
// thread goes on painting and answering its close box. The request's own
// order of effects is unchanged: the caller gets its code only once the
// request has closed its pipe and released the mutex. User input (keys,
// clicks) waits until the request is done, so no second command starts
// meanwhile; a close asks pending waits to stop (95) and is carried out
// once the request has returned.
#pragma once

#include <cstdint>
#include <functional>

namespace gravelock::console {

struct ConsoleState;

// Runs request and returns its code.
uint32_t RunRequest(ConsoleState& state, const std::function<uint32_t()>& request);

// Whether a request started by RunRequest is running now (window thread).
bool RequestRunning();

}  // namespace gravelock::console
