// The three programs run whole, byte for byte: against the real service
// (a fresh embedded domain and run directory per test) where its state can
// be brought about, and against a scripted service behind a real pipe for
// replies the real one does not give on demand.
#include <gtest/gtest.h>
#include <jansson.h>
#include <time.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "lanserver/lanserver.h"
#include "platform/pipe.h"
#include "platform/rundir.h"
#include "platform/testing/program.h"
#include "platform/testing/temp_dir.h"
#include "platform/time_text.h"
#include "protocol/message.h"
#include "tools/exit_code.h"
#include "tools/testing/golden.h"
#include "tools/testing/scripted_server.h"
#include "tools/testing/service_probe.h"

namespace gravelock::tools {
namespace {

using platform::Environment;
using platform::ProgramResult;
using platform::RunProgram;
using platform::ScopedEnv;
using platform::TempDir;
using testing::ReadGolden;
using testing::Substitute;

// Runs the built programs as child processes and compares their output and exit codes with literal
// texts or golden files. The base fixture gives each test its own run directory, domain store and
// environment, shared by the children and the test's own queries. One derived fixture puts a
// scripted server behind the pipe, the other starts the service program itself. The pipe takes one
// client at a time, so runs and queries normally wait until it is free. Texts are compared
// exactly, so the expected strings must follow any change in the programs' output.
const std::string kReportTitle = "\n\n                     Gravelock 2.0 -  Activity Report\n\n";
const std::string kResetTitle = "\n\n                      Gravelock 2.0 -  Reset Utility\n\n";
const std::string kTerminateTitle =
    "\n\n                   Gravelock 2.0 -  Termination Utility\n\n";
const std::string kOpened = "Pipe Opened To Gravelock\n\n";

// A run directory, a domain store and the environment every program of
// the test gets, set for the test process too (its own queries).
class ToolsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    runDir_ = dir_.Join("run");
    domain_ = dir_.Join("domain.db");
    beepLog_ = dir_.Join("beeps");
    // Used for the child processes; the ScopedEnv objects below set the same run directory, domain
    // and time zone for this process. Keep the two in step, or the test's queries and the programs
    // would look at different pipes.
    env_ = {{"GRAVELOCK_RUNDIR", runDir_},
            {"GRAVELOCK_DOMAIN", domain_},
            {"GRAVELOCK_BEEP_LOG", beepLog_},
            {"TZ", "UTC"}};
    runDirEnv_ = std::make_unique<ScopedEnv>("GRAVELOCK_RUNDIR", runDir_);
    domainEnv_ = std::make_unique<ScopedEnv>("GRAVELOCK_DOMAIN", domain_);
    tzEnv_ = std::make_unique<ScopedEnv>("TZ", "UTC");
    // The C library keeps the zone it read earlier, so TZ has to be applied again before any time
    // is formatted here.
    tzset();
    // Tests give this name a privilege in the domain store, which decides whether the reset and
    // terminate tools go ahead.
    ASSERT_EQ(platform::CurrentUserName(&user_), 0u);
  }

  // Runs a program once the pipe's one instance is free: the service frees
  // it only after it has seen the previous client go, and the tools do not
  // wait for it (a busy pipe is their own explained outcome).
  ProgramResult Run(const char* program, const std::vector<std::string>& args = {}) {
    WaitUntilPipeFree();
    return RunAsIs(program, args);
  }
  // Leaves out the wait, for the test that keeps the pipe busy on purpose: there Run would wait
  // ten seconds and record a failure.
  ProgramResult RunAsIs(const char* program, const std::vector<std::string>& args = {}) {
    return RunProgram(program, args, env_);
  }
  void WaitUntilPipeFree() {
    const std::string pipe = runDir_ + "/PIPE/GMANAGE";
    // Only 231, the busy code, keeps this waiting. A missing pipe gives another code and ends it,
    // so Run also serves where no service exists, but the wait is no proof that a service is up.
    EXPECT_TRUE(testing::WaitFor([&] { return platform::PipeWait(pipe, 500) != 231; },
                                 std::chrono::milliseconds(10000)));
  }

  // Destroyed last, as members go in reverse order and those of a derived fixture go first: the
  // servers and the environment settings are gone before the directory object is.
  TempDir dir_;
  std::string runDir_, domain_, beepLog_, user_;
  Environment env_;
  std::unique_ptr<ScopedEnv> runDirEnv_, domainEnv_, tzEnv_;
};

