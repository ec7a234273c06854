// grvkctl: the service's accounts one at a time, for scripts. `clear`
// clears one account's failure records and ends its locks, of both scopes
// (CMD_CLEAR_USER, authorised as clrgrvk's request is); `list` prints the
// watched, the disabled and the unfamiliar-source accounts as one JSON
// document (CMD_LIST_WATCHED, CMD_LIST_DISABLED and CMD_LIST_UNFAMILIAR,
// queries any user may send). `unblock` ends one source's block
// (CMD_CLEAR_SOURCE, authorised the same way), `unblock --all` every one
// (CMD_CLEAR_ALL_SOURCES); `blocks` prints the blocked sources as JSON
// (CMD_LIST_BLOCKED_SOURCES). All speak to the service here, or to one on
// another computer ("\\HOST[:PORT]") over the network transport. Errors go
// to the error stream, one line each; the exit codes are the tools' own
// (tools/exit_code.h).
#pragma once

#include <string>
#include <vector>

#include "lanserver/lanserver.h"
#include "protocol/message.h"
#include "tools/output.h"
#include "tools/tool_pipe.h"

namespace gravelock::tools {

// Clears account's record. On success prints "cleared ACCOUNT" on out.
int RunClearAccount(const std::string& account, lanserver::LanServer* lan, ToolPipe& pipe,
                    Output& out, Output& err, const std::string& server = {});

// Prints {"watched":[...],"disabled":[...],"unfamiliar":[...]} and a
// newline on out, or nothing at all when a list could not be read whole.
// A service that does not know the unfamiliar list has none.
int RunListAccounts(ToolPipe& pipe, Output& out, Output& err, const std::string& server = {});

// Ends the block of source (a group as listed, or an address of it). On
// success prints "unblocked SOURCE" on out (also when the service had no
// such block, as a clear of an account without a record).
int RunUnblockSource(const std::string& source, lanserver::LanServer* lan, ToolPipe& pipe,
                     Output& out, Output& err, const std::string& server = {});
// Ends every block. On success prints "unblocked all sources" on out.
int RunUnblockAll(lanserver::LanServer* lan, ToolPipe& pipe, Output& out, Output& err,
                  const std::string& server = {});

// Prints {"blocked":[{"source","since","until","accounts"}...]} and a
// newline on out, or nothing when the list could not be read whole.
int RunListBlocks(ToolPipe& pipe, Output& out, Output& err, const std::string& server = {});
std::string BlocksJson(const std::vector<protocol::BlockRecord>& blocks);

// The JSON document of the three lists. Names are escaped as the report
// shows them (printable text kept, any other byte as \xNN), so the
// document is always valid UTF-8. Times are seconds since 1970 (UTC).
// Every record's "scope" is "account" (the watched and disabled lists:
// the whole account) or "unfamiliar sources". A watched or disabled
// record's "status" is "no action", "disabled", "inactive" (the account
// was not enabled at its first failure) or "release pending" (it waits
// for the forgive sweep; "disabledAt" is then null, as it is whenever the
// service did not disable the account); an unfamiliar one's is "locked"
// (with "lockedAt" and "until") or "no action" (only counted; both null).
std::string AccountsJson(const std::vector<protocol::WatchRecord>& watched,
                         const std::vector<protocol::WatchRecord>& disabled,
                         const std::vector<protocol::UnfamiliarRecord>& unfamiliar = {});

// The whole program: grvkctl clear ACCOUNT [\\SERVER] | list [\\SERVER]
// | unblock SOURCE|--all [\\SERVER] | blocks [\\SERVER] | --help.
int RunAccountToolProgram(int argc, char** argv);

}  // namespace gravelock::tools
