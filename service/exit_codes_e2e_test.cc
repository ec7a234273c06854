// The real gravemon's exit codes: every failure to start has its own
// non-zero code and says what failed in the line before "Gravelock
// Terminated"; an orderly stop and --help are 0. A service manager
// (Restart=on-failure) relies on this.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/program.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::service {
namespace {

using platform::BackgroundProgram;
using platform::Environment;
using platform::ReadAll;
using platform::RunProgram;

// Starts the built gravemon on a temporary domain and checks how it ends: the exit code and the
// last two lines of its output. The ExitCodes fixture gives the environment that gravemon,
// domainctl and killgrvk share, so they work on one domain and one run directory. RunToEnd turns
// one run into a code and a text, and LinesOf cuts that text up for the checks. Where start-up
// gets as far as the store, domainctl init must have made it first, or the run ends there with 3.
const std::string kGravemon = std::string(GRAVELOCK_BINARY_DIR) + "/service/gravemon";
const std::string kDomainctl = std::string(GRAVELOCK_BINARY_DIR) + "/lanserver/domainctl";
const std::string kKillgrvk = std::string(GRAVELOCK_BINARY_DIR) + "/tools/killgrvk";

// Keeps only lines closed by a newline: "a\nb" gives just "a", and an empty text gives no lines,
// so callers check the size before they index from the end.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

class ExitCodes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // Only the path is set here; a test that needs a working store runs domainctl init itself.
    domain_ = dir_.Join("domain.db");
    env_ = {{"GRAVELOCK_RUNDIR", dir_.Join("run")},
            {"GRAVELOCK_DOMAIN", domain_},
            {"GRAVELOCK_BEEP_LOG", dir_.Join("beeps")},
            {"TZ", "UTC"}};
  }
  // Runs the service to its end (stopped after a deadline if it runs on).
  int RunToEnd(const std::vector<std::string>& args, const Environment& env, std::string* out,
               const std::string& program = kGravemon) {
    BackgroundProgram service;
    const std::string outFile = dir_.Join("out");
    // Each run in a test writes to the same path, so the last run's output goes first and cannot
    // be taken for this one's.
    unlink(outFile.c_str());
    // -1 stands for a program that did not start or did not end in time; no test expects it, so
    // both show up as a wrong code. When the start fails, *out keeps its old text.
    if (!service.Start(program, args, env, outFile)) return -1;
    int code = -1;
    const bool ended = service.WaitForExit(20000, &code);
    // Stop comes before the read, so that a service that ran past the deadline has ended when its
    // output is collected.
    service.Stop();
    *out = ReadAll(outFile);
    return ended ? code : -1;
  }

  platform::TempDir dir_;
  std::string domain_;
  Environment env_;
};

// Each case spoils one thing and leaves the rest sound, so the start-up step that looks at that
// thing is the one that fails. Code 3 covers the store and the state file alike; there the line
// before the last tells the causes apart.
TEST_F(ExitCodes, EveryFailureToStartHasItsCodeAndSaysWhatFailed) {
  const std::string log = "/L=" + dir_.Join("GraveMON.LOG");
  const std::string damaged = dir_.Join("damaged.db");
  std::ofstream(damaged) << std::string(4096, 'x');
  const std::string open = dir_.Join("open");
  ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask; chmod sets exactly the 0777 that the expected line quotes.
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(RunProgram(kDomainctl, {"init"}, env_).exitCode, 0);
  // Resuming from a state file that anybody may write.
  const std::string resume = dir_.Join("resume.conf");
  // Only the last case names this file in GRAVELOCK_CONFIG, so the state file written below does
  // not disturb the others.
  std::ofstream(resume) << "resume = yes\n";
  const std::string state = domain_ + ".gravemon-state";
  std::ofstream(state) << "written by somebody";
  ASSERT_EQ(chmod(state.c_str(), 0666), 0);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    Environment env;  // over the fixture's
    int code;
    std::string line;  // the start of the line before "Gravelock Terminated"
  };
  // The first argument is 3 + 300 = 303 characters, over the limit of 255. The options are read
  // first of all the steps, so that case needs nothing else to be wrong.
  const Case cases[] = {
      {"argument too long", {"/L=" + std::string(300, 'x')}, {}, 2, "Argument 1 is longer than"},
      {"missing store",
       {log},
       {{"GRAVELOCK_DOMAIN", dir_.Join("none.db")}},
       3,
       "Unable to open the LAN Server domain"},
      {"damaged store",
       {log},
       {{"GRAVELOCK_DOMAIN", damaged}},
       3,
       "Unable to open the LAN Server domain"},
      {"log not openable",
       {"/L=" + dir_.Join("no/such/dir/GraveMON.LOG")},
       {},
       5,
       "Unable to open the log file " + dir_.Join("no/such/dir/GraveMON.LOG") +
           ": its directory does not exist"},
      {"run directory others can write",
       {log},
       {{"GRAVELOCK_RUNDIR", open}},
       7,
       "Unusable run directory: " + open + " has mode 0777"},
      {"state file others can write",
       {log},
       {{"GRAVELOCK_CONFIG", resume}},
       3,
       "Unusable state file: " + state + " has mode 0666, so other users can write it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env = env_;
    // The case's entries come after the fixture's, so GRAVELOCK_DOMAIN can be in the list twice;
    // the case relies on the later one winning.
    for (const auto& e : c.env) env.push_back(e);
    std::string out;
    EXPECT_EQ(RunToEnd(c.args, env, &out), c.code) << out;
    const std::vector<std::string> lines = LinesOf(out);
    // Guards back() and size() - 2 below, which need two lines.
    ASSERT_GE(lines.size(), 2u) << out;
    // The closing line carries 20 characters before its text; the line that says what failed is
    // compared from its first character.
    EXPECT_EQ(lines.back().substr(20), "Gravelock Terminated") << out;
    // rfind with position 0 matches only at the start, so this asks whether the line begins with
    // c.line.
    EXPECT_EQ(lines[lines.size() - 2].rfind(c.line, 0), 0u) << out;
  }
}

