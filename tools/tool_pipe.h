// The management pipe as the console tools use it: one connection per run.
// The programs use ManagementPipe (the protocol's client end); tests may
// script the service's side with their own ToolPipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/message.h"

namespace gravelock::tools {

class ToolPipe {
 public:
  virtual ~ToolPipe() = default;
  // Opens the pipe by its OS/2 name ("\PIPE\GMANAGE" or "\\NAME\PIPE\GMANAGE").
  // 0 or the OS/2 code of the failure (3, 5, 53, 231, ...).
  [[nodiscard]] virtual uint32_t Open(const std::string& pipeName) = 0;
  // After a failed Open: one line saying what was not trusted (a per-user
  // directory that is not the user's own, a pipe served by somebody who is
  // neither root nor the user), or empty.
  virtual std::string OpenProblem() const { return {}; }
  // Switches the open pipe to message read mode. 0 or an OS/2 code.
  [[nodiscard]] virtual uint32_t SetMessageMode() = 0;
  // Writes one whole message. 0 or the code of the write (or of the wait
  // until the service has read it, for a pipe that waits).
  [[nodiscard]] virtual uint32_t Send(const protocol::ManagementMessage& message) = 0;
  // Reads one message. On 0, *message holds what arrived and zeros where
  // nothing did, and *bytesRead says how much arrived (0: the service
  // closed its end). Otherwise the code of the read.
  [[nodiscard]] virtual uint32_t Receive(protocol::ManagementMessage* message,
                                         size_t* bytesRead) = 0;
  virtual void Close() = 0;
};

// The real pipe. waitUntilRead: every Send waits until the service has
// read the message (the report does; the reset and terminate tools return
// right after the write).
std::unique_ptr<ToolPipe> MakeManagementPipe(bool waitUntilRead);

// The local pipe's name and the part that follows a server name.
inline constexpr const char* kLocalPipeName = protocol::kPipeName;
// A pipe name must fit 256 bytes with its terminator: at most 242
// characters of server name before the 13 of "\PIPE\GMANAGE".
inline constexpr size_t kMaxServerNameLength = 242;

}  // namespace gravelock::tools