TEST_F(ToolsEndToEnd, HelpAloneShowsUsage) {
  for (const char* program : {GRVKRPT_PATH, CLRGRVK_PATH, KILLGRVK_PATH}) {
    SCOPED_TRACE(program);
    ProgramResult r = Run(program, {"--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind("Usage: ", 0), 0u) << r.out;
  }
}

TEST_F(ToolsEndToEnd, NoServiceExplainsAMissingPipe) {
  ProgramResult r = Run(GRVKRPT_PATH);
  EXPECT_EQ(r.exitCode, ToInt(ExitCode::kNoService));
  EXPECT_EQ(r.out, kReportTitle +
                       "Unable To Open Pipe\n\n    Gravelock Not Running?\n"
                       "    Server Name Secified Correctly?\n"
                       "    Gravelock Remote Interface Disabled?\n");
  // A name without the two backslashes is tried unchanged and fails as
  // such a name does.
  r = Run(GRVKRPT_PATH, {"SRV"});
  EXPECT_EQ(r.out, kReportTitle +
                       "Unable To Open Pipe\n\n    Gravelock Not Running?\n"
                       "    Server Name Secified Correctly?\n"
                       "    Gravelock Remote Interface Disabled?\n");
  // The two backslashes count: 2 + 241 is 243 characters, one more than the 242 allowed. With 13
  // for the pipe name and a terminator, 242 fills the 256 bytes exactly.
  r = Run(GRVKRPT_PATH, {"\\\\" + std::string(241, 'S')});
  EXPECT_EQ(r.exitCode, ToInt(ExitCode::kBadArgument));
  EXPECT_EQ(r.out, kReportTitle + "Server Name Too Long: At Most 242 Characters\n");
}

// --- against a scripted service behind the real pipe ---

class ScriptedEndToEnd : public ToolsEndToEnd {
 protected:
  void Serve(const testing::ServiceScript& script) {
    ASSERT_EQ(server_.Start(runDir_, script), 0u);
  }
  testing::ScriptedPipeServer server_;
};

TEST_F(ScriptedEndToEnd, ReportProgramMatchesGoldens) {
  struct Case {
    const char* golden;
    testing::ServiceScript script;
  };
  const Case cases[] = {
      {"report_accounts.golden", testing::SomeAccounts()},
      {"report_wide_values.golden", testing::WideValues()},
      {"report_empty.golden", testing::ServiceScript{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    // A server per case, gone at the end of the pass, so that the next one can take the same pipe
    // name in the same run directory.
    testing::ScriptedPipeServer server;
    ASSERT_EQ(server.Start(runDir_, c.script), 0u);
    ProgramResult r = Run(GRVKRPT_PATH);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(testing::MatchesGolden(r.out, c.golden)) << r.out;
    EXPECT_EQ(server.connections(), 1);
  }
  EXPECT_EQ(testing::ReadFile(beepLog_), "");
}

TEST_F(ScriptedEndToEnd, ReportToThisComputerByNameUsesTheLocalPipe) {
  Serve(testing::SomeAccounts());
  const std::string self = "\\\\" + platform::ComputerName();
  std::string expected = ReadGolden("report_accounts.golden");
  // Starts from the golden for the unnamed local report and puts the name in the three places
  // where it shows, so a difference anywhere else fails the test.
  expected = Substitute(expected, "Pipe Opened To Gravelock At \n",
                        "Pipe Opened To Gravelock At " + self + "\n");
  expected = Substitute(expected, "Gravelock Version 2.0\n",
                        "Gravelock Version 2.0 Running on " + self + "\n");
  expected = Substitute(expected, "Log Being Written To \\", "Log Being Written To " + self + "\\");
  ProgramResult r = Run(GRVKRPT_PATH, {self});
  EXPECT_EQ(r.out, expected);
  // Another computer is reached by no transport yet.
  r = Run(GRVKRPT_PATH, {"\\\\NOT-THIS-ONE"});
  EXPECT_EQ(r.out, kReportTitle +
                       "Invalid Network Path\n    Server Name Correct?\n    Server Available?\n");
  EXPECT_EQ(server_.connections(), 1);
}

TEST_F(ScriptedEndToEnd, WatchedListEndingOddlyBeeps) {
  testing::ServiceScript script = testing::SomeAccounts();
  // The list is complete, but its end record carries a code the report does not expect. The text
  // must stay the same; only the beep log tells the difference.
  script.watchedEndCode = 999;
  Serve(script);
  ProgramResult r = Run(GRVKRPT_PATH);
  EXPECT_EQ(r.out, ReadGolden("report_accounts.golden"));
  EXPECT_EQ(testing::ReadFile(beepLog_), "880 100\n");
}

TEST_F(ScriptedEndToEnd, ResetWhileTheMainThreadIsBusyIsDelayed) {
  // Without administrator privilege the tools would stop before contacting the service, and the
  // delayed reply would never be seen.
  ASSERT_EQ(testing::CreateDomain(domain_, {{user_, lanserver::USER_PRIV_ADMIN}}), 0u);
  testing::ServiceScript script;
  script.changeReply = 0x1003;  // RSP_DELAYED
  Serve(script);
  ProgramResult r = Run(CLRGRVK_PATH);
  EXPECT_EQ(r.exitCode, ToInt(ExitCode::kPending));
  EXPECT_EQ(r.out,
            kResetTitle + kOpened +
                "Gravelock Reset Transmited\nGravelock Delayed Command, Execution Pending\n");
  // Checked before the second program runs, as that one sends requests to the same server.
  EXPECT_EQ(server_.requests(), (std::vector<uint32_t>{26, 263}));
  EXPECT_EQ(server_.authorisedName(), user_);
  r = Run(KILLGRVK_PATH);
  EXPECT_EQ(r.out, kTerminateTitle + kOpened + "Gravelock Termination Command Transmited\n\n");
  // The same delayed reply counts as refused here, whereas the reset reports it as pending.
  EXPECT_EQ(r.exitCode, ToInt(ExitCode::kRefused));
}

TEST_F(ScriptedEndToEnd, NonAdministratorNeverContactsTheService) {
  // A server is up although none is to be contacted: only then does a connection count of 0 at the
  // end show that the tools stopped by themselves.
  Serve(testing::ServiceScript{});
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, uint16_t>> accounts;
  };
  const Case cases[] = {
      {"user", {{user_, lanserver::USER_PRIV_USER}}},
      {"guest", {{user_, lanserver::USER_PRIV_GUEST}}},
      {"no such account", {{"SOMEBODY", lanserver::USER_PRIV_ADMIN}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass creates the store anew at the same path, so only this case's accounts count. In
    // the last case somebody else is administrator, which gives the current user nothing.
    ASSERT_EQ(testing::CreateDomain(domain_, c.accounts), 0u);
    ProgramResult r = Run(CLRGRVK_PATH);
    EXPECT_EQ(r.exitCode, ToInt(ExitCode::kNotAdministrator));
    EXPECT_EQ(r.out, kResetTitle + "Admin Authority Required");
    r = Run(KILLGRVK_PATH);
    EXPECT_EQ(r.exitCode, ToInt(ExitCode::kNotAdministrator));
    EXPECT_EQ(r.out, kTerminateTitle + "Admin Authority Required");
  }
  // Without any domain store the check cannot be made either.
  ASSERT_EQ(::unlink(domain_.c_str()), 0);
  ProgramResult r = Run(CLRGRVK_PATH);
  EXPECT_EQ(r.out, kResetTitle + "Admin Authority Required");
  // Covers all seven runs: two programs for each of three cases, then the reset without a store.
  EXPECT_EQ(server_.connections(), 0);
}

// --- against the real service ---
#ifdef GRAVEMON_PATH

class RealServiceEndToEnd : public ToolsEndToEnd {
 protected:
  // Runs after a failed test body as well, so the service is not left behind. Some tests have
  // already ended the service by then, so Stop has to bear being called again.
  void TearDown() override { service_.Stop(); }

  // Starts gravemon with options (its log under the test's directory
  // unless they name one) and waits until its pipe is open.
  void StartService(std::vector<std::string> options) {
    bool hasLog = false;
    for (const auto& o : options) hasLog |= o.rfind("/L=", 0) == 0;
    if (!hasLog) options.push_back("/L=" + dir_.Join("GraveMON.LOG"));
    serviceOut_ = dir_.Join("service.out");
    ASSERT_TRUE(service_.Start(GRAVEMON_PATH, options, env_, serviceOut_));
    // Needed before any program runs, because WaitUntilPipeFree takes a missing pipe as free:
    // without this a program could start too early and report no service.
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          return testing::ReadFile(serviceOut_).find("Start: Management Pipe Opened") !=
                 std::string::npos;
        },
        std::chrono::milliseconds(20000)))
        << testing::ReadFile(serviceOut_);
  }

  // The service's start time as its report shows it (without the newline).
  std::string StartTimeText() {
    WaitUntilPipeFree();
    protocol::ManagementMessage reply;
    EXPECT_EQ(testing::Query(protocol::CMD_GET_START_TIME, &reply), 0u);
    char text[protocol::kDataSize];
    (void)protocol::ReadText(reply, text, sizeof text);
    std::string t = text;
    if (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  }

  uint32_t Value(uint32_t code) {
    WaitUntilPipeFree();
    protocol::ManagementMessage reply;
    EXPECT_EQ(testing::Query(code, &reply), 0u);
    return reply.value;
  }

  std::string AdminDomain(std::vector<std::pair<std::string, uint16_t>> accounts = {}) {
    accounts.insert(accounts.begin(), {user_, lanserver::USER_PRIV_ADMIN});
    EXPECT_EQ(testing::CreateDomain(domain_, accounts), 0u);
    return domain_;
  }

  platform::BackgroundProgram service_;
  std::string serviceOut_;
};

std::string DateText(uint32_t time) {
  char text[platform::kDateTextLength + 1];
  platform::FormatDateText(time, text);
  return text;
}

TEST_F(RealServiceEndToEnd, EmptyTableReportMatchesGolden) {
  AdminDomain();
  // An ASSERT inside StartService leaves only that helper; this macro also ends the test when one
  // fails.
  ASSERT_NO_FATAL_FAILURE(StartService({}));
  ProgramResult r = Run(GRVKRPT_PATH);
  EXPECT_EQ(r.exitCode, 0);
  std::string expected = ReadGolden("e2e_empty.golden");
  // Start time and log path differ from run to run, so the golden holds placeholders for them. The
  // time is asked of the same service the report came from.
  expected = Substitute(expected, "@START_TIME@", StartTimeText());
  expected = Substitute(expected, "@LOG@", dir_.Join("GraveMON.LOG"));
  EXPECT_EQ(r.out, expected);
}

TEST_F(RealServiceEndToEnd, DatedLogsReportMatchesGolden) {
  AdminDomain();
  const std::string logs = dir_.Join("logs");
  // Created before the service starts; here /L= names a directory, and the report shows that
  // directory instead of a file.
  ASSERT_EQ(platform::EnsureDirectory(logs, 0755), 0u);
  ASSERT_NO_FATAL_FAILURE(StartService({"/M", "/L=" + logs, "/E=4", "/R=90", "/F=30", "/V", "/N"}));
  ProgramResult r = Run(GRVKRPT_PATH);
  std::string expected = ReadGolden("e2e_dated.golden");
  expected = Substitute(expected, "@START_TIME@", StartTimeText());
  expected = Substitute(expected, "@LOG@", logs);
  EXPECT_EQ(r.out, expected);
}

TEST_F(RealServiceEndToEnd, WatchedAccountsReportMatchesGoldenAndResetClearsThem) {
  AdminDomain({{"ALICE", lanserver::USER_PRIV_USER}, {"BOB", lanserver::USER_PRIV_USER}});
  ASSERT_NO_FATAL_FAILURE(StartService({"/E=3", "/W=10"}));
  // Failures after the service set its audit marker: three for ALICE (the
  // limit), one for BOB, one for an account the domain does not know.
  const uint32_t now = static_cast<uint32_t>(::time(nullptr));
  // Three failures meet the limit set with /E=3, while BOB's single one stays below it.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(testing::AppendAudit(domain_, now, lanserver::AE_BADPW, "ALICE", "WKS01"), 0u);
  }
  ASSERT_EQ(testing::AppendAudit(domain_, now, lanserver::AE_BADPW, "BOB", "LAB-PC-0017"), 0u);
  ASSERT_EQ(testing::AppendAudit(domain_, now, lanserver::AE_BADPW, "GHOST", "WKS02"), 0u);
  std::vector<protocol::WatchRecord> watched, disabled;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        // The size is tested before watched[2] is read, which keeps the index in range. A List
        // that fails, for instance on a busy pipe, only leads to another try. GHOST is expected
        // third and INACTIVE, and ALICE is the one disabled account, so disabled[0] below is hers.
        return testing::List(protocol::CMD_LIST_WATCHED, &watched) == 0 && watched.size() == 3 &&
               watched[2].disabledTime == protocol::INACTIVE &&
               testing::List(protocol::CMD_LIST_DISABLED, &disabled) == 0 && disabled.size() == 1;
      },
      std::chrono::milliseconds(40000)))
      << testing::ReadFile(serviceOut_);

  std::string expected = ReadGolden("e2e_accounts.golden");
  expected = Substitute(expected, "@START_TIME@", StartTimeText());
  expected = Substitute(expected, "@LOG@", dir_.Join("GraveMON.LOG"));
  // Only the service knows when it disabled the account, so the time comes from its own record.
  // Both sides run with TZ set to UTC.
  expected = Substitute(expected, "@ALICE_DISABLED@", DateText(disabled[0].disabledTime));
  ProgramResult r = Run(GRVKRPT_PATH);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, expected);

  // This computer by name, in any case, is the local pipe.
  const std::string self = "\\\\" + platform::ComputerName();
  std::string lower = self;
  // tolower is undefined for most negative values, which a plain char may hold, hence the step
  // through unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& server : {self, lower}) {
    SCOPED_TRACE(server);
    std::string withServer = ReadGolden("e2e_accounts_server.golden");
    withServer = Substitute(withServer, "@START_TIME@", StartTimeText());
    withServer = Substitute(withServer, "@LOG@", dir_.Join("GraveMON.LOG"));
    withServer = Substitute(withServer, "@ALICE_DISABLED@", DateText(disabled[0].disabledTime));
    withServer = Substitute(withServer, "@SERVER@", server);
    r = Run(GRVKRPT_PATH, {server});
    EXPECT_EQ(r.out, withServer);
  }
  EXPECT_EQ(testing::ReadFile(beepLog_), "");

  // The reset: every record but the INACTIVE one goes, the counters are 0.
  r = Run(CLRGRVK_PATH);
  EXPECT_EQ(r.out,
            kResetTitle + kOpened + "Gravelock Reset Transmited\nGravelock Executed Command\n");
  // The one record left is GHOST's: ALICE's and BOB's are gone.
  EXPECT_EQ(Value(protocol::CMD_GET_RECORDS_IN_USE), 1u);
  EXPECT_EQ(Value(protocol::CMD_GET_PASSWORD_FAILURES), 0u);
  EXPECT_EQ(Value(protocol::CMD_GET_ACCOUNTS_TRACKED), 0u);
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        return testing::ReadFile(dir_.Join("GraveMON.LOG")).find("Remote Cleared All Failures") !=
               std::string::npos;
      },
      std::chrono::milliseconds(10000)));
}

