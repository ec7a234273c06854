// The explanations the console tools print when the management pipe cannot
// be opened, with their exact texts and line breaks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace gravelock::protocol {

enum class OpenFailureTool {
  kReport,          // GRVKRPT
  kResetTerminate,  // CLRGRVK and KILLGRVK
};

// Appends the explanation for an open's return code to *out. Each line is
// followed by a newline (so a line that already ends in one is followed by
// an empty line); "Error Opening Pipe: %d" has no newline after it.
void AppendOpenFailure(uint32_t code, OpenFailureTool tool, std::string* out);

// The same text written to a stream; returns 0, or 31 when it could not be
// written.
[[nodiscard]] uint32_t PrintOpenFailure(uint32_t code, OpenFailureTool tool, FILE* stream);

}  // namespace gravelock::protocol
