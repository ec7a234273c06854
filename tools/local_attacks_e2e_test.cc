// Local users attacking the programs, run whole with setpriv: a fake
// service planted where a victim's tools look for the pipe, run
// directories that other users control, and the service refusing them.
// The attacker is nobody (65534); victims are www-data (33) and root.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lanserver/lanserver.h"
#include "platform/pipe.h"
#include "platform/testing/child_process.h"
#include "platform/testing/program.h"
#include "platform/testing/temp_dir.h"
#include "tools/exit_code.h"
#include "tools/testing/scripted_server.h"
#include "tools/testing/service_probe.h"

namespace gravelock::tools {
namespace {

using platform::Environment;
using platform::ProgramResult;
using platform::ScopedEnv;
using platform::TempDir;

constexpr uid_t kNobody = 65534;
constexpr uid_t kWwwData = 33;

const std::string kReportTitle = "\n\n                     Gravelock 2.0 -  Activity Report\n\n";
const std::string kTerminateTitle =
    "\n\n                   Gravelock 2.0 -  Termination Utility\n\n";
const std::string kDenied = "Access Has Been Denied\n\n    Are You Logged On To The Domain?\n";

// A scripted service run by another user in a child process: its pipe
// under runDir, which that user makes (0755) when it is missing. It ends
// when the object goes.
class ForeignService {
 public:
  ForeignService(const std::string& runDir, uid_t uid)
      : child_(
            uid,
            [&] {
              testing::ServiceScript script;
              // What a fake service would say: terminal escapes and a forged line.
              script.logLocation = "\x1b]0;owned\x07\x1b[2J";
              script.changeReply = 0x1000;
              mkdir(runDir.c_str(), 0755);
              return server_.emplace().Start(runDir, script) == 0;
            },
            [&] { server_->Stop(); }) {}
  bool ok() const { return child_.ok(); }

 private:
  std::optional<testing::ScriptedPipeServer> server_;  // the child's only
  platform::HeldChild child_;
};

// A client of another user that takes the pipe's one instance again and
// again: it opens, holds the connection without a word until the service
// ends it, and opens again at once (also after a busy answer), until the
// object goes.
class LoopingAttacker {
 public:
  LoopingAttacker(const std::string& pipePath, uid_t uid) {
    int keep[2];
    if (pipe(keep) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(keep[1]);
      if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
      for (;;) {
        platform::PipeEnd end;
        const bool got = platform::PipeOpen(pipePath, &end) == 0;
        // Stall on the connection (or pause for a moment after busy) while
        // watching for the test to let go.
        pollfd p[2] = {{keep[0], POLLIN, 0}, {got ? end.fd() : -1, POLLIN, 0}};
        if (poll(p, 2, got ? -1 : 1) > 0 && p[0].revents != 0) _exit(0);
      }
    }
    close(keep[0]);
    keep_ = keep[1];
  }
  ~LoopingAttacker() {
    if (keep_ >= 0) close(keep_);
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
  }
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int keep_ = -1;
};

class LocalAttacks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    ASSERT_TRUE(base_.ok());
    // Every user of the test reaches its files.
    ASSERT_EQ(chmod(base_.path().c_str(), 0755), 0);
    domain_ = base_.Join("domain.db");
    ASSERT_EQ(testing::CreateDomain(domain_, {{"www-data", lanserver::USER_PRIV_ADMIN},
                                              {"root", lanserver::USER_PRIV_ADMIN}}),
              0u);
    ASSERT_EQ(chmod(domain_.c_str(), 0644), 0);
    // A shared directory like /tmp, where anyone may make a directory.
    xdg_ = base_.Join("xdg");
    ASSERT_EQ(mkdir(xdg_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(xdg_.c_str(), 01777), 0);
  }

  // Runs program as uid (0: as it is) with the test's domain.
  ProgramResult RunAs(uid_t uid, const std::string& program, Environment env) {
    env.push_back({"GRAVELOCK_DOMAIN", domain_});
    env.push_back({"TZ", "UTC"});
    if (uid == 0) return platform::RunProgram(program, {}, env);
    const std::string id = std::to_string(uid);
    return platform::RunProgram("/usr/bin/setpriv",
                                {"--reuid=" + id, "--regid=" + id, "--clear-groups", program}, env);
  }

