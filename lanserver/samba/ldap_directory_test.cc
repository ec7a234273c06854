// The directory over libldap against a real domain controller. Run by
// scripts/samba_e2e.sh inside a controller's namespace, which names the
// controller, the keytab and a test account in the environment; skipped
// elsewhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "lanserver/lanserver.h"
#include "lanserver/samba/directory.h"

namespace gravelock::lanserver::samba {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

class LdapDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.uri = Env("GRAVELOCK_SAMBA_LDAP_URI");
    if (settings_.uri.empty()) GTEST_SKIP() << "no controller named (scripts/samba_e2e.sh)";
    settings_.baseDn = Env("GRAVELOCK_SAMBA_BASE_DN");
    settings_.realm = Env("GRAVELOCK_SAMBA_REALM");
    settings_.keytab = Env("GRAVELOCK_SAMBA_KEYTAB");
    user_ = Env("GRAVELOCK_SAMBA_USER");
    std::string message;
    ASSERT_EQ(OpenLdapDirectory(settings_, &dir_, &message), 0u) << message;
  }
  LdapSettings settings_;
  std::unique_ptr<Directory> dir_;
  std::string user_;
};

TEST_F(LdapDirectoryTest, FindsOneAccountByEveryNameForm) {
  const std::string upperRealm = user_ + "@" + settings_.realm;
  std::string lower = upperRealm;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string upper = user_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& name : {user_, upper, upperRealm, lower}) {
    DirectoryAccount a;
    ASSERT_EQ(dir_->Find(name, &a), 0u) << name;
    EXPECT_EQ(a.name, user_) << name;
    EXPECT_NE(a.rid, 0u);
    EXPECT_FALSE(a.admin);
    EXPECT_EQ(a.control & kUacNormalAccount, kUacNormalAccount);
  }
  // Bound with the keytab's ticket (the run names a ticket cache that does
  // not exist), and nothing of it put in the environment.
  EXPECT_EQ(std::getenv("KRB5_CLIENT_KTNAME"), nullptr);
  EXPECT_EQ(Env("KRB5CCNAME"), Env("GRAVELOCK_SAMBA_NO_CACHE"));
  DirectoryAccount a;
  EXPECT_EQ(dir_->Find("no-such-account-here", &a), NERR_UserNotFound);
  EXPECT_EQ(dir_->Find("*", &a), NERR_UserNotFound);  // a filter's wildcard is a name here
}

TEST_F(LdapDirectoryTest, BuiltInAccountsByRidAndAdministrators) {
  DirectoryAccount admin, krbtgt, controller;
  ASSERT_EQ(dir_->Find("Administrator", &admin), 0u);
  EXPECT_EQ(admin.rid, kRidAdministrator);
  EXPECT_TRUE(admin.admin);
  ASSERT_EQ(dir_->Find("krbtgt", &krbtgt), 0u);
  EXPECT_EQ(krbtgt.rid, kRidKrbtgt);
  ASSERT_EQ(dir_->Find("DC1$", &controller), 0u);
  EXPECT_NE(controller.control & kUacMachineOrTrust, 0u);
  EXPECT_FALSE(dir_->DomainIdentity().empty());
  bool pdc = false;
  ASSERT_EQ(dir_->IsPdcEmulator(&pdc), 0u);
  EXPECT_EQ(pdc, Env("GRAVELOCK_SAMBA_PDC") == "yes");
}

// DC1, provisioned first, holds every role; each controller is found by
// its name; the account's own record of failures is read.
TEST_F(LdapDirectoryTest, FindsThePdcEmulatorAndEachController) {
  std::string realm = settings_.realm;
  for (char& c : realm) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string host;
  ASSERT_EQ(dir_->PdcEmulatorHost(&host), 0u);
  EXPECT_EQ(host, "dc1." + realm);
  for (const char* name : {"DC1", "dc2"}) {
    ASSERT_EQ(dir_->ControllerHost(name, &host), 0u) << name;
    EXPECT_EQ(ControllerOfHost(host), ControllerOfHost(name));
    EXPECT_TRUE(host.ends_with("." + realm)) << host;
  }
  EXPECT_EQ(dir_->ControllerHost("DC9", &host), NERR_UserNotFound);
  EXPECT_EQ(dir_->ControllerHost("*", &host), NERR_UserNotFound);
  DirectoryAccount a;
  ASSERT_EQ(dir_->Find(user_, &a), 0u);
  BadPasswordRecord r;
  ASSERT_EQ(dir_->ReadBadPassword(a.dn, &r), 0u);
  EXPECT_EQ(r.kept, Env("GRAVELOCK_SAMBA_LOCKOUT") == "yes");
  EXPECT_EQ(dir_->ReadBadPassword("CN=no-such-one,CN=Users," + settings_.baseDn, &r),
            NERR_UserNotFound);
  // The other controller, opened by the name the directory gives it, as the
  // backend does for the failures tried there: its own record of them.
  ASSERT_EQ(dir_->ControllerHost("DC2", &host), 0u);
  LdapSettings other = settings_;
  other.uri = UriForHost(settings_.uri, host);
  std::unique_ptr<Directory> dc2;
  std::string message;
  ASSERT_EQ(OpenLdapDirectory(other, &dc2, &message), 0u) << message;
  EXPECT_EQ(dc2->ControllerName(), "DC2");
  // An account both have had from the start (the test account, and the
  // threshold just set, may not have reached DC2 yet: DC2 goes by its own
  // copy of the threshold, and so does the backend).
  DirectoryAccount admin;
  ASSERT_EQ(dir_->Find("Administrator", &admin), 0u);
  BadPasswordRecord there;
  EXPECT_EQ(dc2->ReadBadPassword(admin.dn, &there), 0u);
}

// Disable and enable as one modify each, from the value read; a value
// that changed meanwhile (another bit than the disabled one) is refused.
TEST_F(LdapDirectoryTest, ChangesTheBitFromTheValueRead) {
  DirectoryAccount a;
  ASSERT_EQ(dir_->Find(user_, &a), 0u);
  const uint32_t start = a.control;
  ASSERT_EQ(dir_->ChangeControl(a, start, start | kUacAccountDisable), 0u);
  DirectoryAccount b;
  ASSERT_EQ(dir_->Find(user_, &b), 0u);
  EXPECT_EQ(b.control, start | kUacAccountDisable);
  EXPECT_EQ(dir_->ChangeControl(b, start | 0x10000, start), NERR_InternalError);
  ASSERT_EQ(dir_->ChangeControl(b, b.control, start), 0u);
  ASSERT_EQ(dir_->Find(user_, &b), 0u);
  EXPECT_EQ(b.control, start);
}

}  // namespace
}  // namespace gravelock::lanserver::samba
