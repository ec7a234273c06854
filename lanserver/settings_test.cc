/*
 * Writes settings texts to a temporary file and loads them through LoadSettingsFrom, so parser,
 * schema and value checks are tested together. The tests compare the resulting fields with the
 * defaults or the text, and check that bad values are refused with a message a user can act on.
 * Several tests load more than once into the same Settings object, which works because a load
 * resets it first. The last test goes through OpenLanServer instead, to see that a bad file
 * reaches its caller as an error.
 */
#include "lanserver/settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "lanserver/backend.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::lanserver {
namespace {

// GoogleTest builds a new fixture object for each test, so tests do not see each other's files.
class SettingsTest : public ::testing::Test {
 protected:
  // Each call in a test writes the same path, so the newest text replaces the one before. The
  // temporary stream is destroyed at the end of its statement, which flushes and closes the file
  // before the path is returned for loading.
  std::string Write(const std::string& text) {
    const std::string path = dir_.Join("gravelock.conf");
    std::ofstream(path, std::ios::trunc) << text;
    return path;
  }
  platform::TempDir dir_;
};

TEST_F(SettingsTest, NoFileMeansTheEmbeddedDomainWithTheUsualTiming) {
  Settings s;
  std::string message;
  // The load must answer 0 here, since running without a settings file is a normal case and not a
  // failure.
  ASSERT_EQ(LoadSettingsFrom(dir_.Join("missing.conf"), &s, &message), 0u);
  EXPECT_FALSE(s.fromFile);
  EXPECT_EQ(s.backend, "embedded");
  EXPECT_FALSE(s.actAtOnce);
}

TEST_F(SettingsTest, EnvironmentNamesTheFile) {
  {
    // The inner block ends this object's life before the next one handles the same variable.
    platform::ScopedEnv env("GRAVELOCK_CONFIG", dir_.Join("x.conf"));
    EXPECT_EQ(SettingsPath(), dir_.Join("x.conf"));
  }
  // The variable is cleared explicitly, as the environment the tests run in may have it set.
  platform::ScopedEnv unset("GRAVELOCK_CONFIG", std::nullopt);
  EXPECT_EQ(SettingsPath(), kDefaultSettingsPath);
}

TEST_F(SettingsTest, EmbeddedFromAFileCanTurnActingAtOnceOn) {
  Settings s;
  std::string message;
  ASSERT_EQ(LoadSettingsFrom(Write("backend = embedded\n"), &s, &message), 0u) << message;
  // The backend is the same as without a file; fromFile is what tells the two cases apart.
  EXPECT_TRUE(s.fromFile);
  EXPECT_FALSE(s.actAtOnce);
  // The object is reused on purpose: the value comes from this text and not from the load before.
  ASSERT_EQ(LoadSettingsFrom(Write("backend = embedded\nact_at_once = yes\n"), &s, &message), 0u);
  EXPECT_TRUE(s.actAtOnce);
}

TEST_F(SettingsTest, HostKeysAreRead) {
  Settings s;
  std::string message;
  // No backend line is given, so the backend stays embedded; the host keys are read and checked
  // all the same.
  ASSERT_EQ(LoadSettingsFrom(Write("audit_source = file\n"
                                   "audit_log = /var/log/secure\n"
                                   "admin_group = wheel\n"
                                   "never_lock = root, backup ops\n"
                                   "state_directory = /srv/gl\n"
                                   "lock_method = full\n"),
                             &s, &message),
            0u)
      << message;
  EXPECT_EQ(s.host.lockMethod, "full");
  EXPECT_EQ(s.host.auditSource, "file");
  EXPECT_EQ(s.host.auditLog, "/var/log/secure");
  EXPECT_EQ(s.host.adminGroup, "wheel");
  // Commas and blanks both separate entries, so "root, backup ops" gives three. The default list
  // already holds root, yet root is expected once: the file's list takes the default's place
  // instead of adding to it.
  EXPECT_EQ(s.host.neverLock, (std::vector<std::string>{"root", "backup", "ops"}));
  EXPECT_EQ(s.host.stateDirectory, "/srv/gl");
}

TEST_F(SettingsTest, SourceBlockKeys) {
  Settings s;
  std::string message;
  // An empty file is valid and leaves the defaults, just as absent keys do.
  ASSERT_EQ(LoadSettingsFrom(Write(""), &s, &message), 0u);
  EXPECT_EQ(s.host.sourceLimit, 10u);
  EXPECT_TRUE(s.host.sourceAllow.empty());
  EXPECT_EQ(s.host.familiarDays, 30u);
  ASSERT_EQ(LoadSettingsFrom(Write("familiar_days = 90\n"), &s, &message), 0u) << message;
  EXPECT_EQ(s.host.familiarDays, 90u);
  EXPECT_EQ(s.host.lockScope, "account");
  ASSERT_EQ(LoadSettingsFrom(Write("lock_scope = unfamiliar\n"), &s, &message), 0u) << message;
  EXPECT_EQ(s.host.lockScope, "unfamiliar");
  // 0 and 3651 lie just outside the range 1 to 3650. The empty lock_scope shows that a key without
  // a value is refused and does not fall back to the default.
  for (const char* bad : {"familiar_days = 0\n", "familiar_days = 3651\n", "lock_scope = source\n",
                          "lock_scope = \n"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(LoadSettingsFrom(Write(bad), &s, &message), 0u);
  }
  // 0 is inside the range of source_limit and turns the block off. The list mixes commas and
  // blanks and has one entry of each accepted form: address, IPv4 prefix, IPv6 prefix and local
  // name.
  ASSERT_EQ(LoadSettingsFrom(Write("source_limit = 0\n"
                                   "source_allow = 192.0.2.7, 198.51.100.0/24 2001:db8::/48 "
                                   "local:backup\n"),
                             &s, &message),
            0u)
      << message;
  EXPECT_EQ(s.host.sourceLimit, 0u);
  EXPECT_EQ(s.host.sourceAllow, (std::vector<std::string>{"192.0.2.7", "198.51.100.0/24",
                                                          "2001:db8::/48", "local:backup"}));
  // Each text breaks one rule: the number's range on both sides, a prefix longer than its address
  // family, a host name in place of an address, a missing bit count, a local: without a name, and
  // a letter after the digits.
  for (const char* bad :
       {"source_limit = 1001\n", "source_limit = -1\n", "source_allow = 192.0.2.0/33\n",
        "source_allow = 2001:db8::/129\n", "source_allow = host.example.org\n",
        "source_allow = 192.0.2.0/\n", "source_allow = local:\n", "source_allow = 10.0.0.0/8x\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(LoadSettingsFrom(Write(bad), &s, &message), 0u);
  }
}

TEST_F(SettingsTest, AuditSourceIsOneOfThree) {
  for (const char* source : {"journal", "file", "pam"}) {
    SCOPED_TRACE(source);
    Settings s;
    std::string message;
    ASSERT_EQ(LoadSettingsFrom(Write(std::string("audit_source = ") + source + "\n"), &s, &message),
              0u)
        << message;
    EXPECT_EQ(s.host.auditSource, source);
  }
  Settings s;
  std::string message;
  // This value begins with the valid word pam, so it would slip through if choices were matched by
  // prefix.
  EXPECT_NE(LoadSettingsFrom(Write("audit_source = pam_gravelock\n"), &s, &message), 0u);
  // The message must quote the refused value, so that the user can find it in the file.
  EXPECT_NE(message.find("pam_gravelock"), std::string::npos) << message;
}

// The host backend locks the password only unless told otherwise: key
// logins go on while an account is locked.
TEST_F(SettingsTest, TheHostBackendLocksThePasswordOnlyByDefault) {
  Settings s;
  std::string message;
  ASSERT_EQ(LoadSettingsFrom(Write("backend = host\n"), &s, &message), 0u) << message;
  EXPECT_EQ(s.host.lockMethod, "password");
  // Writing the default out gives the same result as leaving the key away.
  ASSERT_EQ(LoadSettingsFrom(Write("backend = host\nlock_method = password\n"), &s, &message), 0u);
  EXPECT_EQ(s.host.lockMethod, "password");
}

TEST_F(SettingsTest, RemoteKeysAreRead) {
  Settings s;
  std::string message;
  // With remote_listen set, the certificate, key and client CA are needed for the load to succeed.
  // The test creates none of these files: loading takes the paths as text. The address :: is the
  // IPv6 wildcard and passes as numeric.
  ASSERT_EQ(LoadSettingsFrom(Write("remote_listen = ::\n"
                                   "remote_port = 5000\n"
                                   "remote_certificate = /etc/gl/server.crt\n"
                                   "remote_key = /etc/gl/server.key\n"
                                   "remote_client_ca = /etc/gl/ca.crt\n"
                                   "remote_crl = /etc/gl/ca.crl\n"),
                             &s, &message),
            0u)
      << message;
  EXPECT_EQ(s.remote.listen, "::");
  EXPECT_EQ(s.remote.port, 5000u);
  EXPECT_EQ(s.remote.clientCa, "/etc/gl/ca.crt");
  EXPECT_EQ(s.remote.crl, "/etc/gl/ca.crl");
  // Not set, there is no revocation list.
  ASSERT_EQ(LoadSettingsFrom(Write("backend = embedded\n"), &s, &message), 0u);
  // The list named by the first load is gone, because loading starts again from the defaults.
  EXPECT_EQ(s.remote.crl, "");
}

TEST_F(SettingsTest, ReportKeysAreRead) {
  Settings s;
  std::string message;
  // This text sets no report key, so the four checks below see the defaults.
  ASSERT_EQ(LoadSettingsFrom(Write("backend = embedded\n"), &s, &message), 0u);
  EXPECT_EQ(s.report.metricsFile, "");
  EXPECT_EQ(s.report.notifyCommand, "");
  EXPECT_EQ(s.report.notifyTimeout, 30u);
  EXPECT_EQ(s.report.notifyQueue, 64u);
  ASSERT_EQ(LoadSettingsFrom(Write("metrics_file = /var/lib/prometheus/node-exporter/g.prom\n"
                                   "notify_command = /usr/share/gravelock/notify-mail\n"
                                   "notify_timeout = 5\n"
                                   "notify_queue = 8\n"),
                             &s, &message),
            0u)
      << message;
  EXPECT_EQ(s.report.metricsFile, "/var/lib/prometheus/node-exporter/g.prom");
  EXPECT_EQ(s.report.notifyCommand, "/usr/share/gravelock/notify-mail");
  EXPECT_EQ(s.report.notifyTimeout, 5u);
  EXPECT_EQ(s.report.notifyQueue, 8u);
  // The three forms cover the usual loopback address, another address of the 127 block with port
  // 0, and a bracketed IPv6 address.
  for (const char* listen : {"127.0.0.1:9464", "127.1.2.3:0", "[::1]:9464"}) {
    ASSERT_EQ(
        LoadSettingsFrom(Write(std::string("metrics_listen = ") + listen + "\n"), &s, &message), 0u)
        << message;
    EXPECT_EQ(s.report.metricsListen, listen);
  }
}

TEST_F(SettingsTest, SambaKeysAreRead) {
  Settings s;
  std::string message;
  // The five keys that backend = samba requires are here, plus a few optional ones. samba_base_dn
  // holds commas and '=' signs and must arrive whole, since a text value is not split as a list
  // is.
  ASSERT_EQ(
      LoadSettingsFrom(Write("backend = samba\n"
                             "samba_journals = DC1=/var/log/journal/remote/remote-dc1.journal "
                             "DC2=/var/log/journal/remote/remote-dc2.journal\n"
                             "samba_ldap_uri = ldap://dc1.gl.test\n"
                             "samba_base_dn = DC=gl,DC=test\n"
                             "samba_realm = GL.TEST\n"
                             "samba_domain = GL\n"
                             "samba_keytab = /etc/gravelock/gravelock.keytab\n"
                             "samba_admin_group = Lock Admins\n"
                             "samba_never_lock = svc-backup\n"),
                       &s, &message),
      0u)
      << message;
  EXPECT_EQ(s.samba.journals.size(), 2u);
  EXPECT_EQ(s.samba.journals[1], "DC2=/var/log/journal/remote/remote-dc2.journal");
  EXPECT_EQ(s.samba.ldapUri, "ldap://dc1.gl.test");
  EXPECT_EQ(s.samba.baseDn, "DC=gl,DC=test");
  // A blank is allowed within this name, unlike in admin_group, because the two keys use different
  // checks.
  EXPECT_EQ(s.samba.adminGroup, "Lock Admins");
  EXPECT_EQ(s.samba.neverLock, (std::vector<std::string>{"svc-backup"}));
  // Not in the text above, so this is the default.
  EXPECT_EQ(s.samba.stateDirectory, "/var/lib/gravelock/samba");
  // Real accounts: acting at once and resuming unless turned off.
  EXPECT_TRUE(s.actAtOnce);
  EXPECT_TRUE(s.resume);
}

TEST_F(SettingsTest, ABadFileNamesFileLineAndValue) {
  struct Case {
    const char* text;
    const char* expected;  // after the path
  };
  // The expected texts start right after the file's path. Most carry a line number, and the blank
  // first line in one case shows that empty lines count. The incomplete samba backend has none,
  // because that error belongs to no single line. The text a\\b is C++ spelling for one backslash
  // in the file.
  const Case cases[] = {
      {"backend = ldap\n",
       ":1: bad value for backend, expected embedded or host or samba: \"ldap\""},
      {"samba_journals = DC1:/var/log/x\n", ":1: bad value for samba_journals, expected NAME=PATH"},
      {"samba_journals = DC1=relative\n", ":1: bad value for samba_journals, expected an absolute"},
      {"samba_journals = DC_1=/x\n", ":1: bad value for samba_journals, a controller name holds"},
      {"samba_ldap_uri = http://dc1\n", ":1: bad value for samba_ldap_uri, expected an ldap://"},
      {"samba_admin_group = a\\b\n", ":1: bad value for samba_admin_group, a group name holds"},
      {"backend = samba\nsamba_ldap_uri = ldap://dc1\n",
       ": backend = samba needs samba_journals, samba_ldap_uri, samba_base_dn"},
      {"\nact_at_once = sometimes\n",
       ":2: bad value for act_at_once, expected yes or no: \"sometimes\""},
      {"never_lock = root, -x\n", ":1: bad value for never_lock, an account name cannot start"},
      {"admin_group = wh eel\n", ":1: bad value for admin_group, an account name holds only"},
      {"state_directory = relative\n", ":1: bad value for state_directory, expected an absolute"},
      {"lock_method = keys\n",
       ":1: bad value for lock_method, expected full or password: \"keys\""},
      {"resum = yes\n", ":1: unknown key: \"resum\""},
      {"remote_crl = ca.crl\n", ":1: bad value for remote_crl, expected an absolute"},
      {"metrics_file = g.prom\n", ":1: bad value for metrics_file, expected an absolute"},
      {"metrics_listen = 0.0.0.0:9464\n", ":1: bad value for metrics_listen, expected 127.0.0.1"},
      {"metrics_listen = 192.0.2.1:9464\n", ":1: bad value for metrics_listen, expected 127"},
      {"metrics_listen = [2001:db8::1]:9464\n", ":1: bad value for metrics_listen, expected"},
      {"metrics_listen = 127.0.0.1\n", ":1: bad value for metrics_listen, expected 127.0.0.1"},
      {"metrics_listen = 127.0.0.1:70000\n", ":1: bad value for metrics_listen, expected"},
      {"notify_command = mail -s x\n", ":1: bad value for notify_command, expected an absolute"},
      {"notify_timeout = 0\n", ":1: bad value for notify_timeout, expected a number from 1"},
      {"notify_queue = 10001\n", ":1: bad value for notify_queue, expected a number from 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Kept in a variable because the expected message is built from it below.
    const std::string path = Write(c.text);
    Settings s;
    std::string message;
    EXPECT_EQ(LoadSettingsFrom(path, &s, &message), platform::ERROR_INVALID_DATA);
    // rfind with position 0 compares the start of the message, so a case may stop early, as
    // "expected 127" does, and leave the rest of the wording free.
    EXPECT_EQ(message.rfind("settings file " + path + c.expected, 0), 0u) << message;
  }
}

TEST_F(SettingsTest, TheFactoryNeverFallsBackOnABadFile) {
  // The bad file is handed over through the environment, since OpenLanServer takes no path.
  platform::ScopedEnv config("GRAVELOCK_CONFIG", Write("backend = nonesuch\n"));
  // Points into the test's own directory, so that a wrong fallback to the embedded domain would
  // not touch one outside it.
  platform::ScopedEnv domain("GRAVELOCK_DOMAIN", dir_.Join("domain.db"));
  std::unique_ptr<LanServer> ls;
  std::string message;
  EXPECT_EQ(OpenLanServer(&ls, &message), platform::ERROR_INVALID_DATA);
  // A fallback would show up here as an open server and above as a success code.
  EXPECT_EQ(ls, nullptr);
  EXPECT_NE(message.find(":1: bad value for backend"), std::string::npos) << message;
  EXPECT_NE(message.find("\"nonesuch\""), std::string::npos) << message;
}

}  // namespace
}  // namespace gravelock::lanserver
