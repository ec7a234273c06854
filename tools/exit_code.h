// The console tools' exit codes: 0 when the tool did its job, and one
// code per reason it could not. The manual pages list them.
#pragma once

#include <cstdint>

namespace gravelock::tools {

enum class ExitCode : int {
  kDone = 0,              // the report printed whole; the change made
  kSettings = 1,          // clrgrvk, killgrvk: the settings file is unusable
  kBadArgument = 2,       // an unusable argument (a server name too long to name a pipe)
  kNotAdministrator = 3,  // "Admin Authority Required"
  kNoService = 4,         // the pipe could not be opened (no service there)
  kAccessDenied = 5,      // the pipe, or the service's end over the network, refused us
  kBusy = 6,              // another client holds the service's one connection
  kRefused = 7,           // the service refused or did not carry out the change
  kBroken = 8,            // the connection failed part way (message mode, a write, a read)
  kPending = 9,           // clrgrvk: accepted, but not yet carried out
};

// The exit code for a failed open's OS/2 code.
[[nodiscard]] ExitCode ExitForOpenFailure(uint32_t openCode);

[[nodiscard]] constexpr int ToInt(ExitCode code) { return static_cast<int>(code); }

}  // namespace gravelock::tools
