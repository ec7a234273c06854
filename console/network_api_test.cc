// Binding the network API module by name, and the console's authority
// check over it against a real embedded domain.
#include "console/network_api.h"

#include <gtest/gtest.h>

#include "console/testing/service_fixture.h"
#include "platform/rundir.h"

namespace gravelock::console {
namespace {

TEST(NetworkApi, AMissingModuleIs162AndTheConsoleIsReadOnly) {
  platform::TempDir dir;
  NetworkApi api;
  uint32_t code = 0;
  // The path contains a slash, so dlopen tries just this file and does not search the library
  // directories.
  EXPECT_EQ(0, api.Bind(dir.Join("libnothing.so"), &code));
  EXPECT_EQ(162u, code);
  EXPECT_FALSE(api.bound());
  ConsoleState state;
  // A name set beforehand shows that the failed check does not touch it.
  state.SetServerName("\\\\KEEP");
  EXPECT_EQ(0, CheckAdministratorAuthority(api, state));
  EXPECT_EQ(1u, state.readOnly);
  // The names stay empty because an unbound API ends the check before its first call.
  EXPECT_EQ("", state.computerName);
  EXPECT_EQ("", state.userName);
  EXPECT_EQ("", state.dcName);
  EXPECT_EQ("\\\\KEEP", state.ServerNameCopy());
}

TEST(NetworkApi, AMissingProcedureIs164) {
  NetworkApi api;
  uint32_t code = 0;
  // This module loads but lacks a procedure, which tells code 164 apart from 162.
  EXPECT_EQ(0, api.Bind(NETAPI_PARTIAL_MODULE_PATH, &code));
  EXPECT_EQ(164u, code);
  EXPECT_FALSE(api.bound());
  ConsoleState state;
  EXPECT_EQ(0, CheckAdministratorAuthority(api, state));
  EXPECT_EQ(1u, state.readOnly);
}

TEST(NetworkApi, ModulePathComesFromTheEnvironmentOrTheRunPath) {
  {
    // The inner block ends this override before the next one on the same variable begins.
    platform::ScopedEnv env("GRAVELOCK_NETAPI", std::string("/opt/x/libgrvknetapi.so"));
    EXPECT_EQ("/opt/x/libgrvknetapi.so", NetworkApiModulePath());
  }
  platform::ScopedEnv env("GRAVELOCK_NETAPI", std::nullopt);
  // A bare file name, which dlopen looks up along its search path, the run path included.
  EXPECT_EQ("libgrvknetapi.so", NetworkApiModulePath());
}

// The module opens its backend once per process, so the domain is made
// once for the whole suite.
class BoundApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    domain_ = new testing::TestDomain();
    // The result is kept and asserted in SetUp, so each test fails at once when there is no
    // domain.
    created_ = domain_->Create({"alice"});
  }
  static void TearDownTestSuite() {
    delete domain_;
    domain_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(created_);
    // Starting from 99 shows that a successful Bind writes the 0 itself.
    uint32_t code = 99;
    ASSERT_EQ(1, api_.Bind(NETAPI_MODULE_PATH, &code));
    EXPECT_EQ(0u, code);
  }
  static testing::TestDomain* domain_;
  static bool created_;
  // Each test gets a new fixture object, so its API is bound in SetUp and released when the test
  // ends.
  NetworkApi api_;
};
testing::TestDomain* BoundApiTest::domain_ = nullptr;
bool BoundApiTest::created_ = false;

TEST_F(BoundApiTest, AnAdministratorPassesAndGetsTheControllerAsServer) {
  ConsoleState state;
  EXPECT_EQ(1, CheckAdministratorAuthority(api_, state));
  EXPECT_EQ(0u, state.readOnly);
  std::string me;
  ASSERT_EQ(0u, platform::CurrentUserName(&me));
  // The state holds the user name cut to 23 characters, so a longer login name must be cut the
  // same way to compare.
  EXPECT_EQ(me.substr(0, 23), state.userName);
  EXPECT_EQ(platform::ComputerName(), state.computerName);
  // The domain was empty before the check, so it comes from the logon domain.
  EXPECT_EQ("DEMO", state.domainName);
  EXPECT_EQ("\\\\" + platform::ComputerName(), state.dcName);
  EXPECT_EQ(state.dcName, state.ServerNameCopy());
}

TEST_F(BoundApiTest, AProfileServerNameIsKeptAndAProfileDomainIsAsked) {
  ConsoleState kept;
  kept.SetServerName("\\\\ELSEWHERE");
  kept.domainName = "DEMO";
  EXPECT_EQ(1, CheckAdministratorAuthority(api_, kept));
  EXPECT_EQ("\\\\ELSEWHERE", kept.ServerNameCopy());

  // Another domain has no controller here: the check fails silently.
  ConsoleState other;
  other.domainName = "OTHER";
  EXPECT_EQ(0, CheckAdministratorAuthority(api_, other));
  EXPECT_EQ(1u, other.readOnly);
  EXPECT_EQ("OTHER", other.domainName);
  EXPECT_EQ("", other.ServerNameCopy());
  // The workstation names are read before the controller is looked up, so they are filled in
  // although the check failed.
  EXPECT_EQ(platform::ComputerName(), other.computerName);
}

}  // namespace
}  // namespace gravelock::console
