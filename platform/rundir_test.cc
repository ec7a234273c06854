// Run directories, the domain store path and names of users and the host.
#include "platform/rundir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>

#include "platform/errors.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::platform {
namespace {

// Sets environment variables through ScopedEnv, with std::nullopt for one that must be unset, and
// builds directories in a TempDir to compare paths, modes and error codes with what the functions
// report. Root and ordinary users get different answers, so expected values depend on geteuid(),
// and the case that needs chown is skipped without root. Where the machine's own state would
// decide the result, as with an installed domain store, the test ends early.
TEST(RunDir, GravelockRunDirWinsEverywhere) {
  ScopedEnv run("GRAVELOCK_RUNDIR", "/tmp/gvk-test-run");
  EXPECT_EQ(ServiceRunDir(), "/tmp/gvk-test-run");
  EXPECT_EQ(ClientPipeDir(), "/tmp/gvk-test-run");
  EXPECT_EQ(UserRunDir(), "/tmp/gvk-test-run");
}

TEST(RunDir, PerUserDirectoryWithoutOverride) {
  // An override set on the test machine would otherwise hide the defaults checked here.
  ScopedEnv run("GRAVELOCK_RUNDIR", std::nullopt);
  {
    ScopedEnv xdg("XDG_RUNTIME_DIR", "/run/user/1234");
    EXPECT_EQ(UserRunDir(), "/run/user/1234/gravelock");
    // Root's service ignores XDG_RUNTIME_DIR, while UserRunDir follows it for root as well.
    EXPECT_EQ(ServiceRunDir(), geteuid() == 0 ? "/run/gravelock" : "/run/user/1234/gravelock");
  }
  ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(UserRunDir(), "/tmp/gravelock-" + std::to_string(geteuid()));
}

TEST(RunDir, DomainStorePath) {
  ScopedEnv domain("GRAVELOCK_DOMAIN", "/tmp/gvk-test/domain.db");
  EXPECT_EQ(DomainStorePath(), "/tmp/gvk-test/domain.db");
  struct stat st;
  if (stat("/var/lib/gravelock/domain.db", &st) == 0) return;  // machine-wide store wins
  ScopedEnv none("GRAVELOCK_DOMAIN", std::nullopt);
  {
    ScopedEnv data("XDG_DATA_HOME", "/tmp/gvk-data");
    EXPECT_EQ(DomainStorePath(), "/tmp/gvk-data/gravelock/domain.db");
  }
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  // With XDG_DATA_HOME unset the path is built from HOME, so it is fixed here to keep the
  // account's real home out of the result.
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(DomainStorePath(), "/home/someone/.local/share/gravelock/domain.db");
}

TEST(RunDir, EnsureDirectoryMakesParentsWithMode) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string deep = dir.Join("a/b/PIPE");
  // Under this mask a plain mkdir would turn 0750 into 0700, so finding 0750 below proves that the
  // mode was set afterwards. The mask belongs to the whole process and is put back before any
  // assertion can leave the test.
  const mode_t oldMask = umask(077);
  const uint32_t rc = EnsureDirectory(deep, 0750);
  umask(oldMask);
  ASSERT_EQ(rc, NO_ERROR);
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(EnsureDirectory(deep, 0750), NO_ERROR);  // existing is fine
  std::ofstream(dir.Join("file")) << "x";
  // The component "file" exists but is no directory, so the walk stops there and never tries
  // "sub".
  EXPECT_EQ(EnsureDirectory(dir.Join("file/sub"), 0755), ERROR_PATH_NOT_FOUND);
}

