// domainctl's commands, outputs and exit codes, run in-process on a store
// in a temporary directory with a fixed clock, computer and user.
#include "lanserver/embedded/domainctl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lanserver/embedded/embedded_domain.h"
#include "lanserver/records.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::lanserver {
namespace {

struct Step {
  std::vector<std::string> args;
  int exit;
  std::string out;     // exact standard output
  std::string errHas;  // a part of standard error ("" = must be empty)
};

class DomainctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    context_.storePath = dir_.Join("domain.db");
    context_.initPath = context_.storePath;
    context_.now = 1700000000;
    context_.computerName = "HOSTPC";
    context_.userName = "root";
  }
  void Run(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      std::string line = "domainctl";
      for (const std::string& a : s.args) line += " " + a;
      SCOPED_TRACE(line);
      std::string out, err;
      EXPECT_EQ(RunDomainctl(s.args, context_, &out, &err), s.exit) << err;
      EXPECT_EQ(out, s.out);
      if (s.errHas.empty()) {
        EXPECT_EQ(err, "");
      } else {
        EXPECT_NE(err.find(s.errHas), std::string::npos) << err;
      }
    }
  }
  std::string Created(const std::string& domain, const std::string& dc) {
    return "created domain " + domain + " at " + context_.storePath + " (controller \\\\" + dc +
           ", administrator root)\n";
  }
  std::unique_ptr<EmbeddedDomain> Store() {
    std::unique_ptr<EmbeddedDomain> d;
    std::string message;
    EXPECT_EQ(EmbeddedDomain::Open(context_.storePath, &d, &message), 0u) << message;
    return d;
  }
  platform::TempDir dir_;
  DomainctlContext context_;
};

TEST_F(DomainctlTest, MissingStoreIsExit1AndUsageErrorsComeFirst) {
  Run({
      {{"user", "list"}, 1, "", "domainctl init"},
      {{"audit", "fail", "bob"}, 1, "", "no domain store"},
      {{"alerts"}, 1, "", "no domain store"},
      {{"user", "show", "bob"}, 1, "", "no domain store"},
      {{"user", "add", std::string(21, 'u')}, 2, "", "longer than 20"},
      {{}, 2, "", "missing command"},
      {{"--help"}, 0, DomainctlUsage(), ""},
      {{"user", "show", "x", "--help"}, 0, DomainctlUsage(), ""},
  });
}

TEST_F(DomainctlTest, InitCreatesTheDomainAndRefusesToOverwriteIt) {
  Run({
      {{"init"}, 0, Created("DOMAIN", "HOSTPC"), ""},
      {{"user", "list"}, 0, "root admin enabled\n", ""},
      {{"user", "add", "alice"}, 0, "", ""},
      {{"init", "--name", "CORP"}, 1, "", "--force"},
      {{"user", "list"}, 0, "alice user enabled\nroot admin enabled\n", ""},
      {{"init", "--name", "SIXTEEN_LETTERSX", "--force"}, 2, "", "longer than 15"},
      {{"init", "--dc", "\\\\SIXTEEN_LETTERSX", "--force"}, 2, "", "longer than 15"},
      {{"init", "--bogus"}, 2, "", "unknown option --bogus"},
      {{"init", "extra"}, 2, "", "unexpected argument extra"},
      {{"user", "list"}, 0, "alice user enabled\nroot admin enabled\n", ""},
      {{"init", "--name", "CORP", "--dc", "\\\\DC1", "--force"}, 0, Created("CORP", "DC1"), ""},
      {{"user", "list"}, 0, "root admin enabled\n", ""},
      {{"init", "--dc=DC2", "--force"}, 0, Created("DOMAIN", "DC2"), ""},
  });
  std::unique_ptr<EmbeddedDomain> d = Store();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->domainName(), "DOMAIN");
  EXPECT_EQ(d->controllerName(), "\\\\DC2");
}

TEST_F(DomainctlTest, ControllerNameHoldsNoFurtherBackslash) {
  // Only the leading pair belongs to the UNC form; a computer name never
  // holds a backslash, so no server could ever answer to such a name.
  Run({
      {{"init", "--dc", "\\\\\\\\DC1"}, 2, "", "controller name"},
      {{"init", "--dc", "DC\\1"}, 2, "", "controller name"},
      {{"user", "list"}, 1, "", "no domain store"},
  });
}

