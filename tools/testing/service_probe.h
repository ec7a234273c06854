// Test-side helpers around a real service: a fresh embedded domain, and
// queries over the protocol's client end to learn the values a report
// shows (start time, disable times) and to wait for a known state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/wait_for.h"
#include "protocol/message.h"

namespace gravelock::tools::testing {

// Creates the embedded domain store at path: domain "DOMAIN", this
// computer as its controller, and the given accounts (name, privilege).
[[nodiscard]] uint32_t CreateDomain(const std::string& path,
                                    const std::vector<std::pair<std::string, uint16_t>>& accounts);

// Appends one audit entry to the store at path.
[[nodiscard]] uint32_t AppendAudit(const std::string& path, uint32_t time, uint16_t type,
                                   const char* user, const char* computer);

// One query on its own connection to the local pipe (under the current
// GRAVELOCK_RUNDIR). 0 with the reply, or the failing code.
[[nodiscard]] uint32_t Query(uint32_t code, protocol::ManagementMessage* reply);

// The records of a list request (CMD_LIST_WATCHED or CMD_LIST_DISABLED).
[[nodiscard]] uint32_t List(uint32_t code, std::vector<protocol::WatchRecord>* records);

// The tests' one polling wait.
using platform::WaitFor;

// The whole content of a file; empty when missing.
std::string ReadFile(const std::string& path);

}  // namespace gravelock::tools::testing
