// Which open failure is which exit code.
#include "tools/exit_code.h"

#include "platform/errors.h"

namespace gravelock::tools {

ExitCode ExitForOpenFailure(uint32_t openCode) {
  switch (openCode) {
    case platform::ERROR_ACCESS_DENIED:
      return ExitCode::kAccessDenied;
    case platform::ERROR_PIPE_BUSY:
      return ExitCode::kBusy;
    default:
      return ExitCode::kNoService;
  }
}

}  // namespace gravelock::tools
