// The flow shared by CLRGRVK and KILLGRVK, and the report of each outcome.
#include "tools/admin_tool.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include "lanserver/backend.h"
#include "platform/tls.h"
#include "protocol/client.h"
#include "protocol/open_failure.h"
#include "tools/authority.h"
#include "tools/exit_code.h"

namespace gravelock::tools {
namespace {

using protocol::ManagementMessage;

// Carries one administrative command from start to finish: prints the title, settles which user
// name to present, opens the pipe, sends an authorisation and then the command on the same
// connection, and turns the reply into text. RunAdminToolProgram prepares the settings, LAN
// Server, output and pipe for RunAdminTool, which calls SendAuthorised and then one of two report
// functions. A single ManagementMessage takes the command out and brings the reply back. Outcomes
// reach the user as text, since the exit code is 0 once the settings have loaded.
constexpr const char* kResetTitle = "\n\n                      Gravelock 2.0 -  Reset Utility\n";
constexpr const char* kTerminateTitle =
    "\n\n                   Gravelock 2.0 -  Termination Utility\n";

constexpr const char* kResetUsage =
    "Usage: clrgrvk [\\\\SERVER]\n"
    "Makes the Gravelock service on this computer (or on SERVER, over the\n"
    "network) clear all failure records and its counters.\n"
    "Only a LAN Server administrator of the domain may use it.\n";
constexpr const char* kTerminateUsage =
    "Usage: killgrvk [\\\\SERVER]\n"
    "Makes the Gravelock service on this computer (or on SERVER, over the\n"
    "network) stop.\n"
    "Only a LAN Server administrator of the domain may use it.\n";

ExitCode ReportReset(uint32_t sent, const ManagementMessage& reply, Output& out) {
  if (sent == protocol::RSP_NOT_AUTHORIZED) {
    PrintLine(out, "Error Tranmitting Command\n");
    return ExitCode::kRefused;
  }
  PrintLine(out, "Gravelock Reset Transmited");
  switch (reply.code) {
    case protocol::RSP_EXECUTED:
      PrintLine(out, "Gravelock Executed Command");
      return ExitCode::kDone;
    case protocol::RSP_UNKNOWN_COMMAND:
      PrintLine(out, "Gravelock Did Not Understand Command");
      return ExitCode::kRefused;
    case protocol::RSP_DELAYED:
      PrintLine(out, "Gravelock Delayed Command, Execution Pending");
      return ExitCode::kPending;
    default:
      PrintLine(out, "Gravelock's Response Not Understood");
      return ExitCode::kRefused;
  }
}

ExitCode ReportTerminate(uint32_t sent, const ManagementMessage& reply, Output& out) {
  PrintLine(out, "Gravelock Termination Command Transmited\n");
  if (sent == 0 && reply.code == protocol::RSP_EXECUTED) {
    PrintLine(out, "Termination Command Accepted");
    return ExitCode::kDone;
  }
  return ExitCode::kRefused;
}

}  // namespace

int NameToAuthorise(lanserver::LanServer* lan, const std::string& server, AuthorityNames* names) {
  if (!server.empty()) {
    // The account the service will see: the one the certificate names.
    const std::string certificate = protocol::FindRemoteClientFiles().certificate;
    if (certificate.empty() || platform::CertificateAccount(certificate, &names->userName) != 0) {
      return 1;
    }
    return 0;
  }
  return lan == nullptr ? 1 : CheckAdministratorAuthority(*lan, names);
}

uint32_t SendAuthorised(ToolPipe& pipe, Output& out, const std::string& userName,
                        ManagementMessage* request) {
  ManagementMessage authorisation;
  authorisation.code = protocol::CMD_AUTHORIZE;
  authorisation.value = 0;
  protocol::WriteText(&authorisation, userName.c_str());

  // Closes the pipe itself and yields the sentinel, so a failing step can return its result
  // directly. The caller must then neither report an outcome nor close again.
  auto failed = [&](const char* format, uint32_t rc) {
    PrintLine(out, Format(format, rc));
    pipe.Close();
    return kSendAuthorisedEnded;
  };

  uint32_t rc = pipe.Send(authorisation);
  if (rc != 0) return failed("DosWrite Error %u", rc);
  size_t bytes = 0;
  rc = pipe.Receive(&authorisation, &bytes);
  if (rc != 0) return failed("Read Error %u", rc);
  // Nothing received reads as zeros, so it never passes for an answer.
  if (authorisation.code != protocol::CMD_AUTHORIZE ||
      authorisation.value == protocol::RSP_NOT_AUTHORIZED) {
    // Unlike after a failed write or read, the pipe is still open here; the caller closes it after
    // its report.
    return protocol::RSP_NOT_AUTHORIZED;
  }

  rc = pipe.Send(*request);
  if (rc != 0) return failed("DosWrite Error %u", rc);
  // The reply overwrites the command in *request, so a caller that needs the original code must
  // keep it elsewhere.
  rc = pipe.Receive(request, &bytes);
  if (rc != 0) return failed("Read Error %u", rc);
  return 0;
}

int RunAdminTool(AdminTool tool, lanserver::LanServer* lan, ToolPipe& pipe, Output& out,
                 const std::string& server) {
  const bool reset = tool == AdminTool::kReset;
  PrintLine(out, reset ? kResetTitle : kTerminateTitle);

  if (server.size() > kMaxServerNameLength) {
    PrintLine(out, Format("Server Name Too Long: At Most %zu Characters", kMaxServerNameLength));
    return ToInt(ExitCode::kBadArgument);
  }
  AuthorityNames names;
  if (NameToAuthorise(lan, server, &names) != 0) {
    PrintAsIs(out, "Admin Authority Required");
    return ToInt(ExitCode::kNotAdministrator);
  }

  uint32_t rc = pipe.Open(server + kLocalPipeName);
  if (rc != 0) {
    std::string explanation;
    protocol::AppendOpenFailure(rc, protocol::OpenFailureTool::kResetTerminate, &explanation);
    PrintAsIs(out, explanation);
    if (const std::string problem = pipe.OpenProblem(); !problem.empty()) {
      PrintLine(out, "    " + problem);
    }
    return ToInt(ExitForOpenFailure(rc));
  }
  PrintLine(out, "Pipe Opened To Gravelock\n");
  rc = pipe.SetMessageMode();
  if (rc != 0) {
    PrintAsIs(out, Format("DosSetNPHState Error %u", rc));
    pipe.Close();
    return ToInt(ExitCode::kBroken);
  }

  ManagementMessage request;
  request.code = reset ? protocol::CMD_CLEAR_ALL : protocol::CMD_TERMINATE;
  request.value = 0;
  const uint32_t sent = SendAuthorised(pipe, out, names.userName, &request);
  if (sent == kSendAuthorisedEnded) return ToInt(ExitCode::kBroken);
  const ExitCode outcome =
      reset ? ReportReset(sent, request, out) : ReportTerminate(sent, request, out);
  pipe.Close();
  return ToInt(outcome);
}

int RunAdminToolProgram(AdminTool tool, int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(tool == AdminTool::kReset ? kResetUsage : kTerminateUsage, stdout);
    return 0;
  }
  // A bad settings file stops the tool with its reason; it never falls
  // back to another backend.
  lanserver::Settings settings;
  std::string why;
  if (lanserver::LoadSettings(&settings, &why) != 0) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return ToInt(ExitCode::kSettings);
  }
  std::unique_ptr<lanserver::LanServer> lan;
  // Without a LAN Server the check cannot be made, and so fails.
  if (lanserver::OpenLanServerWith(settings, &lan, nullptr) != 0) lan.reset();
  FileOutput out(stdout);
  auto pipe = MakeManagementPipe(/*waitUntilRead=*/false);
  std::string server;
  if (argc >= 2 && std::strncmp(argv[1], "\\\\", 2) == 0) server = argv[1];
  return RunAdminTool(tool, lan.get(), *pipe, out, server);
}

}  // namespace gravelock::tools
