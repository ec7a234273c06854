// The graph on/off state machine behind menu item 265, with graphIdle:
//   Idle     (graphIdle 1, "~Begin Graphing"): 265 starts the sampler.
//   Starting (graphIdle 0, text unchanged): WMU_GRAPH_STARTED -> Running,
//            WMU_GRAPH_STOPPED -> Idle (error box when its code is not 0),
//            265 -> stop request as in Running.
//   Running  (graphIdle 0, "~End Graphing"): 265 -> Idle once the stop
//            request is posted; WMU_GRAPH_STOPPED -> Idle.
// Plain C++: the window gives it the item text and the error box.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "console/console_state.h"

namespace gravelock::console {

constexpr char kStopGraphingText[] = "Stop ~Graphing";  // the item's text at start-up
constexpr char kBeginGraphingText[] = "~Begin Graphing";
constexpr char kEndGraphingText[] = "~End Graphing";

class GraphSwitchHost {
 public:
  virtual ~GraphSwitchHost() = default;
  virtual void SetGraphItemText(std::string_view text) = 0;
  // The error box for a failed start, error context 1000.
  virtual void ShowGraphError(uint32_t code) = 0;
  // The line that tells a running graph failed (GraphFailureText), shown
  // in the window until the graph starts again; empty: none.
  virtual void ShowGraphFailure(std::string_view text) = 0;
};

// Start-up: Idle when autoGraphOff is set, else the sampler is started.
void GraphAutostart(ConsoleState& state, GraphSwitchHost& host);
// Command 265.
void GraphOnOff(ConsoleState& state, GraphSwitchHost& host);
// The sampler's reports.
void GraphStarted(ConsoleState& state, GraphSwitchHost& host);
void GraphStopped(ConsoleState& state, GraphSwitchHost& host, uint32_t code);
// WMU_GRAPH_FAILED: a running graph stopped on a failure; told once, in the
// window, not in a box. Its stop follows as WMU_GRAPH_STOPPED 0.
void GraphFailed(ConsoleState& state, GraphSwitchHost& host, uint32_t code);
// "Graphing stopped: " and the catalogue's line for code, without its
// leading blanks.
std::string GraphFailureText(uint32_t code);
// Shut-down's first step: a sampler thread that exists, still starting or
// running, is told that the program ends, and this returns once it has
// ended.
void GraphShutdown(ConsoleState& state);

}  // namespace gravelock::console
