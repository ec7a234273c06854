// grvkctl's commands over one pipe connection each, and the JSON of the
// lists (jansson).
#include "tools/account_tool.h"

#include <jansson.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lanserver/backend.h"
#include "lanserver/settings.h"
#include "platform/errors.h"
#include "tools/admin_tool.h"
#include "tools/exit_code.h"
#include "tools/name_text.h"

namespace gravelock::tools {
namespace {

using protocol::ManagementMessage;
using protocol::WatchRecord;

// In the printed text each escaped pair of backslashes shows as one, so a user reads \\SERVER. The
// same text answers --help on the output stream and a malformed command line on the error stream.
// Each line carries its own newline, which is why it goes through PrintAsIs.
constexpr const char* kUsage =
    "Usage: grvkctl clear ACCOUNT [\\\\SERVER]\n"
    "       grvkctl list [\\\\SERVER]\n"
    "       grvkctl unblock SOURCE|--all [\\\\SERVER]\n"
    "       grvkctl blocks [\\\\SERVER]\n"
    "clear: makes the Gravelock service on this computer (or on SERVER, over the\n"
    "network) clear one account's failure records and end its locks, of the whole\n"
    "account and for unfamiliar sources; only a LAN Server administrator of the\n"
    "domain may. list: prints the watched, the disabled and the unfamiliar-source\n"
    "accounts as JSON, each with its scope. unblock: ends the block of one source\n"
    "(an address, or an IPv6 /64 as listed), or of every source with --all;\n"
    "administrators only. blocks: prints the blocked sources as JSON.\n";

// The prefix has to stay at the very start of the line: the tests look for it at position 0 of the
// error text.
void Error(Output& err, const std::string& text) { PrintLine(err, "grvkctl: " + text); }

// Opens the pipe; prints why it failed. kDone when open.
ExitCode Open(ToolPipe& pipe, Output& err, const std::string& server) {
  // Checked before the pipe name is built, so an overlong name costs no connection attempt.
  if (server.size() > kMaxServerNameLength) {
    Error(err, Format("server name too long: at most %zu characters", kMaxServerNameLength));
    return ExitCode::kBadArgument;
  }
  // The server goes in front of the local pipe's name as it stands, backslashes included; an empty
  // server leaves the local name alone.
  const uint32_t rc = pipe.Open(server + kLocalPipeName);
  if (rc != 0) {
    // The message is built from up to three parts. With no server and no further problem text,
    // error 3 reads "cannot open the service's pipe (error 3)"; a server adds " on " and its
    // escaped name, and a problem follows after a colon.
    const std::string problem = pipe.OpenProblem();
    Error(err, Format("cannot open the service's pipe%s%s (error %u)", server.empty() ? "" : " on ",
                      EscapeServiceName(server).c_str(), rc) +
                   (problem.empty() ? "" : ": " + problem));
    // The error number picks the exit code, so a script can tell a missing service (3) from a busy
    // one (231) or a refused access (5).
    return ExitForOpenFailure(rc);
  }
  // The pipe is already open here, so a failure has to close it: the callers return at once on
  // anything but kDone and do not call Close themselves.
  if (const uint32_t mode = pipe.SetMessageMode(); mode != 0) {
    Error(err, Format("cannot set message mode (error %u)", mode));
    pipe.Close();
    return ExitCode::kBroken;
  }
  return ExitCode::kDone;
}

// Returns a new reference, which the "o" in the callers' json_pack formats takes over. The name is
// escaped first because json_string returns null for bytes that are not valid UTF-8.
json_t* Text(const char* text) { return json_string(EscapeServiceName(text).c_str()); }

// A time field: seconds since 1970, or null for 0.
json_t* Time(uint32_t seconds) {
  // json_int_t is wider than 32 bits, so a time above 2147483647 stays positive in the JSON.
  return seconds == 0 ? json_null() : json_integer(static_cast<json_int_t>(seconds));
}

// disabledTime holds either a time or one of three marks: 0, INACTIVE and RELEASE_PENDING. The
// marks are tested first; whatever is left is a real time and means the account was disabled. A
// new mark needs a test here and in DisabledAt, or it would be printed as a date.
const char* Status(uint32_t disabledTime) {
  if (disabledTime == 0) return "no action";
  if (disabledTime == protocol::INACTIVE) return "inactive";
  if (disabledTime == protocol::RELEASE_PENDING) return "release pending";
  return "disabled";
}

// When the service disabled the account; null when it did not, or when
// the record only waits for its release.
json_t* DisabledAt(uint32_t disabledTime) {
  // Zero is not excluded here, because Time already turns it into null. So 0 counts as dated and
  // still prints null, while the other two marks never reach Time, which would print them as
  // seconds.
  const bool dated =
      disabledTime != protocol::INACTIVE && disabledTime != protocol::RELEASE_PENDING;
  return dated ? Time(disabledTime) : json_null();
}

// The whole source address, when the service knows it; null otherwise.
json_t* Address(const WatchRecord& r) {
  return r.sourceAddress[0] == '\0' ? json_null() : Text(r.sourceAddress);
}

// The scope of a lock: the whole account, or only sources the account
// never logged on from (lock_scope = unfamiliar).
constexpr const char* kAccountScope = "account";
constexpr const char* kUnfamiliarScope = "unfamiliar sources";

// In the format, "o" takes over the reference of the value passed, "s" copies a plain string and
// "I" reads a json_int_t. The count must be cast to that type, since a variadic call does not
// convert it. The keys are printed in the order given here, and the tests compare them byte for
// byte.
json_t* WatchedItem(const WatchRecord& r) {
  return json_pack("{s:o, s:s, s:o, s:o, s:I, s:o, s:s, s:o}", "user", Text(r.userName), "scope",
                   kAccountScope, "computer", Text(r.computerName), "address", Address(r),
                   "failures", static_cast<json_int_t>(r.failureCount), "lastFailure",
                   Time(r.lastFailure), "status", Status(r.disabledTime), "disabledAt",
                   DisabledAt(r.disabledTime));
}

// The same fields as a watched item without "failures" and "lastFailure". An account waiting for
// its release can be in this list too, and then has the status "release pending" and a null
// "disabledAt".
json_t* DisabledItem(const WatchRecord& r) {
  return json_pack("{s:o, s:s, s:o, s:o, s:s, s:o}", "user", Text(r.userName), "scope",
                   kAccountScope, "computer", Text(r.computerName), "address", Address(r), "status",
                   Status(r.disabledTime), "disabledAt", DisabledAt(r.disabledTime));
}

// lockedAt alone decides the status: any time but 0 means locked. "until" is printed from its own
// field, so it is null only when that field is 0.
json_t* UnfamiliarItem(const protocol::UnfamiliarRecord& r) {
  return json_pack("{s:o, s:s, s:I, s:o, s:s, s:o, s:o}", "user", Text(r.userName), "scope",
                   kUnfamiliarScope, "failures", static_cast<json_int_t>(r.failureCount),
                   "lastFailure", Time(r.lastFailure), "status",
                   r.lockedAt != 0 ? "locked" : "no action", "lockedAt", Time(r.lockedAt), "until",
                   Time(r.until));
}

// The source is the group the service reports, which may be one address or a whole IPv6 /64.
json_t* BlockItem(const protocol::BlockRecord& r) {
  return json_pack("{s:o, s:o, s:o, s:I}", "source", Text(r.group), "since", Time(r.since), "until",
                   Time(r.until), "accounts", static_cast<json_int_t>(r.accounts));
}

// Takes over doc and releases it with everything packed into it, so callers must not use it
// afterwards. json_dumps returns allocated text that the caller frees, or null on failure, which
// becomes an empty string here. JSON_PRESERVE_ORDER keeps the keys in the order they were packed.
std::string Dump(json_t* doc) {
  char* text = json_dumps(doc, JSON_COMPACT | JSON_PRESERVE_ORDER);
  std::string result = text != nullptr ? text : "";
  std::free(text);
  json_decref(doc);
  return result;
}

// Reads one whole list: {first, 0}, then an acknowledgement per record
// while they come with next; ends at end. kDone with *records (the
// messages that carried them), else why. unknownIsEmpty: a service that
// does not know the request has none of its records (it is older than
// them).
ExitCode ReadList(ToolPipe& pipe, Output& err, uint32_t first, uint32_t next, uint32_t end,
                  std::vector<ManagementMessage>* records, bool unknownIsEmpty = false) {
  // One message serves for the request and for the replies: Receive overwrites it, so a record
  // must be stored before the next exchange.
  ManagementMessage m;
  m.code = first;
  size_t bytes = 0;
  // The order matters: nothing is received unless the send worked, and bytes is looked at only
  // after a successful receive. A receive that succeeds with no bytes also counts as a lost
  // connection.
  if (pipe.Send(m) != 0 || pipe.Receive(&m, &bytes) != 0 || bytes == 0) {
    Error(err, "the connection to the service failed");
    return ExitCode::kBroken;
  }
  // The end code as the very first reply is an empty list, not an error; *records stays as it was.
  if (m.code == end) return ExitCode::kDone;
  // This has to stand before the next test, which would turn the unknown command into kRefused.
  if (unknownIsEmpty && m.code == protocol::RSP_UNKNOWN_COMMAND) return ExitCode::kDone;
  // The first record comes back under the request's own code; only the later ones carry next.
  if (m.code != first) {
    Error(err, Format("the service answered the list with code %u", m.code));
    return ExitCode::kRefused;
  }
  // On each entry m holds a record not yet stored. It is pushed first and acknowledged second, so
  // a list of three records takes three acknowledgements, and the reply to the third is the end
  // code.
  for (;;) {
    records->push_back(m);
    ManagementMessage ack;
    ack.code = protocol::CMD_ACK;
    // Records read before the failure stay in *records; the callers drop them because the result
    // is not kDone.
    if (pipe.Send(ack) != 0 || pipe.Receive(&m, &bytes) != 0 || bytes == 0) {
      Error(err, "the connection to the service failed inside a list");
      return ExitCode::kBroken;
    }
    if (m.code == end) return ExitCode::kDone;
    // Once a record has arrived the service has accepted the request, so a strange code here is
    // kBroken and not kRefused.
    if (m.code != next) {
      Error(err, Format("the list ended with code %u", m.code));
      return ExitCode::kBroken;
    }
  }
}

// Decodes each message into the slot of the same index, so the service's order is kept. Serves
// both the watched and the disabled list.
std::vector<WatchRecord> WatchRecords(const std::vector<ManagementMessage>& messages) {
  std::vector<WatchRecord> out(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) protocol::DecodeWatchRecord(messages[i], &out[i]);
  return out;
}

// One administrator's change that names its object (an account, a
// source; empty: all of them): authorised, sent, and its answer told.
// what: "clear" or "unblock"; done: the line printed on success.
int RunNamedChange(uint32_t code, const std::string& name, const char* what,
                   const std::string& done, lanserver::LanServer* lan, ToolPipe& pipe, Output& out,
                   Output& err, const std::string& server) {
  // Authority is settled before the pipe is opened, so a caller without it causes no traffic at
  // all. The name found here is the one the service is then asked to authorise.
  AuthorityNames names;
  if (NameToAuthorise(lan, server, &names) != 0) {
    Error(err, server.empty() ? "administrator authority required"
                              : "administrator authority required: no client certificate names "
                                "an account");
    return ToInt(ExitCode::kNotAdministrator);
  }
  if (const ExitCode rc = Open(pipe, err, server); rc != ExitCode::kDone) return ToInt(rc);
  // The name travels as the request's text; for the change of all sources it is empty, and the
  // code alone says what is meant.
  ManagementMessage request;
  request.code = code;
  protocol::WriteText(&request, name.c_str());
  StringOutput lines;  // SendAuthorised's own lines, for the error stream
  // The request is passed by pointer because the answer comes back in it: afterwards request.code
  // is the service's reply, which the switch below reads.
  const uint32_t sent = SendAuthorised(pipe, lines, names.userName, &request);
  if (sent == kSendAuthorisedEnded) {
    // Only the first of the collected lines is kept, so the error stays one line. Without a
    // newline, find gives npos and substr takes the whole text.
    Error(err, "the connection to the service failed: " +
                   lines.text().substr(0, lines.text().find('\n')));
    return ToInt(ExitCode::kBroken);
  }
  pipe.Close();
  // The service turned down the user, so the change itself was not sent and request.code holds no
  // reply to it. This must be handled before the switch.
  if (sent == protocol::RSP_NOT_AUTHORIZED) {
    Error(err, "the service did not authorise " + EscapeServiceName(names.userName));
    return ToInt(ExitCode::kRefused);
  }
  const std::string object = name.empty() ? "all sources" : EscapeServiceName(name);
  // Only RSP_EXECUTED counts as success and prints on out. A delayed change has its own exit code,
  // so a script can tell accepted from carried out; any other reply, such as RSP_DENIED, is a
  // refusal shown with its number.
  switch (request.code) {
    case protocol::RSP_EXECUTED:
      PrintLine(out, done);
      return ToInt(ExitCode::kDone);
    case protocol::RSP_DELAYED:
      Error(err, std::string("the service accepted the ") + what + " of " + object +
                     " and has not yet carried it out");
      return ToInt(ExitCode::kPending);
    default:
      Error(err, Format("the service refused the %s (reply %u)", what, request.code));
      return ToInt(ExitCode::kRefused);
  }
}

}  // namespace

// Each append hands its item to the array, and json_pack hands the three arrays to the document,
// so Dump's single release frees everything.
std::string AccountsJson(const std::vector<WatchRecord>& watched,
                         const std::vector<WatchRecord>& disabled,
                         const std::vector<protocol::UnfamiliarRecord>& unfamiliar) {
  json_t* w = json_array();
  for (const WatchRecord& r : watched) json_array_append_new(w, WatchedItem(r));
  json_t* d = json_array();
  for (const WatchRecord& r : disabled) json_array_append_new(d, DisabledItem(r));
  json_t* u = json_array();
  for (const protocol::UnfamiliarRecord& r : unfamiliar)
    json_array_append_new(u, UnfamiliarItem(r));
  return Dump(json_pack("{s:o, s:o, s:o}", "watched", w, "disabled", d, "unfamiliar", u));
}

std::string BlocksJson(const std::vector<protocol::BlockRecord>& blocks) {
  json_t* b = json_array();
  for (const protocol::BlockRecord& r : blocks) json_array_append_new(b, BlockItem(r));
  return Dump(json_pack("{s:o}", "blocked", b));
}

// Reads three lists one after another over one connection; each starts only if the one before
// ended properly. Nothing is printed until all three are complete, so a script never sees half a
// document.
int RunListAccounts(ToolPipe& pipe, Output& out, Output& err, const std::string& server) {
  if (const ExitCode rc = Open(pipe, err, server); rc != ExitCode::kDone) return ToInt(rc);
  std::vector<ManagementMessage> watched, disabled, unfamiliarMessages;
  ExitCode rc = ReadList(pipe, err, protocol::CMD_LIST_WATCHED, protocol::RSP_LIST_WATCHED_NEXT,
                         protocol::RSP_LIST_WATCHED_END, &watched);
  if (rc == ExitCode::kDone) {
    rc = ReadList(pipe, err, protocol::CMD_LIST_DISABLED, protocol::RSP_LIST_DISABLED_NEXT,
                  protocol::RSP_LIST_DISABLED_END, &disabled);
  }
  if (rc == ExitCode::kDone) {
    // Only this list tolerates an unknown command. The same reply to either of the first two ends
    // the command with kRefused.
    rc = ReadList(pipe, err, protocol::CMD_LIST_UNFAMILIAR, protocol::RSP_LIST_UNFAMILIAR_NEXT,
                  protocol::RSP_LIST_UNFAMILIAR_END, &unfamiliarMessages,
                  /*unknownIsEmpty=*/true);
  }
  // Closed before the result is looked at, so that success and failure share the one call.
  pipe.Close();
  if (rc != ExitCode::kDone) return ToInt(rc);
  std::vector<protocol::UnfamiliarRecord> unfamiliar(unfamiliarMessages.size());
  for (size_t i = 0; i < unfamiliar.size(); ++i) {
    protocol::DecodeUnfamiliarRecord(unfamiliarMessages[i], &unfamiliar[i]);
  }
  PrintLine(out, AccountsJson(WatchRecords(watched), WatchRecords(disabled), unfamiliar));
  return ToInt(ExitCode::kDone);
}

// Reads its list without unknownIsEmpty, so a service that does not know the request gives
// kRefused and not an empty array, which would wrongly say that nothing is blocked.
int RunListBlocks(ToolPipe& pipe, Output& out, Output& err, const std::string& server) {
  if (const ExitCode rc = Open(pipe, err, server); rc != ExitCode::kDone) return ToInt(rc);
  std::vector<ManagementMessage> messages;
  const ExitCode rc = ReadList(pipe, err, protocol::CMD_LIST_BLOCKED_SOURCES,
                               protocol::RSP_LIST_BLOCKED_SOURCES_NEXT,
                               protocol::RSP_LIST_BLOCKED_SOURCES_END, &messages);
  pipe.Close();
  if (rc != ExitCode::kDone) return ToInt(rc);
  std::vector<protocol::BlockRecord> blocks(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) protocol::DecodeBlockRecord(messages[i], &blocks[i]);
  PrintLine(out, BlocksJson(blocks));
  return ToInt(ExitCode::kDone);
}

int RunClearAccount(const std::string& account, lanserver::LanServer* lan, ToolPipe& pipe,
                    Output& out, Output& err, const std::string& server) {
  // The service's own check refuses a name longer than a record holds;
  // here it is refused before any connection.
  if (account.empty() || account.size() >= protocol::kDataSize) {
    // The longest name let through has kDataSize - 1 bytes. A longer one is refused and not
    // shortened, because the shortened name could belong to another account.
    Error(err, "no such account name");
    return ToInt(ExitCode::kBadArgument);
  }
  return RunNamedChange(protocol::CMD_CLEAR_USER, account, "clear",
                        "cleared " + EscapeServiceName(account), lan, pipe, out, err, server);
}

int RunUnblockSource(const std::string& source, lanserver::LanServer* lan, ToolPipe& pipe,
                     Output& out, Output& err, const std::string& server) {
  // The same bounds as for an account. An empty source must stop here, since further on an empty
  // name stands for all sources.
  if (source.empty() || source.size() >= protocol::kDataSize) {
    Error(err, "no such source");
    return ToInt(ExitCode::kBadArgument);
  }
  return RunNamedChange(protocol::CMD_CLEAR_SOURCE, source, "unblock",
                        "unblocked " + EscapeServiceName(source), lan, pipe, out, err, server);
}

int RunUnblockAll(lanserver::LanServer* lan, ToolPipe& pipe, Output& out, Output& err,
                  const std::string& server) {
  // The empty name makes RunNamedChange say "all sources" in its messages.
  return RunNamedChange(protocol::CMD_CLEAR_ALL_SOURCES, "", "unblock", "unblocked all sources",
                        lan, pipe, out, err, server);
}

int RunAccountToolProgram(int argc, char** argv) {
  // Without this, writing to a connection whose other end has closed would kill the process;
  // ignored, the write returns an error and the command can end with its message and exit code.
  std::signal(SIGPIPE, SIG_IGN);
  FileOutput out(stdout);
  FileOutput err(stderr);
  // With no arguments the command is empty, matches nothing below and leads to the usage text.
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "--help") {
    PrintAsIs(out, kUsage);
    return ToInt(ExitCode::kDone);
  }
  // clear and unblock need an object, so their server is at index 3; list and blocks have it at
  // index 2. For "clear BOB \\HOST" argc is 4 and serverAt 3. For "list HOST" argc is 3 and
  // serverAt 2, and the missing backslashes lead to the usage text.
  const bool named = command == "clear" || command == "unblock";
  const bool listing = command == "list" || command == "blocks";
  const bool clear = named && (argc == 3 || argc == 4);
  const bool list = listing && (argc == 2 || argc == 3);
  const int serverAt = clear ? 3 : 2;
  if ((!clear && !list) || (argc > serverAt && std::strncmp(argv[serverAt], "\\\\", 2) != 0)) {
    PrintAsIs(err, kUsage);
    return ToInt(ExitCode::kBadArgument);
  }
  const std::string server = argc > serverAt ? argv[serverAt] : "";
  auto pipe = MakeManagementPipe(/*waitUntilRead=*/true);
  // The lists need no administrator, so they run before the settings are read and work even when
  // those cannot be loaded.
  if (list) {
    return command == "list" ? RunListAccounts(*pipe, out, err, server)
                             : RunListBlocks(*pipe, out, err, server);
  }
  lanserver::Settings settings;
  std::string why;
  if (lanserver::LoadSettings(&settings, &why) != 0) {
    Error(err, why);
    return ToInt(ExitCode::kSettings);
  }
  std::unique_ptr<lanserver::LanServer> lan;
  // A failure does not end the program: the command goes on with a null LanServer, and
  // NameToAuthorise settles whether the caller has authority.
  if (lanserver::OpenLanServerWith(settings, &lan, nullptr) != 0) lan.reset();
  if (command == "clear") return RunClearAccount(argv[2], lan.get(), *pipe, out, err, server);
  // Compared before the argument is taken as a source, so "--all" never reaches the service as a
  // name.
  if (std::strcmp(argv[2], "--all") == 0) return RunUnblockAll(lan.get(), *pipe, out, err, server);
  return RunUnblockSource(argv[2], lan.get(), *pipe, out, err, server);
}

}  // namespace gravelock::tools