// A program outside the build tree looks for the LDAP module where the
// package puts it; a copy in a bare directory finds none and says so.
TEST_F(ExitCodes, ASambaBackendWithoutItsLdapModuleEndsWithTheLoadersReason) {
  const std::string copy = dir_.Join("gravemon");
  {
    // The inner block closes both streams, so the copy is fully written and no longer open for
    // writing when it is run.
    std::ifstream from(kGravemon, std::ios::binary);
    std::ofstream to(copy, std::ios::binary);
    to << from.rdbuf();
  }
  // A file made by ofstream has no execute permission.
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  const std::string journals = dir_.Join("journals");
  ASSERT_EQ(mkdir(journals.c_str(), 0755), 0);
  const std::string conf = dir_.Join("samba.conf");
  // The temporary stream closes at the end of this statement, before the service reads the file.
  std::ofstream(conf) << "backend = samba\nsamba_journals = DC1=" << journals
                      << "\nsamba_ldap_uri = ldap://dc1.gravelock.test\n"
                         "samba_base_dn = DC=gravelock,DC=test\nsamba_realm = GRAVELOCK.TEST\n"
                         "samba_domain = GRAVELOCK\nsamba_state_directory = "
                      << dir_.Join("state") << "\n";
  Environment env = env_;
  env.push_back({"GRAVELOCK_CONFIG", conf});
  std::string out;
  EXPECT_EQ(RunToEnd({"/L=" + dir_.Join("GraveMON.LOG")}, env, &out, copy), 3) << out;
  const std::vector<std::string> lines = LinesOf(out);
  ASSERT_GE(lines.size(), 2u) << out;
  EXPECT_EQ(lines.back().substr(20), "Gravelock Terminated") << out;
  EXPECT_EQ(lines[lines.size() - 2].rfind("Unable to open the LAN Server domain (126)", 0), 0u)
      << out;
  // The path in the reason begins with the temporary directory, which shows that the module was
  // sought from where the copy lies and not in the build tree.
  EXPECT_NE(lines[lines.size() - 2].find("the LDAP module cannot be loaded: " + dir_.path()),
            std::string::npos)
      << out;
}

TEST_F(ExitCodes, OrderlyStopsAndHelpAreZero) {
  std::string out;
  // No domain exists yet: --help answers before any start-up step runs.
  EXPECT_EQ(RunToEnd({"--help"}, env_, &out), 0);
  EXPECT_NE(out.find("Exit codes: 0 stopped in order"), std::string::npos) << out;
  EXPECT_EQ(RunToEnd({"/M"}, env_, &out), 255);

  ASSERT_EQ(RunProgram(kDomainctl, {"init"}, env_).exitCode, 0);
  BackgroundProgram service;
  // A name other than RunToEnd's "out", as this service is driven by hand.
  const std::string outFile = dir_.Join("service");
  ASSERT_TRUE(service.Start(kGravemon, {"/L=" + dir_.Join("GraveMON.LOG")}, env_, outFile));
  // killgrvk: the terminate request of an administrator.
  int code = -1;
  bool accepted = false;
  // The service may still be starting, so the request is repeated: 100 tries with 0.1 s between
  // them, about 10 s besides the time killgrvk itself takes.
  for (int i = 0; i < 100 && !accepted; ++i) {
    accepted = RunProgram(kKillgrvk, {}, env_).out.find("Termination Command Accepted") !=
               std::string::npos;
    if (!accepted) usleep(100000);
  }
  EXPECT_TRUE(accepted) << ReadAll(outFile);
  // An accepted request only asks for the end; the code is there once the process has gone.
  ASSERT_TRUE(service.WaitForExit(10000, &code));
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace gravelock::service