TEST_F(DomainctlTest, UserCommands) {
  Run({
      {{"init"}, 0, Created("DOMAIN", "HOSTPC"), ""},
      {{"user", "add", "alice", "--priv", "admin"}, 0, "", ""},
      {{"user", "add", "--disabled", "Bob"}, 0, "", ""},
      {{"user", "add", "carol", "--priv=guest"}, 0, "", ""},
      {{"user", "add", "ALICE"}, 1, "", "already exists"},
      {{"user", "add", "dave", "--priv", "boss"}, 2, "", "bad privilege"},
      {{"user", "add", "dave", "--priv"}, 2, "", "needs a value"},
      {{"user", "add", "dave", "--disabled", "--disabled"}, 2, "", "twice"},
      {{"user", "add", ""}, 2, "", "empty user name"},
      {{"user", "add"}, 2, "", "missing argument"},
      {{"user", "add", "-x"}, 2, "", "unknown option -x"},
      {{"user", "frob", "x"}, 2, "", "unknown user command"},
      {{"user"}, 2, "", "missing user command"},
      {{"user", "list"},
       0,
       "alice admin enabled\nBob user disabled\ncarol guest enabled\nroot admin enabled\n",
       ""},
      {{"user", "show", "bob"}, 0, "name: Bob\nprivilege: user\ndisabled: yes\n", ""},
      {{"user", "enable", "BOB"}, 0, "", ""},
      {{"user", "disable", "alice"}, 0, "", ""},
      {{"user", "show", "alice"}, 0, "name: alice\nprivilege: admin\ndisabled: yes\n", ""},
      {{"user", "show", "Bob"}, 0, "name: Bob\nprivilege: user\ndisabled: no\n", ""},
      {{"user", "show", "zed"}, 1, "", "no such user: zed"},
      {{"user", "disable", "zed"}, 1, "", "no such user"},
      {{"user", "enable", "zed"}, 1, "", "no such user"},
      {{"user", "del", "zed"}, 1, "", "no such user"},
      {{"user", "del", "carol"}, 0, "", ""},
      {{"user", "show", "carol"}, 1, "", "no such user"},
      {{"user", "list", "extra"}, 2, "", "unexpected argument"},
  });
}

TEST_F(DomainctlTest, DisableKeepsOtherFlagBits) {
  Run({{{"init"}, 0, Created("DOMAIN", "HOSTPC"), ""}});
  std::unique_ptr<EmbeddedDomain> d = Store();
  ASSERT_EQ(d->AddAccount("erin", USER_PRIV_USER, 0x0201), 0u);
  Run({{{"user", "disable", "erin"}, 0, "", ""}});
  EmbeddedDomain::Account a;
  ASSERT_EQ(d->GetAccount("erin", &a), 0u);
  EXPECT_EQ(a.flags, 0x0203);
  Run({{{"user", "enable", "erin"}, 0, "", ""}});
  ASSERT_EQ(d->GetAccount("erin", &a), 0u);
  EXPECT_EQ(a.flags, 0x0201);
}

TEST_F(DomainctlTest, AuditCommands) {
  Run({
      {{"init"}, 0, Created("DOMAIN", "HOSTPC"), ""},
      {{"audit", "list"}, 0, "", ""},
      {{"audit", "fail", "bob"}, 0, "", ""},
      {{"audit", "logon", "alice", "--from", "WS2", "--time", "1700000005"}, 0, "", ""},
      {{"audit", "add", "--type", "7"}, 0, "", ""},
      {{"audit", "add", "--type", "3", "--user", "eve", "--time", "12"}, 0, "", ""},
      {{"audit", "add", "--type", "14", "--from", "PC9", "--time", "4294967295"}, 0, "", ""},
      {{"audit", "add", "--user", "eve"}, 2, "", "--type"},
      {{"audit", "add", "--type", "65536"}, 2, "", "bad type"},
      {{"audit", "add", "--type", "x1"}, 2, "", "bad type"},
      {{"audit", "fail", "bob", "--time", "4294967296"}, 2, "", "bad time"},
      {{"audit", "fail", "bob", "--time", "-1"}, 2, "", "bad time: -1"},
      {{"audit", "fail", std::string(21, 'b')}, 2, "", "longer than 20"},
      {{"audit", "fail", "bob", "--from", std::string(16, 'c')}, 2, "", "longer than 15"},
      {{"audit", "logon", "bob", "--type", "3"}, 2, "", "unknown option --type"},
      {{"audit", "fail"}, 2, "", "missing argument"},
      {{"audit", "frob"}, 2, "", "unknown audit command"},
      {{"audit", "list", "--limit", "0"}, 2, "", "at least 1"},
      {{"audit", "list"},
       0,
       "4294967295 14 - PC9\n"
       "12 3 eve -\n"
       "1700000000 7 - -\n"
       "1700000005 14 alice WS2\n"
       "1700000000 3 bob HOSTPC\n",
       ""},
      {{"audit", "list", "--limit", "2"}, 0, "4294967295 14 - PC9\n12 3 eve -\n", ""},
      {{"audit", "clear"}, 0, "", ""},
      {{"audit", "list"}, 0, "", ""},
      {{"audit", "fail", "after"}, 0, "", ""},
      {{"audit", "list"}, 0, "1700000000 3 after HOSTPC\n", ""},
  });
}

