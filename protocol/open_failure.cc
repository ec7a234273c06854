// Open-failure explanations of the console tools.
#include "protocol/open_failure.h"

#include <initializer_list>

#include "platform/errors.h"

namespace gravelock::protocol {
namespace {

// Appends only, so whatever the caller already has in the string stays in front.
void Lines(std::string* out, std::initializer_list<const char*> lines) {
  for (const char* line : lines) {
    out->append(line);
    out->push_back('\n');
  }
}

// Ends without a newline, so it must come last: anything appended later would run into the number.
void ErrorOpening(std::string* out, uint32_t code) {
  out->append("Error Opening Pipe: ");
  out->append(std::to_string(code));
}

}  // namespace

// The code selects the text and the tool only varies it. Access denied reads the same for both
// kinds of tool.
void AppendOpenFailure(uint32_t code, OpenFailureTool tool, std::string* out) {
  const bool report = tool == OpenFailureTool::kReport;
  switch (code) {
    case platform::ERROR_PATH_NOT_FOUND:
      if (report) {
        Lines(out,
              {"Unable To Open Pipe\n", "    Gravelock Not Running?",
               "    Server Name Secified Correctly?", "    Gravelock Remote Interface Disabled?"});
      } else {
        Lines(out, {"Unable To Open Pipe\n", "    Gravelock Not Running?",
                    "    Gravelock Remote Interface Disabled?"});
      }
      return;
    case platform::ERROR_ACCESS_DENIED:
      Lines(out, {"Access Has Been Denied\n", "    Are You Logged On To The Domain?"});
      return;
    case platform::ERROR_PIPE_BUSY:
      Lines(out, {"Gravelock Pipe Busy\n", "    Try Again"});
      // For code 231 the reset and terminate tools end with "Error Opening Pipe: 231" after "Try
      // Again"; the report tool stops at "Try Again".
      if (!report) ErrorOpening(out, code);
      return;
    case platform::ERROR_BAD_NETPATH:
      if (report) {
        Lines(out, {"Invalid Network Path", "    Server Name Correct?", "    Server Available?"});
      } else {
        ErrorOpening(out, code);
      }
      return;
    default:
      ErrorOpening(out, code);
      return;
  }
}

// Builds the whole text first, so a single fwrite and one length comparison cover it. The return
// value is about this write and does not pass on the open's code.
uint32_t PrintOpenFailure(uint32_t code, OpenFailureTool tool, FILE* stream) {
  std::string text;
  AppendOpenFailure(code, tool, &text);
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) {
    return platform::ERROR_GEN_FAILURE;
  }
  std::fflush(stream);
  return platform::NO_ERROR;
}

}  // namespace gravelock::protocol
