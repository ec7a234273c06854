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

TEST(RunDir, GravelockRunDirWinsEverywhere) {
  ScopedEnv run("GRAVELOCK_RUNDIR", "/tmp/gvk-test-run");
  EXPECT_EQ(ServiceRunDir(), "/tmp/gvk-test-run");
  EXPECT_EQ(ClientPipeDir(), "/tmp/gvk-test-run");
  EXPECT_EQ(UserRunDir(), "/tmp/gvk-test-run");
}

TEST(RunDir, PerUserDirectoryWithoutOverride) {
  ScopedEnv run("GRAVELOCK_RUNDIR", std::nullopt);
  {
    ScopedEnv xdg("XDG_RUNTIME_DIR", "/run/user/1234");
    EXPECT_EQ(UserRunDir(), "/run/user/1234/gravelock");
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
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(DomainStorePath(), "/home/someone/.local/share/gravelock/domain.db");
}

TEST(RunDir, EnsureDirectoryMakesParentsWithMode) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string deep = dir.Join("a/b/PIPE");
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
  EXPECT_EQ(EnsureDirectory(dir.Join("file/sub"), 0755), ERROR_PATH_NOT_FOUND);
}

TEST(RunDir, UserNames) {
  std::string name;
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
  EXPECT_NE(UserNameOfUid(3999999999u, &none), NO_ERROR);
  EXPECT_TRUE(none.empty());
}

TEST(RunDir, ComputerNameIsUpperCaseAndShort) {
  const std::string name = ComputerName();
  ASSERT_FALSE(name.empty());
  EXPECT_LE(name.size(), 15u);
  for (char c : name) {
    EXPECT_FALSE(std::islower(static_cast<unsigned char>(c))) << name;
    EXPECT_NE(c, '.');
  }
}

}  // namespace
}  // namespace gravelock::platform