TEST_F(DomainctlTest, HostileNamesStayOnOneLineAndOneField) {
  Run({
      {{"init"}, 0, Created("DOMAIN", "HOSTPC"), ""},
      {{"audit", "fail", "a\nb\tc", "--from", "x\\y", "--time", "1"}, 0, "", ""},
      {{"audit", "list"}, 0, "1 3 a\\x0Ab\\x09c x\\\\y\n", ""},
  });
}

TEST_F(DomainctlTest, TrailMaximumAndFullCheck) {
  Run({
      {{"check"}, 1, "", "no domain store"},
      {{"init"}, 0, Created("DOMAIN", "HOSTPC"), ""},
      {{"audit", "max"}, 0, "1000000\n", ""},
      {{"audit", "max", "999"}, 2, "", "at least 1000"},
      {{"audit", "max", "x"}, 2, "", "bad maximum"},
      {{"audit", "max", "1000", "2"}, 2, "", "unexpected argument"},
      {{"audit", "max", "1000"}, 0, "", ""},
      {{"audit", "max"}, 0, "1000\n", ""},
      {{"check"}, 0, "the domain store " + context_.storePath + " is sound\n", ""},
      {{"check", "x"}, 2, "", "unexpected argument"},
  });
}

TEST_F(DomainctlTest, ListingsEscapeBlanksBidiAndC1SoEveryFieldIsOneName) {
  Run({
      {{"init"}, 0, Created("DOMAIN", "HOSTPC"), ""},
      // A name with blanks would otherwise read as three fields.
      {{"audit", "fail", "bob 3 eve", "--from", "-", "--time", "7"}, 0, "", ""},
      // Right-to-left override, line separator, CSI (C1), a lone 0xFF.
      {{"audit", "fail", "x\xe2\x80\xaey\xe2\x80\xa8z", "--from", "p\xc2\x9bq\xff",
        "--time", "8"},
       0, "", ""},
      {{"audit", "list"},
       0,
       "8 3 x\\xE2\\x80\\xAEy\\xE2\\x80\\xA8z p\\xC2\\x9Bq\\xFF\n"
       "7 3 bob\\x203\\x20eve \\x2D\n",
       ""},
      {{"user", "add", "ann lee"}, 0, "", ""},
      {{"user", "add", "jos\xc3\xa9"}, 0, "", ""},
      {{"user", "list"},
       0,
       "ann\\x20lee user enabled\njos\xc3\xa9 user enabled\nroot admin enabled\n",
       ""},
  });
}

TEST_F(DomainctlTest, AlertsAreListedOldestFirstAndClearedWhenTaken) {
  Run({{{"init"}, 0, Created("DOMAIN", "HOSTPC"), ""}});
  std::unique_ptr<EmbeddedDomain> d = Store();
  for (uint32_t t : {100u, 200u}) {
    AlertFields f;
    f.time = t;
    f.event = "ADMIN";
    f.service = "Gravelock";
    f.messageNumber = 3614;
    f.strings = {"User bob disabled due to 3 bad password entries.",
                 "Account Will be re-activated In " + std::to_string(t / 10) + " minutes."};
    uint8_t rec[kAlertSize];
    EncodeAlert(f, rec);
    ASSERT_EQ(d->NetAlertRaise("ADMIN", rec, kAlertSize, 1000), 0u);
  }
  platform::ScopedEnv tz("TZ", "Europe/Zurich");
  const std::string listing =
      "1970-01-01T01:01:40+01:00\tADMIN\tGravelock\t3614\tUser bob disabled due to 3 bad password entries.\t"
      "Account Will be re-activated In 10 minutes.\n"
      "1970-01-01T01:03:20+01:00\tADMIN\tGravelock\t3614\tUser bob disabled due to 3 bad password entries.\t"
      "Account Will be re-activated In 20 minutes.\n";
  Run({
      {{"alerts"}, 0, listing, ""},
      {{"alerts", "--clear", "x"}, 2, "", "unexpected argument"},
      {{"alerts", "--clear"}, 0, listing, ""},
      {{"alerts"}, 0, "", ""},
  });
}

}  // namespace
}  // namespace gravelock::lanserver
