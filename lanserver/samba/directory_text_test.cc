// The directory's text helpers.
#include <gtest/gtest.h>

#include "lanserver/samba/directory.h"

namespace gravelock::lanserver::samba {
namespace {

// Checks the directory's text and number helpers on fixed inputs, with no controller or
// connection: another host put into a URI, a controller's name taken from a host, Windows times,
// filter escaping and RIDs.
TEST(DirectoryText, AnotherControllersUri) {
  const struct {
    const char* uri;
    const char* host;
    const char* want;
  } cases[] = {
      {"ldap://dc2.gl.test", "dc1.gl.test", "ldap://dc1.gl.test"},
      {"ldaps://dc2.gl.test:1636", "dc1.gl.test", "ldaps://dc1.gl.test:1636"},
      {"ldaps://dc2.gl.test/", "dc1.gl.test", "ldaps://dc1.gl.test"},
  };
  for (const auto& c : cases) EXPECT_EQ(UriForHost(c.uri, c.host), c.want) << c.uri;
  EXPECT_EQ(ControllerOfHost("ldap://dc2.gl.test:389"), "DC2");
  EXPECT_EQ(ControllerOfHost("Dc1.gl.test"), "DC1");
  EXPECT_EQ(ControllerOfHost("dc3"), "DC3");
}

TEST(DirectoryText, WindowsTimes) {
  EXPECT_EQ(UnixMicrosOfFileTime(0), 0);
  EXPECT_EQ(UnixMicrosOfFileTime(116444736000000000ull), 0);  // 1970 itself
  // Windows times count steps of 100 ns, so ten steps past 1970 make one microsecond.
  EXPECT_EQ(UnixMicrosOfFileTime(116444736000000010ull), 1);
  // 2027-01-01T05:14:58.123766Z
  EXPECT_EQ(UnixMicrosOfFileTime(116444736000000000ull + 17987804981237660ull), 1798780498123766);
}

TEST(DirectoryText, FilterValuesAndRids) {
  EXPECT_EQ(EscapeFilterValue("a*(b)\\c"), "a\\2a\\28b\\29\\5cc");
  // The explicit length matters: the literal holds zero bytes, and a plain C string would end at
  // the first.
  const std::string sid("\x01\x02\x00\x00\x00\x00\x00\x05\x15\x00\x00\x00\xf4\x01\x00\x00", 16);
  EXPECT_EQ(RidOfSid(sid), 500u);
  // One byte short of what its count of parts needs gives 0, not a partial number.
  EXPECT_EQ(RidOfSid(sid.substr(0, 15)), 0u);
}

}  // namespace
}  // namespace gravelock::lanserver::samba
