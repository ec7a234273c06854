// The directory opened through the build's own LDAP module.
#include "lanserver/samba/ldap_module.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace gravelock::lanserver::samba
