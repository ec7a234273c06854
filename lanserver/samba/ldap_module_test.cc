// The directory opened through the build's own LDAP module.
#include "lanserver/samba/ldap_module.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lanserver/lanserver.h"

namespace gravelock::lanserver::samba {
namespace {

TEST(LdapModuleTest, TheDirectoryOpensThroughTheModule) {
  std::unique_ptr<Directory> dir;
  std::string message;
  // The module's own checks answer: it was loaded and its entry ran.
  LdapSettings web;
  web.uri = "http://dc1";
  EXPECT_EQ(OpenLdapDirectory(web, &dir, &message), NERR_InvalidParameter);
  EXPECT_NE(message.find("ldap://"), std::string::npos) << message;
  EXPECT_EQ(dir, nullptr);
  // It connects on first use, so a well-formed one opens without a controller.
  LdapSettings good;
  good.uri = "ldap://dc1.gravelock.test";
  good.baseDn = "DC=gravelock,DC=test";
  ASSERT_EQ(OpenLdapDirectory(good, &dir, &message), 0u) << message;
  ASSERT_NE(dir, nullptr);
  EXPECT_NE(dir->Describe(), "");
}

// A keytab that cannot be read fails the bind before any connection is
// tried, and the process's environment is left as it was.
TEST(LdapModuleTest, AKeytabThatCannotBeReadIsNoBind) {
  const char* before = std::getenv("KRB5CCNAME");
  const std::string cacheBefore = before == nullptr ? "(none)" : before;
  LdapSettings s;
  s.uri = "ldap://127.0.0.1:1";  // never reached
  s.baseDn = "DC=gravelock,DC=test";
  s.keytab = "/nonexistent/gravelock.keytab";
  std::unique_ptr<Directory> dir;
  std::string message;
  ASSERT_EQ(OpenLdapDirectory(s, &dir, &message), 0u) << message;
  DirectoryAccount a;
  EXPECT_EQ(dir->Find("dave", &a), NERR_DCNotFound);
  const char* after = std::getenv("KRB5CCNAME");
  EXPECT_EQ(after == nullptr ? "(none)" : after, cacheBefore);
  EXPECT_EQ(std::getenv("KRB5_CLIENT_KTNAME"), nullptr);
}

}  // namespace
}  // namespace gravelock::lanserver::samba