// grvkctl against the real service: the JSON lists, then one account
// cleared while the other stays watched.
TEST_F(RealServiceEndToEnd, OneAccountToolListsAsJsonAndClearsOneAccount) {
  AdminDomain({{"ALICE", lanserver::USER_PRIV_USER}, {"BOB", lanserver::USER_PRIV_USER}});
  ASSERT_NO_FATAL_FAILURE(StartService({"/E=3", "/W=10"}));
  const uint32_t now = static_cast<uint32_t>(::time(nullptr));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(testing::AppendAudit(domain_, now, lanserver::AE_BADPW, "ALICE", "WKS01"), 0u);
  }
  ASSERT_EQ(testing::AppendAudit(domain_, now, lanserver::AE_BADPW, "BOB", "WKS02"), 0u);
  // The watched and disabled accounts, as a script reads them.
  auto statuses = [&](const char* list) {
    WaitUntilPipeFree();
    // One list command prints all the lists in one document; the lambda's argument only chooses
    // which one to read.
    const ProgramResult r = Run(GRVKCTL_PATH, {"list"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    json_error_t error;
    json_t* doc = json_loads(r.out.c_str(), 0, &error);
    std::string found;
    // This text cannot equal an expected status string, so polling goes on and a final failure
    // shows what was printed.
    if (doc == nullptr) return std::string("not JSON: ") + r.out;
    size_t i;
    json_t* item;
    // A missing key behaves like an empty array, since jansson gives a null array the size 0: both
    // return an empty string.
    json_array_foreach(json_object_get(doc, list), i, item) {
      found += std::string(json_string_value(json_object_get(item, "user"))) + "=" +
               json_string_value(json_object_get(item, "status")) + ";";
    }
    json_decref(doc);
    return found;
  };
  ASSERT_TRUE(
      testing::WaitFor([&] { return statuses("watched") == "ALICE=disabled;BOB=no action;"; },
                       std::chrono::milliseconds(40000)))
      << statuses("watched");
  EXPECT_EQ(statuses("disabled"), "ALICE=disabled;");

  WaitUntilPipeFree();
  // Lower case on purpose: it must find the record shown as ALICE, while the output and the
  // service's own message repeat the name as typed.
  const ProgramResult cleared = Run(GRVKCTL_PATH, {"clear", "alice"});
  EXPECT_EQ(cleared.exitCode, 0) << cleared.err;
  EXPECT_EQ(cleared.out, "cleared alice\n");
  EXPECT_TRUE(testing::WaitFor([&] { return statuses("watched") == "BOB=no action;"; },
                               std::chrono::milliseconds(10000)))
      << statuses("watched");
  EXPECT_EQ(statuses("disabled"), "");
  EXPECT_NE(testing::ReadFile(serviceOut_).find("User alice Cleared By Remote Command"),
            std::string::npos);
  // This backend blocks no source: the list is empty, and an unblock
  // (an administrator's change the service knows) clears nothing.
  WaitUntilPipeFree();
  const ProgramResult blocks = Run(GRVKCTL_PATH, {"blocks"});
  EXPECT_EQ(blocks.exitCode, 0) << blocks.err;
  EXPECT_EQ(blocks.out, "{\"blocked\":[]}\n");
  WaitUntilPipeFree();
  const ProgramResult unblocked = Run(GRVKCTL_PATH, {"unblock", "192.0.2.7"});
  EXPECT_EQ(unblocked.exitCode, 0) << unblocked.err;
  EXPECT_EQ(unblocked.out, "unblocked 192.0.2.7\n");
  WaitUntilPipeFree();
  const ProgramResult all = Run(GRVKCTL_PATH, {"unblock", "--all"});
  EXPECT_EQ(all.exitCode, 0) << all.err;
  EXPECT_EQ(all.out, "unblocked all sources\n");
  // The tool's answer does not tell whether anything was blocked; the count of 0 in the service's
  // output does.
  EXPECT_TRUE(testing::WaitFor([&] {
    return testing::ReadFile(serviceOut_).find("Remote Cleared All Source Blocks, 0 Sources") !=
           std::string::npos;
  })) << testing::ReadFile(serviceOut_);
  // Nor does it lock for unfamiliar sources: none are listed.
  EXPECT_EQ(statuses("unfamiliar"), "");
  // The usage, and no service once it has stopped.
  EXPECT_EQ(Run(GRVKCTL_PATH, {"clear"}).exitCode, ToInt(ExitCode::kBadArgument));
  EXPECT_EQ(Run(GRVKCTL_PATH, {"unblock"}).exitCode, ToInt(ExitCode::kBadArgument));
  EXPECT_EQ(Run(GRVKCTL_PATH, {"--help"}).exitCode, 0);
  service_.Stop();
  const ProgramResult gone = Run(GRVKCTL_PATH, {"list"});
  EXPECT_EQ(gone.exitCode, ToInt(ExitCode::kNoService));
  // Standard output stays empty on this failure, so a script reading it gets no partial JSON.
  EXPECT_EQ(gone.out, "");
}

TEST_F(RealServiceEndToEnd, BusyPipeThenTerminationThenNoPipe) {
  AdminDomain();
  ASSERT_NO_FATAL_FAILURE(StartService({}));
  {
    // Another client holds the one instance.
    platform::PipeEnd holder;
    // Held until the end of this block. Left open longer, it would make the termination below wait
    // in vain.
    ASSERT_EQ(platform::PipeOpen(runDir_ + "/PIPE/GMANAGE", &holder), 0u);
    const std::string busy = "Gravelock Pipe Busy\n\n    Try Again\n";
    const struct {
      const char* program;
      std::string out;
    } cases[] = {
        {GRVKRPT_PATH, kReportTitle + busy},
        {CLRGRVK_PATH, kResetTitle + busy + "Error Opening Pipe: 231"},
        {KILLGRVK_PATH, kTerminateTitle + busy + "Error Opening Pipe: 231"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.program);
      ProgramResult r = RunAsIs(c.program);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.exitCode, ToInt(ExitCode::kBusy));
    }
  }
  ProgramResult r = Run(KILLGRVK_PATH);
  EXPECT_EQ(r.out,
            kTerminateTitle + kOpened +
                "Gravelock Termination Command Transmited\n\nTermination Command Accepted\n");
  EXPECT_EQ(r.exitCode, ToInt(ExitCode::kDone));
  // A start value other than the expected one, so the 0 below must come from the ended process.
  int exitCode = -1;
  ASSERT_TRUE(service_.WaitForExit(10000, &exitCode));
  EXPECT_EQ(exitCode, 0);

  // The service has stopped: its pipe is gone.
  EXPECT_EQ(Run(GRVKRPT_PATH).out, kReportTitle +
                                       "Unable To Open Pipe\n\n    Gravelock Not Running?\n"
                                       "    Server Name Secified Correctly?\n"
                                       "    Gravelock Remote Interface Disabled?\n");
  // The text of these two tools lacks the question about the server name that the report asks.
  const std::string missing =
      "Unable To Open Pipe\n\n    Gravelock Not Running?\n"
      "    Gravelock Remote Interface Disabled?\n";
  r = Run(CLRGRVK_PATH);
  EXPECT_EQ(r.out, kResetTitle + missing);
  EXPECT_EQ(r.exitCode, ToInt(ExitCode::kNoService));
  r = Run(KILLGRVK_PATH);
  EXPECT_EQ(r.out, kTerminateTitle + missing);
  EXPECT_EQ(r.exitCode, ToInt(ExitCode::kNoService));
}

