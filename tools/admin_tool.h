// CLRGRVK and KILLGRVK: the twin tools that make the local service clear
// all failure records and counters, or stop. One flow for both; the
// request code, the title and the report of the outcome differ.
#pragma once

#include <cstdint>
#include <string>

#include "lanserver/lanserver.h"
#include "protocol/message.h"
#include "tools/authority.h"
#include "tools/output.h"
#include "tools/tool_pipe.h"

namespace gravelock::tools {

enum class AdminTool {
  kReset,      // CLRGRVK: CMD_CLEAR_ALL
  kTerminate,  // KILLGRVK: CMD_TERMINATE
};

// The name a change is authorised for, in names->userName. 0 = found, 1 =
// none: for the service here, the administrator check over lan (null: no
// LAN Server, so it fails); for one on another computer ("\\HOST"), the
// account the user's client certificate is issued for (the service's own
// check decides there).
[[nodiscard]] int NameToAuthorise(lanserver::LanServer* lan, const std::string& server,
                                  AuthorityNames* names);

// SendAuthorised's result when a write or read failed: its line is
// printed, the pipe closed, and the tool ends.
constexpr uint32_t kSendAuthorisedEnded = 0xFFFFFFFF;

// On one open connection: authorises userName ({CMD_AUTHORIZE, 0, name}),
// then sends *request and reads its reply into *request. 0 when the
// request went out and its reply is in *request; RSP_NOT_AUTHORIZED (4101)
// when the service did not answer {26, not 4101}, without sending the
// request; kSendAuthorisedEnded after a failed write ("DosWrite Error %d")
// or read ("Read Error %d").
[[nodiscard]] uint32_t SendAuthorised(ToolPipe& pipe, Output& out, const std::string& userName,
                                      protocol::ManagementMessage* request);

// Runs one whole tool: title, authority check over lan (null: no LAN
// Server could be reached, so the check fails; no connection for a user
// who is not an administrator), the open of the local pipe, the
// authorised request and the report of its outcome. Returns the exit code
// (tools/exit_code.h): 0 when the change was made (clear executed, stop
// accepted), else the code of what stopped it.
// server: empty for the service on this computer; "\\HOST" for one on
// another computer over the network transport. There the service's own
// check decides (the local domain is not the service's), and the name
// authorised is the account the user's client certificate is issued for.
int RunAdminTool(AdminTool tool, lanserver::LanServer* lan, ToolPipe& pipe, Output& out,
                 const std::string& server = {});

// The whole program (clrgrvk or killgrvk): the single argument --help
// prints its usage; a first argument in UNC form ("\\HOST") names the
// service on another computer; other arguments are ignored. Writes to
// standard output. Returns the exit code.
int RunAdminToolProgram(AdminTool tool, int argc, char** argv);

}  // namespace gravelock::tools
