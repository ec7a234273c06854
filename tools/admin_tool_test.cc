// CLRGRVK and KILLGRVK over a scripted service and the in-memory LAN
// Server: every outcome line, byte for byte.
#include "tools/admin_tool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lanserver/testing/fake_lanserver.h"
#include "tools/exit_code.h"
#include "tools/testing/scripted_service.h"

namespace gravelock::tools {
namespace {

using lanserver::FakeLanServer;
using testing::ScriptedPipe;
using testing::ScriptedService;
using testing::ServiceScript;

// Drives RunAdminTool against a fake LAN Server and a scripted pipe, and checks the printed text,
// the request codes that reached the service and whether the pipe was opened and closed. RunTool
// builds fresh fakes for each run and packs what they recorded into an Outcome. The tests vary the
// scripted replies, the account's privilege or the point at which the pipe fails. No server name
// is passed, so the runs take the path for the local service.
const std::string kResetTitle = "\n\n                      Gravelock 2.0 -  Reset Utility\n\n";
const std::string kTerminateTitle =
    "\n\n                   Gravelock 2.0 -  Termination Utility\n\n";
// The tool's string ends in one line feed and PrintLine adds another, hence two here; the titles
// above follow the same pattern.
const std::string kOpened = "Pipe Opened To Gravelock\n\n";

struct Outcome {
  std::string text;
  std::vector<uint32_t> requests;
  std::string authorisedName;
  bool opened = false;
  bool closed = false;
  int exit = -1;
};

Outcome RunTool(AdminTool tool, ServiceScript script, uint16_t priv = lanserver::USER_PRIV_ADMIN,
                void (*adjust)(ScriptedPipe*) = nullptr) {
  FakeLanServer lan;
  lan.SetWorkstation("WKS07", "Alice", "DOMAIN");
  EXPECT_TRUE(lan.AddUser("ALICE", priv));
  ScriptedService service(std::move(script));
  ScriptedPipe pipe(&service);
  if (adjust != nullptr) adjust(&pipe);
  StringOutput out;
  const int exit = RunAdminTool(tool, &lan, pipe, out);
  if (pipe.opened()) {
    EXPECT_EQ(pipe.openedName(), "\\PIPE\\GMANAGE");
  }
  return {out.text(),    service.requests(), service.authorisedName(),
          pipe.opened(), pipe.closed(),      exit};
}

TEST(AdminTool, ResetReportsEachReplyCode) {
  struct Case {
    uint32_t reply;
    const char* line;
    ExitCode exit;
  };
  const Case cases[] = {
      {protocol::RSP_EXECUTED, "Gravelock Executed Command\n", ExitCode::kDone},
      {protocol::RSP_UNKNOWN_COMMAND, "Gravelock Did Not Understand Command\n", ExitCode::kRefused},
      {protocol::RSP_DELAYED, "Gravelock Delayed Command, Execution Pending\n", ExitCode::kPending},
      {protocol::RSP_DENIED, "Gravelock's Response Not Understood\n", ExitCode::kRefused},
      {protocol::RSP_INVALID, "Gravelock's Response Not Understood\n", ExitCode::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    ServiceScript s;
    s.changeReply = c.reply;
    Outcome o = RunTool(AdminTool::kReset, s);
    EXPECT_EQ(o.text, kResetTitle + kOpened + "Gravelock Reset Transmited\n" + c.line);
    EXPECT_EQ(o.exit, ToInt(c.exit));
    EXPECT_EQ(o.requests,
              (std::vector<uint32_t>{protocol::CMD_AUTHORIZE, protocol::CMD_CLEAR_ALL}));
    // The name learnt from the workstation, as the workstation spells it.
    EXPECT_EQ(o.authorisedName, "Alice");
    EXPECT_TRUE(o.closed);
  }
}

TEST(AdminTool, TerminateTellsOnlyWhetherTheStopWasAccepted) {
  struct Case {
    uint32_t reply;
    std::string lines;
    ExitCode exit;
  };
  const Case cases[] = {
      {protocol::RSP_EXECUTED,
       "Gravelock Termination Command Transmited\n\nTermination Command Accepted\n",
       ExitCode::kDone},
      {protocol::RSP_DENIED, "Gravelock Termination Command Transmited\n\n", ExitCode::kRefused},
      {protocol::RSP_DELAYED, "Gravelock Termination Command Transmited\n\n", ExitCode::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    ServiceScript s;
    s.changeReply = c.reply;
    Outcome o = RunTool(AdminTool::kTerminate, s);
    EXPECT_EQ(o.text, kTerminateTitle + kOpened + c.lines);
    EXPECT_EQ(o.exit, ToInt(c.exit));
    EXPECT_EQ(o.requests,
              (std::vector<uint32_t>{protocol::CMD_AUTHORIZE, protocol::CMD_TERMINATE}));
  }
}

TEST(AdminTool, RefusedAuthorisationSendsNoRequest) {
  struct Case {
    const char* name;
    uint32_t code;
    uint32_t value;
  };
  const Case cases[] = {
      {"not authorised", protocol::CMD_AUTHORIZE, protocol::RSP_NOT_AUTHORIZED},
      {"answer of another code", protocol::RSP_UNKNOWN_COMMAND, protocol::RSP_AUTHORIZED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceScript s;
    s.authorizeCode = c.code;
    s.authorizeValue = c.value;
    Outcome reset = RunTool(AdminTool::kReset, s);
    EXPECT_EQ(reset.text, kResetTitle + kOpened + "Error Tranmitting Command\n\n");
    EXPECT_EQ(reset.requests, (std::vector<uint32_t>{protocol::CMD_AUTHORIZE}));
    EXPECT_TRUE(reset.closed);
    EXPECT_EQ(reset.exit, ToInt(ExitCode::kRefused));
    Outcome stop = RunTool(AdminTool::kTerminate, s);
    EXPECT_EQ(stop.text,
              kTerminateTitle + kOpened + "Gravelock Termination Command Transmited\n\n");
    EXPECT_EQ(stop.requests, (std::vector<uint32_t>{protocol::CMD_AUTHORIZE}));
    EXPECT_EQ(stop.exit, ToInt(ExitCode::kRefused));
  }
}

TEST(AdminTool, AnyAuthorisationValueButNotAuthorisedGoesOn) {
  ServiceScript s;
  s.authorizeValue = 0;
  Outcome o = RunTool(AdminTool::kReset, s);
  EXPECT_EQ(o.requests, (std::vector<uint32_t>{protocol::CMD_AUTHORIZE, protocol::CMD_CLEAR_ALL}));
  EXPECT_EQ(o.exit, ToInt(ExitCode::kDone));
}

TEST(AdminTool, NonAdministratorNeverReachesTheService) {
  for (uint16_t priv : {lanserver::USER_PRIV_USER, lanserver::USER_PRIV_GUEST}) {
    SCOPED_TRACE(priv);
    Outcome reset = RunTool(AdminTool::kReset, ServiceScript{}, priv);
    EXPECT_EQ(reset.text, kResetTitle + "Admin Authority Required");
    EXPECT_FALSE(reset.opened);
    EXPECT_TRUE(reset.requests.empty());
    EXPECT_EQ(reset.exit, ToInt(ExitCode::kNotAdministrator));
    Outcome stop = RunTool(AdminTool::kTerminate, ServiceScript{}, priv);
    EXPECT_EQ(stop.text, kTerminateTitle + "Admin Authority Required");
    EXPECT_FALSE(stop.opened);
    EXPECT_EQ(stop.exit, ToInt(ExitCode::kNotAdministrator));
  }
}

TEST(AdminTool, OpenFailuresAreExplained) {
  struct Case {
    uint32_t code;
    std::string text;
    ExitCode exit;
  };
  const Case cases[] = {
      {3,
       "Unable To Open Pipe\n\n    Gravelock Not Running?\n"
       "    Gravelock Remote Interface Disabled?\n",
       ExitCode::kNoService},
      {5, "Access Has Been Denied\n\n    Are You Logged On To The Domain?\n",
       ExitCode::kAccessDenied},
      {231, "Gravelock Pipe Busy\n\n    Try Again\nError Opening Pipe: 231", ExitCode::kBusy},
      {53, "Error Opening Pipe: 53", ExitCode::kNoService},
      {2, "Error Opening Pipe: 2", ExitCode::kNoService},
  };
  static uint32_t openCode;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    openCode = c.code;
    auto adjust = [](ScriptedPipe* p) { p->openCode = openCode; };
    Outcome o = RunTool(AdminTool::kReset, ServiceScript{}, lanserver::USER_PRIV_ADMIN, adjust);
    EXPECT_EQ(o.text, kResetTitle + c.text);
    EXPECT_TRUE(o.requests.empty());
    EXPECT_EQ(o.exit, ToInt(c.exit));
    o = RunTool(AdminTool::kTerminate, ServiceScript{}, lanserver::USER_PRIV_ADMIN, adjust);
    EXPECT_EQ(o.text, kTerminateTitle + c.text);
    EXPECT_EQ(o.exit, ToInt(c.exit));
  }
}

TEST(AdminTool, PipeFailuresEndTheTool) {
  struct Case {
    const char* name;
    void (*adjust)(ScriptedPipe*);
    std::string tail;
    size_t requests;
  };
  const Case cases[] = {
      {"message mode", [](ScriptedPipe* p) { p->messageModeCode = 6; }, "DosSetNPHState Error 6",
       0},
      {"authorisation write", [](ScriptedPipe* p) { p->failSendAt = 0; }, "DosWrite Error 109\n",
       0},
      {"authorisation read", [](ScriptedPipe* p) { p->failReceiveAt = 0; }, "Read Error 109\n", 1},
      {"request write", [](ScriptedPipe* p) { p->failSendAt = 1; }, "DosWrite Error 109\n", 1},
      {"request read", [](ScriptedPipe* p) { p->failReceiveAt = 1; }, "Read Error 109\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunTool(AdminTool::kReset, ServiceScript{}, lanserver::USER_PRIV_ADMIN, c.adjust);
    EXPECT_EQ(o.text, kResetTitle + kOpened + c.tail);
    EXPECT_EQ(o.requests.size(), c.requests);
    EXPECT_TRUE(o.closed);
    EXPECT_EQ(o.exit, ToInt(ExitCode::kBroken));
  }
}

TEST(AdminTool, AuthorisationAnswerOfNoBytesIsARefusal) {
  auto adjust = [](ScriptedPipe* p) { p->emptyReceiveAt = 0; };
  Outcome o = RunTool(AdminTool::kReset, ServiceScript{}, lanserver::USER_PRIV_ADMIN, adjust);
  EXPECT_EQ(o.text, kResetTitle + kOpened + "Error Tranmitting Command\n\n");
  EXPECT_EQ(o.requests, (std::vector<uint32_t>{protocol::CMD_AUTHORIZE}));
  EXPECT_EQ(o.exit, ToInt(ExitCode::kRefused));
}

}  // namespace
}  // namespace gravelock::tools