  TempDir base_;
  std::string domain_, xdg_;
  // The per-user fallback is used only without an explicit run directory.
  ScopedEnv noRunDir_{"GRAVELOCK_RUNDIR", std::nullopt};
};

TEST_F(LocalAttacks, ToolsRefuseAPerUserDirectoryThatIsNotTheUsersOwn) {
  struct stat st;
  if (stat("/run/gravelock/PIPE/GMANAGE", &st) == 0) GTEST_SKIP() << "a system service runs";
  // The attacker's directory with its fake service, and a link to it.
  const std::string planted = xdg_ + "/gravelock";
  ForeignService fake(planted, kNobody);
  ASSERT_TRUE(fake.ok());
  const std::string otherXdg = base_.Join("xdg-link");
  ASSERT_EQ(mkdir(otherXdg.c_str(), 01777), 0);
  ASSERT_EQ(chmod(otherXdg.c_str(), 01777), 0);
  ASSERT_EQ(symlink(planted.c_str(), (otherXdg + "/gravelock").c_str()), 0);

  struct Case {
    uid_t victim;
    std::string xdg;
    std::string why;
  };
  const Case cases[] = {
      {kWwwData, xdg_, planted + " belongs to uid 65534, not to uid 33: not used"},
      {0, xdg_, planted + " belongs to uid 65534, not to uid 0: not used"},
      {kWwwData, otherXdg, otherXdg + "/gravelock is a symbolic link, not a directory: not used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Environment env = {{"XDG_RUNTIME_DIR", c.xdg}};
    ProgramResult r = RunAs(c.victim, GRVKRPT_PATH, env);
    EXPECT_EQ(r.exitCode, ToInt(ExitCode::kAccessDenied));
    EXPECT_EQ(r.out, kReportTitle + kDenied + "    " + c.why + "\n");
    r = RunAs(c.victim, KILLGRVK_PATH, env);
    EXPECT_EQ(r.out, kTerminateTitle + kDenied + "    " + c.why + "\n");
    EXPECT_EQ(r.exitCode, ToInt(ExitCode::kAccessDenied));
  }
}

TEST_F(LocalAttacks, ToolsRefuseAPipeServedByAnotherUser) {
  // The victim was pointed at a run directory where the attacker listens.
  const std::string evil = base_.Join("evil");
  ASSERT_EQ(mkdir(evil.c_str(), 0755), 0);
  ASSERT_EQ(chown(evil.c_str(), kNobody, kNobody), 0);
  ForeignService fake(evil, kNobody);
  ASSERT_TRUE(fake.ok());
  const Environment env = {{"GRAVELOCK_RUNDIR", evil}};
  const std::string why = "    The pipe is served by uid 65534, neither root nor you: not used\n";
  ProgramResult r = RunAs(kWwwData, GRVKRPT_PATH, env);
  EXPECT_EQ(r.out, kReportTitle + kDenied + why);
  r = RunAs(kWwwData, KILLGRVK_PATH, env);
  EXPECT_EQ(r.out, kTerminateTitle + kDenied + why);
  EXPECT_EQ(r.out.find("Termination Command Accepted"), std::string::npos);
  r = RunAs(0, GRVKRPT_PATH, env);
  EXPECT_EQ(r.out, kReportTitle + kDenied + why);
  // The attacker's own tools still talk to it: the check is about whom
  // the user trusts, not about the pipe.
  r = RunAs(kNobody, GRVKRPT_PATH, env);
  EXPECT_NE(r.out.find("Pipe Opened To Gravelock At"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\\x1B]0;owned\\x07\\x1B[2J"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST_F(LocalAttacks, ServiceRefusesRunDirectoriesOthersControl) {
  // A SEM32 directory that the attacker owns, with a link planted at a
  // semaphore's name; and one that everybody may write.
  const std::string run = base_.Join("run");
  const std::string target = base_.Join("root-only");
  ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((run + "/SEM32").c_str(), 0755), 0);
  ASSERT_EQ(symlink(target.c_str(), (run + "/SEM32/GRVKDB").c_str()), 0);
  ASSERT_EQ(lchown((run + "/SEM32/GRVKDB").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown((run + "/SEM32").c_str(), kNobody, kNobody), 0);
  const std::string open = base_.Join("open");
  ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  // The victim's per-user directory, made first by the attacker.
  const std::string planted = xdg_ + "/gravelock";
  ASSERT_EQ(mkdir(planted.c_str(), 0700), 0);
  ASSERT_EQ(chown(planted.c_str(), kNobody, kNobody), 0);

  struct Case {
    uid_t uid;
    Environment env;
    std::string line;
  };
  const Case cases[] = {
      {0,
       {{"GRAVELOCK_RUNDIR", run}},
       "Unusable run directory: " + run + "/SEM32 belongs to uid 65534, not to uid 0: not used"},
      {0,
       {{"GRAVELOCK_RUNDIR", open}},
       "Unusable run directory: " + open +
           " has mode 0777, so other users can write in it: not used"},
      {kWwwData,
       {{"XDG_RUNTIME_DIR", xdg_}},
       "Unusable run directory: " + planted + " belongs to uid 65534, not to uid 33: not used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Environment env = c.env;
    env.push_back({"GRAVELOCK_BEEP_LOG", "/dev/null"});
    env.push_back({"GRAVELOCK_DOMAIN", domain_});
    // A service that took the directory would run on: it is stopped after
    // a deadline, and the test fails.
    platform::BackgroundProgram service;
    const std::string out = base_.Join("service.out");
    unlink(out.c_str());
    std::vector<std::string> argv = {GRAVEMON_PATH, "/H", "/L=" + base_.Join("log")};
    if (c.uid != 0) {
      const std::string id = std::to_string(c.uid);
      argv.insert(argv.begin(), {"--reuid=" + id, "--regid=" + id, "--clear-groups"});
    }
    const std::string program = c.uid != 0 ? "/usr/bin/setpriv" : GRAVEMON_PATH;
    if (c.uid == 0) argv.erase(argv.begin());
    ASSERT_TRUE(service.Start(program, argv, env, out));
    EXPECT_TRUE(service.WaitForExit(20000));
    service.Stop();
    const std::string text = platform::ReadAll(out);
    EXPECT_NE(text.find("\n" + c.line + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" Gravelock Terminated\n"), std::string::npos) << text;
  }
  struct stat st;
  EXPECT_NE(lstat(target.c_str(), &st), 0);
  EXPECT_NE(lstat((open + "/SEM32").c_str(), &st), 0);
}

TEST_F(LocalAttacks, ALoopingStallingClientDoesNotKeepOthersOffThePipe) {
  const std::string run = base_.Join("run");
  const std::string pipePath = run + "/PIPE/GMANAGE";
  const Environment env = {{"GRAVELOCK_RUNDIR", run}, {"GRAVELOCK_BEEP_LOG", "/dev/null"}};
  Environment serviceEnv = env;
  serviceEnv.push_back({"GRAVELOCK_DOMAIN", domain_});
  platform::BackgroundProgram service;
  ASSERT_TRUE(service.Start(GRAVEMON_PATH, {"/L=" + base_.Join("log")}, serviceEnv,
                            base_.Join("service.out")));
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return RunAs(0, GRVKRPT_PATH, env).out.find("Gravelock Version") != std::string::npos;
      },
      std::chrono::milliseconds(10000)));
  {
    // nobody takes the instance, stalls on it, and takes it again the
    // moment it is ended.
    LoopingAttacker attacker(pipePath, kNobody);
    ASSERT_TRUE(attacker.ok());
    ASSERT_TRUE(testing::WaitFor([&] { return platform::PipeWait(pipePath, 0) == 231; },
                                 std::chrono::milliseconds(5000)));
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      const ProgramResult r = RunAs(i % 2 == 0 ? kWwwData : 0, GRVKRPT_PATH, env);
      EXPECT_NE(r.out.find("Pipe Opened To Gravelock At \n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("Gravelock Version 2.0\n"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("Busy"), std::string::npos) << r.out;
    }
    // An administrator stops the service through it all.
    const ProgramResult r = RunAs(0, KILLGRVK_PATH, env);
    EXPECT_NE(r.out.find("Termination Command Accepted"), std::string::npos) << r.out;
  }
  int code = -1;
  EXPECT_TRUE(service.WaitForExit(10000, &code));
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace gravelock::tools
