// The graph on/off state machine.
#include "console/graph_switch.h"

#include "console/catalogue.h"
#include "console/graph_seam.h"
#include "console/ids.h"

namespace gravelock::console {
namespace {

// Starts the sampler; back to Idle when its thread cannot be created.
void StartSampler(ConsoleState& state, GraphSwitchHost& host) {
  // Leaves idle before Start is called; a null sampler or a refused start puts it back. After a
  // good start the item text waits for GraphStarted.
  state.graphIdle = 0;
  if (state.graphSampler == nullptr || !state.graphSampler->Start(state)) {
    state.graphIdle = 1;
    host.SetGraphItemText(kBeginGraphingText);
  }
}

}  // namespace

bool UnavailableSampler::Start(ConsoleState& state) {
  // A posted report counts as a successful start, so the state leaves idle until GraphStopped
  // handles the message.
  return state.client.Post(WMU_GRAPH_STOPPED, kCode);
}

void GraphAutostart(ConsoleState& state, GraphSwitchHost& host) {
  if (state.autoGraphOff != 0) {
    state.graphIdle = 1;
    host.SetGraphItemText(kBeginGraphingText);
    return;
  }
  StartSampler(state, host);
}

void GraphOnOff(ConsoleState& state, GraphSwitchHost& host) {
  if (state.graphIdle == 1) {
    StartSampler(state, host);
    return;
  }
  // Set before Wake, so the woken sampler finds it. If the post fails, graphIdle stays 0 and the
  // next 265 tries the stop again.
  state.graphCommand = GRAPH_COMMAND_STOP;
  if (state.graphSampler == nullptr || !state.graphSampler->Wake()) return;
  state.graphIdle = 1;
  host.SetGraphItemText(kBeginGraphingText);
}

void GraphStarted(ConsoleState& state, GraphSwitchHost& host) {
  host.ShowGraphFailure("");
  host.SetGraphItemText(kEndGraphingText);
  state.graphIdle = 0;
}

void GraphStopped(ConsoleState& state, GraphSwitchHost& host, uint32_t code) {
  if (code != 0) host.ShowGraphError(code);
  host.SetGraphItemText(kBeginGraphingText);
  state.graphIdle = 1;
}

void GraphFailed(ConsoleState&, GraphSwitchHost& host, uint32_t code) {
  host.ShowGraphFailure(GraphFailureText(code));
}

std::string GraphFailureText(uint32_t code) {
  const std::string line = FormatErrorLine(static_cast<int32_t>(code));
  const size_t first = line.find_first_not_of(' ');
  // A line of nothing but blanks is kept whole.
  return "Graphing stopped: " + (first == std::string::npos ? line : line.substr(first));
}

void GraphShutdown(ConsoleState& state) {
  if (state.graphSampler == nullptr || !state.graphSampler->HasThread()) return;
  // Wake may fail while the sampler is still starting, so its result is ignored; Join does the
  // waiting.
  state.graphCommand = GRAPH_COMMAND_END;
  (void)state.graphSampler->Wake();
  state.graphSampler->Join();
}

}  // namespace gravelock::console
