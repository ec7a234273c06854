// GRVKRPT's activity report: the service's settings, counters and watch
// table as plain text, built from the replies of one pipe connection.
#pragma once

#include <cstdint>
#include <string>

#include "tools/output.h"
#include "tools/tool_pipe.h"

namespace gravelock::tools {

using BeepFunction = void (*)(uint32_t frequencyHz, uint32_t durationMs);

// Runs one whole report: the title, the open of the service's pipe (the
// local one when serverArgument is empty, else serverArgument followed by
// "\PIPE\GMANAGE"), the fixed series of requests and a line or section per
// reply. Every failure is explained on out; the result is the program's
// exit code (tools/exit_code.h): 0 once the whole report is printed, else
// the code of what stopped it (a list cut short by a failed read counts,
// though the report goes on after it). beep sounds the signal of a
// watched-accounts list that ends with an unexpected code.
int RunActivityReport(const std::string& serverArgument, ToolPipe& pipe, Output& out,
                      BeepFunction beep);

// The report's rule: 79 box-drawing horizontal lines (U+2500 in UTF-8).
std::string ReportRule();

}  // namespace gravelock::tools
