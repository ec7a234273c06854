// The built domainctl program, run as other programs and scripts run it:
// on the store named by GRAVELOCK_DOMAIN, as the owner and as another user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/rundir.h"
#include "platform/testing/temp_dir.h"

namespace {

struct Result {
  int exit = -1;
  std::string out;
  std::string err;
};

using gravelock::platform::ReadAll;

class DomainctlProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // Other users must reach the store's directory.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    store_ = dir_.Join("domain/domain.db");
    ASSERT_EQ(gravelock::platform::CurrentUserName(&me_), 0u);
  }

  // Runs domainctl with args (as nobody when asked) on store; waits for it.
  Result Run(const std::vector<std::string>& args, bool asNobody = false,
             const std::string* store = nullptr) {
    std::vector<std::string> argv;
    if (asNobody) {
      argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    argv.push_back(DOMAINCTL_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    std::string outPath = dir_.Join("out"), errPath = dir_.Join("err");
    pid_t pid = fork();
    if (pid == 0) {
      setenv("GRAVELOCK_DOMAIN", (store != nullptr ? *store : store_).c_str(), 1);
      int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
      std::vector<char*> raw;
      for (std::string& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      _exit(127);
    }
    Result r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
      r.exit = WEXITSTATUS(status);
    }
    r.out = ReadAll(outPath);
    r.err = ReadAll(errPath);
    return r;
  }

  gravelock::platform::TempDir dir_;
  std::string store_;
  std::string me_;
};

TEST_F(DomainctlProgram, RefusesASettingsFileItCannotServe) {
  const std::string conf = dir_.Join("gravelock.conf");
  std::ofstream(conf) << "\nbackend = remote\n";
  gravelock::platform::ScopedEnv env("GRAVELOCK_CONFIG", conf);
  Result r = Run({"init", "--name", "CORP"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.err.rfind("domainctl: settings file " + conf + ":2: bad value for backend", 0), 0u)
      << r.err;
  EXPECT_FALSE(std::ifstream(store_).good()) << "a refused run made a store";

  std::ofstream(conf, std::ios::trunc) << "backend = host\n";
  r = Run({"init", "--name", "CORP"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.err, "domainctl: " + conf +
                       " selects the host backend; domainctl administers only the embedded "
                       "domain\n");
  EXPECT_FALSE(std::ifstream(store_).good());

  std::ofstream(conf, std::ios::trunc)
      << "backend = samba\nsamba_journals = DC1=/var/log/journal/remote/remote-dc1.journal\n"
         "samba_ldap_uri = ldap://dc1.gl.test\nsamba_base_dn = DC=gl,DC=test\n"
         "samba_realm = GL.TEST\nsamba_domain = GL\n";
  r = Run({"init", "--name", "CORP"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.err, "domainctl: " + conf +
                       " selects the samba backend; domainctl administers only the embedded "
                       "domain\n");
  EXPECT_FALSE(std::ifstream(store_).good());
}

TEST_F(DomainctlProgram, CommandsOutputsAndExitCodes) {
  Result help = Run({"--help"});
  EXPECT_EQ(help.exit, 0);
  EXPECT_EQ(help.out.rfind("Usage: domainctl", 0), 0u) << help.out;

  Result missing = Run({"user", "list"});
  EXPECT_EQ(missing.exit, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find(store_), std::string::npos) << missing.err;

  Result init = Run({"init", "--name", "CORP"});
  ASSERT_EQ(init.exit, 0) << init.err;
  EXPECT_NE(init.out.find(store_), std::string::npos) << init.out;
  EXPECT_EQ(Run({"init"}).exit, 1);

  Result list = Run({"user", "list"});
  EXPECT_EQ(list.exit, 0);
  EXPECT_EQ(list.out, me_ + " admin enabled\n");

  ASSERT_EQ(Run({"audit", "fail", "bob", "--time", "5"}).exit, 0);
  Result audit = Run({"audit", "list"});
  EXPECT_EQ(audit.exit, 0);
  EXPECT_EQ(audit.out, "5 3 bob " + gravelock::platform::ComputerName() + "\n");

  Result bad = Run({"user", "frob"});
  EXPECT_EQ(bad.exit, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err, "");
  EXPECT_EQ(Run({"user", "show", "nosuch"}).exit, 1);
}

TEST_F(DomainctlProgram, AnotherUserReadsButChangesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as nobody";
  ASSERT_EQ(Run({"init"}).exit, 0);
  ASSERT_EQ(Run({"user", "add", "alice"}).exit, 0);
  ASSERT_EQ(Run({"audit", "logon", "alice", "--from", "PC1", "--time", "9"}).exit, 0);
  const std::string users = Run({"user", "list"}).out;
  const std::string trail = Run({"audit", "list"}).out;
  const std::string bytes = ReadAll(store_);

  Result read = Run({"user", "list"}, true);
  EXPECT_EQ(read.exit, 0) << read.err;
  EXPECT_EQ(read.out, users);
  Result show = Run({"user", "show", "alice"}, true);
  EXPECT_EQ(show.exit, 0) << show.err;
  EXPECT_EQ(show.out, "name: alice\nprivilege: user\ndisabled: no\n");
  EXPECT_EQ(Run({"audit", "list"}, true).out, trail);
  EXPECT_EQ(Run({"alerts"}, true).exit, 0);

  const std::vector<std::vector<std::string>> changes = {
      {"user", "disable", "alice"}, {"user", "add", "mallory", "--priv", "admin"},
      {"user", "del", "alice"},     {"audit", "fail", "alice"},
      {"audit", "clear"},           {"alerts", "--clear"},
      {"init", "--force"},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change[0] + " " + change[1]);
    Result r = Run(change, true);
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("owner"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Run({"user", "list"}).out, users);
  EXPECT_EQ(Run({"audit", "list"}).out, trail);
  EXPECT_TRUE(ReadAll(store_) == bytes) << "the store file changed";
}

}  // namespace