TEST(RunDir, OnlyARealDirectoryOfTheUserThatOthersCannotChangeIsTrusted) {
  TempDir base;
  ASSERT_TRUE(base.ok());
  const uint32_t me = geteuid();
  // An owner that differs from the current user in either case; it is used only when root runs the
  // test.
  const uint32_t other = me == 0 ? 65534 : 0;
  struct Case {
    const char* name;
    mode_t mode;
    bool symlink;
    bool otherOwner;
    DirTrust trust;
    uint32_t rc;
    const char* problemHas;
  };
  // The same 0755 passes as kOwnerWrites and fails as kPrivate, so the trust level alone decides.
  // In 01777 the sticky bit does not excuse the write permission, and the message has to show all
  // four digits.
  const Case cases[] = {
      {"private", 0700, false, false, DirTrust::kPrivate, NO_ERROR, ""},
      {"shared-readable", 0755, false, false, DirTrust::kOwnerWrites, NO_ERROR, ""},
      {"readable-but-private-wanted", 0755, false, false, DirTrust::kPrivate, ERROR_ACCESS_DENIED,
       "has mode 0755; it must be 0700"},
      {"group-writable", 0770, false, false, DirTrust::kOwnerWrites, ERROR_ACCESS_DENIED,
       "other users can write in it"},
      {"world-writable", 01777, false, false, DirTrust::kOwnerWrites, ERROR_ACCESS_DENIED,
       "has mode 1777"},
      {"link", 0700, true, false, DirTrust::kPrivate, ERROR_ACCESS_DENIED, "is a symbolic link"},
      {"foreign", 0700, false, true, DirTrust::kPrivate, ERROR_ACCESS_DENIED,
       "belongs to uid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherOwner && me != 0) continue;  // only root can give a directory away
    const std::string target = base.Join(std::string(c.name) + ".real");
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    // mkdir's mode is narrowed by the umask, so chmod sets the exact bits the case asks for.
    ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
    if (c.otherOwner) {
      ASSERT_EQ(chown(target.c_str(), other, other), 0);
    }
    std::string path = target;
    // The link points to a directory that would pass by itself, so the refusal can only come from
    // the link.
    if (c.symlink) {
      path = base.Join(c.name);
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    }
    // Filled beforehand to show that a successful check clears old text.
    std::string problem = "stale";
    EXPECT_EQ(CheckRunDirectory(path, me, c.trust, &problem), c.rc);
    if (c.rc == NO_ERROR) {
      EXPECT_EQ(problem, "");
    } else {
      // The message holds the escaped path, so this search works as long as the temporary path has
      // no characters that need escaping.
      EXPECT_NE(problem.find(path), std::string::npos) << problem;
      EXPECT_NE(problem.find(c.problemHas), std::string::npos) << problem;
    }
  }
  std::string problem;
  // Absence has a code of its own, because callers create the directory or carry on instead of
  // refusing it.
  EXPECT_EQ(CheckRunDirectory(base.Join("missing"), me, DirTrust::kPrivate, &problem),
            ERROR_PATH_NOT_FOUND);
  std::ofstream(base.Join("plain")) << "x";
  EXPECT_EQ(CheckRunDirectory(base.Join("plain"), me, DirTrust::kPrivate, &problem),
            ERROR_ACCESS_DENIED);
  EXPECT_NE(problem.find("is not a directory"), std::string::npos) << problem;
}

TEST(RunDir, UserNames) {
  std::string name;
  // Needs an account entry for the user running the test; a bare uid, as in some containers, fails
  // here.
  ASSERT_EQ(CurrentUserName(&name), NO_ERROR);
  EXPECT_FALSE(name.empty());
  {
    // $USER is never consulted.
    ScopedEnv user("USER", "mallory");
    std::string again;
    ASSERT_EQ(CurrentUserName(&again), NO_ERROR);
    EXPECT_EQ(again, name);
  }
  std::string root;
  ASSERT_EQ(UserNameOfUid(0, &root), NO_ERROR);
  EXPECT_EQ(root, "root");
  std::string none = "x";
  // Takes a uid that is expected to have no account. Only failure is required, not a particular
  // code, and the old "x" must be gone from the name.
  EXPECT_NE(UserNameOfUid(3999999999u, &none), NO_ERROR);
  EXPECT_TRUE(none.empty());
}

TEST(RunDir, ComputerNameIsUpperCaseAndShort) {
  const std::string name = ComputerName();
  ASSERT_FALSE(name.empty());
  EXPECT_LE(name.size(), 15u);
  for (char c : name) {
    // Tests for lower case rather than demanding upper case, since digits and hyphens are neither.
    EXPECT_FALSE(std::islower(static_cast<unsigned char>(c))) << name;
    EXPECT_NE(c, '.');
  }
}

}  // namespace
}  // namespace gravelock::platform