TEST_F(RealServiceEndToEnd, RemoteCommandsOffRefusesBothTools) {
  AdminDomain();
  ASSERT_NO_FATAL_FAILURE(StartService({"/S"}));
  ProgramResult r = Run(CLRGRVK_PATH);
  EXPECT_EQ(r.out, kResetTitle + kOpened + "Error Tranmitting Command\n\n");
  EXPECT_EQ(r.exitCode, ToInt(ExitCode::kRefused));
  r = Run(KILLGRVK_PATH);
  EXPECT_EQ(r.out, kTerminateTitle + kOpened + "Gravelock Termination Command Transmited\n\n");
  EXPECT_EQ(r.exitCode, ToInt(ExitCode::kRefused));
  // Still running and answering.
  EXPECT_EQ(Value(protocol::CMD_GET_FAILURE_LIMIT), 5u);
  // A wait of 0 only looks whether the process has already ended; after two refused commands it
  // must not have.
  EXPECT_FALSE(service_.WaitForExit(0));
}

TEST_F(RealServiceEndToEnd, RemoteTerminationOffKeepsTheServiceRunning) {
  AdminDomain();
  ASSERT_NO_FATAL_FAILURE(StartService({"/I"}));
  // Unlike /S, /I leaves the reset working: the one later in this test is executed.
  ProgramResult stop = Run(KILLGRVK_PATH);
  EXPECT_EQ(stop.out, kTerminateTitle + kOpened + "Gravelock Termination Command Transmited\n\n");
  EXPECT_EQ(stop.exitCode, ToInt(ExitCode::kRefused));
  EXPECT_EQ(Value(protocol::CMD_GET_FAILURE_LIMIT), 5u);
  EXPECT_FALSE(service_.WaitForExit(0));
  // Other changes still go through.
  ProgramResult r = Run(CLRGRVK_PATH);
  EXPECT_EQ(r.out,
            kResetTitle + kOpened + "Gravelock Reset Transmited\nGravelock Executed Command\n");
  EXPECT_EQ(r.exitCode, ToInt(ExitCode::kDone));
}

#endif  // GRAVEMON_PATH

}  // namespace
}  // namespace gravelock::tools
