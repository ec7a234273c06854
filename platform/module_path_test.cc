/*
 * Checks the choice between built and installed module paths on fixed strings that need no real
 * files, and the running program's path against the live process.
 */
#include "platform/module_path.h"

#include <gtest/gtest.h>

#include <string>

namespace gravelock::platform {
namespace {

TEST(ModulePathTest, ABuildTreeProgramUsesTheBuiltModuleAndAnInstalledOneItsLibDir) {
  const std::string built = "/b/lanserver/samba/libgrvkldap.so";
  struct Case {
    const char* exe;
    // Expected paths keep "/../" because the function joins text without normalising it.
    const char* want;
  } cases[] = {
      {"/b/service/gravemon", "/b/lanserver/samba/libgrvkldap.so"},
      {"/usr/sbin/gravemon", "/usr/sbin/../lib/x86_64-linux-gnu/gravelock/libgrvkldap.so"},
      {"/usr/bin/grvkctl", "/usr/bin/../lib/x86_64-linux-gnu/gravelock/libgrvkldap.so"},
      // Only a path inside the tree counts, not one sharing its start.
      {"/bx/gravemon", "/bx/../lib/x86_64-linux-gnu/gravelock/libgrvkldap.so"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ModulePathFor(c.exe, "/b", built, "lib/x86_64-linux-gnu"), c.want) << c.exe;
  }
}

TEST(ModulePathTest, TheRunningProgramIsThisTest) {
  const std::string self = RunningProgramPath();
  // Holds only while the test binary's name begins with platform_test, so renaming it means
  // changing this.
  EXPECT_NE(self.find("/platform_test"), std::string::npos) << self;
}

}  // namespace
}  // namespace gravelock::platform
