/*
 * Checks the event parser on lines captured from a domain controller and on objects put together
 * by hand, where one member at a time is missing, repeated or of the wrong type. Most checks go
 * through ParseSambaEvent, so the address and field rules inside it are tested by what the event
 * holds. The functions for times, account names and computer names are also called directly.
 */
#include "lanserver/samba/samba_event.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace gravelock::lanserver::samba {
namespace {

// A file that cannot be opened gives no lines and no error, so a caller has to check how many it
// got.
std::vector<std::string> FixtureLines(const char* name) {
  std::ifstream in(std::string(GRAVELOCK_SOURCE_DIR) + "/lanserver/samba/testdata/" + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lines a domain controller wrote (Samba 4.17, auth_json_audit:3): one of
// each status, service and name form it gave.
TEST(SambaEvent, CapturedEvents) {
  // One row for each line of the captured file, in the file's order. The computer is what
  // ComputerNameOf makes of the event, not a field as it was written.
  struct Expect {
    EventKind kind;
    const char* account;
    const char* computer;
    const char* service;
  };
  const Expect expected[] = {
      {EventKind::kLogon, "Administrator", "VM", "LDAP/NTLMSSP"},
      {EventKind::kLogon, "Administrator", "DC2", "DCE/RPC/NTLMSSP"},
      {EventKind::kLogon, "DC1$", "10.247.24.1", "Kerberos KDC/ENC-TS Pre-authentication"},
      {EventKind::kLogon, "DC2$", "10.247.24.2", "Kerberos KDC/ENC-TS Pre-authentication"},
      {EventKind::kBadPassword, "dave", "VM", "SMB2/NTLMSSP"},
      // A UPN over NTLM: the controller never found the account.
      {EventKind::kUnknownName, "dave@GRAVELOCK.TEST", "VM", "SMB2/NTLMSSP"},
      {EventKind::kLogon, "DAVE", "VM", "SMB2/NTLMSSP"},
      {EventKind::kUnknownName, "nosuch", "VM", "SMB2/NTLMSSP"},
      {EventKind::kBadPassword, "dave", "10.247.24.2", "Kerberos KDC/ENC-TS Pre-authentication"},
      {EventKind::kLogon, "dave", "VM", "SMB2/NTLMSSP"},
      // No mapped account: the name the client gave.
      {EventKind::kUnknownName, "nobody@GRAVELOCK.TEST", "10.247.24.2", "Kerberos KDC/AS-REQ"},
      {EventKind::kLogon, "dave", "10.247.24.2", "Kerberos KDC/ENC-TS Pre-authentication"},
      // The right password on a disabled account is no guess.
      {EventKind::kNone, "", "", ""},
      {EventKind::kBadPassword, "dave", "DC1", "LDAP/simple bind/TLS"},
      {EventKind::kBadPassword, "dave", "DC1", "LDAP/simple bind/TLS"},
      {EventKind::kLogon, "dave", "DC1", "LDAP/simple bind/TLS"},
  };
  const std::vector<std::string> lines = FixtureLines("dc1_auth_events.jsonl");
  // Stops the test here if the counts differ, as the loop uses one index for both lists.
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < lines.size(); ++i) {
    // Names the line by its place in the file, counted from 1, in each failure message.
    SCOPED_TRACE("line " + std::to_string(i + 1));
    const SambaEvent e = ParseSambaEvent(lines[i]);
    EXPECT_EQ(e.kind, expected[i].kind);
    EXPECT_EQ(e.account, expected[i].account);
    // An event of kind kNone has empty fields, so its computer and service say nothing and are not
    // compared.
    if (e.kind == EventKind::kNone) continue;
    EXPECT_EQ(ComputerNameOf(e), expected[i].computer);
    EXPECT_EQ(e.service, expected[i].service);
    EXPECT_EQ(e.eventId, e.kind == EventKind::kLogon ? 4624u : 4625u);
  }
}

// Index 4 is the fifth captured line, the first bad password in the table above. It is checked
// field by field, including those that the table leaves out.
TEST(SambaEvent, OneFailureReadWhole) {
  // Leading spaces as in Samba's log file.
  const SambaEvent e = ParseSambaEvent(FixtureLines("dc1_auth_events.jsonl")[4].insert(0, "  "));
  EXPECT_EQ(e.kind, EventKind::kBadPassword);
  EXPECT_EQ(e.account, "dave");
  EXPECT_EQ(e.domain, "GRAVELOCK");
  EXPECT_EQ(e.workstation, "VM");
  EXPECT_EQ(e.address, "10.247.24.2");
  EXPECT_EQ(e.status, "NT_STATUS_WRONG_PASSWORD");
  // 1798780498 seconds since 1970 and 123766 microseconds, joined in one number.
  EXPECT_EQ(e.timeMicros, 1798780498123766);
  EXPECT_EQ(e.durationMicros, 4365);
}

// Wraps the given members in an otherwise valid event with a fixed timestamp. There is no duration
// unless the caller writes one, so a test controls everything inside the inner object.
std::string Event(const std::string& auth) {
  return R"({"timestamp": "2027-01-01T05:14:58.123766+0000", "type": "Authentication", )"
         R"("Authentication": {)" +
         auth + "}}";
}

// The first three rows are the same second, written with three offsets: 06:14:58 less one hour and
// 04:44:58 plus half an hour are both 05:14:58 UTC. Midnight of 1970-01-01 at +0100 is an hour
// before the start of Unix time, so it gives 0 like the malformed texts.
TEST(SambaEvent, EventTimes) {
  const struct {
    const char* text;
    int64_t micros;
  } cases[] = {
      {"2027-01-01T05:14:58.123766+0000", 1798780498123766},
      {"2027-01-01T06:14:58.123766+0100", 1798780498123766},
      {"2027-01-01T04:44:58.000001-0030", 1798780498000001},
      {"1970-01-01T00:00:01.000002+0000", 1000002},
      {"2027-01-01T05:14:58+0000", 0},          // no microseconds
      {"2027-01-01 05:14:58.123766+0000", 0},   // no T
      {"2027-13-01T05:14:58.123766+0000", 0},   // no such month
      {"2027-01-01T05:14:58.123766+2400", 0},   // no such offset
      {"2027-01-01T05:14:58.123766+0000 ", 0},  // more after it
      {"1970-01-01T00:00:00.000000+0100", 0},   // before 1970
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseEventTime(c.text), c.micros) << c.text;
  // A duration that is no positive whole number is none.
  for (const char* duration : {"-5", "1.5", "\"7\"", "null"}) {
    const SambaEvent e = ParseSambaEvent(
        Event(std::string(R"("eventId": 4625, "status": "NT_STATUS_WRONG_PASSWORD", )"
                          R"("mappedAccount": "dave", "duration": )") +
              duration));
    // A bad duration costs only itself: the event keeps its kind and its time.
    EXPECT_EQ(e.kind, EventKind::kBadPassword) << duration;
    EXPECT_EQ(e.durationMicros, 0) << duration;
    EXPECT_EQ(e.timeMicros, 1798780498123766) << duration;
  }
}

// ", "k0": 0, "k1": 1, ..." for n keys.
std::string ManyKeys(int n) {
  // Each pair starts with a comma, so the result can be put straight after members that are
  // already there.
  std::string out;
  for (int i = 0; i < n; ++i) out += ", \"k" + std::to_string(i) + "\": " + std::to_string(i);
  return out;
}

// Most of the texts here are a valid event with one thing changed, so each refusal can be laid to
// that one thing.
TEST(SambaEvent, WhatIsNoEvent) {
  const std::string good =
      R"("eventId": 4625, "status": "NT_STATUS_WRONG_PASSWORD", "mappedAccount": "dave")";
  // Checked first with ASSERT: if the base text were refused, every case built on it would pass
  // for the wrong reason.
  ASSERT_EQ(ParseSambaEvent(Event(good)).kind, EventKind::kBadPassword);
  // The base has three keys, so 61 more make the 64 that one object may have, and the 62 among the
  // cases below make one too many.
  ASSERT_EQ(ParseSambaEvent(Event(good + ManyKeys(61))).kind, EventKind::kBadPassword);  // 64 keys
  // The last text is an empty object filled with kMaxEventText spaces. With its two braces it is 2
  // characters over the limit, so it goes before the parser sees it.
  const std::string cases[] = {
      "",
      "not json",
      Event(good).substr(0, 60),  // cut short
      Event(good) + " {}",        // a second object after it
      R"([1, 2])",                // no object
      R"({"type": "Authorization", "Authentication": {)" + good + "}}",
      R"({"type": "Authentication", "Authentication": 3})",
      Event(R"("eventId": "4625", "status": "NT_STATUS_WRONG_PASSWORD", "mappedAccount": "dave")"),
      // The id and the status must agree.
      Event(R"("eventId": 4624, "status": "NT_STATUS_WRONG_PASSWORD", "mappedAccount": "dave")"),
      Event(R"("eventId": 4625, "status": "NT_STATUS_OK", "mappedAccount": "dave")"),
      Event(
          R"("eventId": 4625, "status": "NT_STATUS_ACCOUNT_LOCKED_OUT", "mappedAccount": "dave")"),
      Event(R"("eventId": 4625, "status": "NT_STATUS_WRONG_PASSWORD", "mappedAccount": null)"),
      Event(R"("eventId": 4625, "status": "NT_STATUS_WRONG_PASSWORD", "mappedAccount": 7)"),
      // A key given twice cannot name two accounts.
      Event(good + R"(, "mappedAccount": "root")"),
      Event(R"("eventId": 4625, "status": "NT_STATUS_WRONG_PASSWORD", "status": "NT_STATUS_OK", )"
            R"("mappedAccount": "dave")"),
      Event(good + R"(, "version": {"major": 1, "minor": 2, "major": 3})"),  // deeper too
      Event(good + R"(, "list": [{"a": 1, "a": 2}])"),
      // A NUL would end the name where LDAP or a log line reads it.
      Event(
          R"("eventId": 4625, "status": "NT_STATUS_WRONG_PASSWORD", "mappedAccount": "dave\u0000x")"),
      Event(good + R"(, "x\u0000": 1)"),
      Event(good + ManyKeys(62)),  // 65 keys in one object
      std::string("{") + std::string(kMaxEventText, ' ') + "}",
  };
  for (const std::string& text : cases) {
    // The trace shows just the start of the text, since the longest case is over 16000 characters.
    SCOPED_TRACE(text.substr(0, 120));
    EXPECT_EQ(ParseSambaEvent(text).kind, EventKind::kNone);
  }
}

// A mapped account that is present but empty is treated like one that is absent. The domain then
// comes from the client too, although nothing here gives a mapped one. The address shows the
// bracketed IPv6 form without its brackets and port.
TEST(SambaEvent, ClientNameWhenNoneIsMapped) {
  const SambaEvent e = ParseSambaEvent(Event(
      R"("eventId": 4625, "status": "NT_STATUS_WRONG_PASSWORD", "mappedAccount": "", )"
      R"("clientAccount": "eve", "clientDomain": "GL", "remoteAddress": "ipv6:[fd00::7]:445")"));
  EXPECT_EQ(e.kind, EventKind::kBadPassword);
  EXPECT_EQ(e.account, "eve");
  EXPECT_EQ(e.domain, "GL");
  EXPECT_EQ(e.address, "fd00::7");
}

// Spaces go both around the whole text and after the backslash. A name with a realm stays whole,
// because only the directory can tell whether it is a user principal name. A domain with nothing
// after it leaves no name.
TEST(SambaEvent, NameForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"dave", "dave"},
      {"GL\\dave", "dave"},
      {" GL\\ Dave ", "Dave"},
      {"dave@GL.TEST", "dave@GL.TEST"},
      {"GL\\", ""},
      {"", ""},
  };
  for (const auto& [written, name] : cases) EXPECT_EQ(AccountNameOf(written), name) << written;
}

// The event is built up field by field. With no workstation the address is shown, and a short
// workstation then takes its place.
TEST(SambaEvent, ComputerNames) {
  SambaEvent e;
  e.address = "10.0.0.7";
  EXPECT_EQ(ComputerNameOf(e), "10.0.0.7");
  e.workstation = "WKS07";
  EXPECT_EQ(ComputerNameOf(e), "WKS07");
  e.workstation = "A-WORKSTATION-NAME";  // over 15: the address
  e.address = "2001:db8:85a3::8a2e:370:7334";
  // The workstation has 18 characters, so the address is used. That has 28, so its first six,
  // "2001:d", and its last eight, "370:7334", are joined.
  EXPECT_EQ(ComputerNameOf(e), "2001:d~370:7334");
  const std::pair<const char*, const char*> addresses[] = {
      {"ipv4:10.247.24.2:36144", "10.247.24.2"},
      {"ipv6:fd00::1:445", "fd00::1"},
      {"ipv6:[fd00::1]:445", "fd00::1"},
  };
  for (const auto& [remote, shown] : addresses) {
    // The address is read from a whole event, since the function that strips family and port is
    // local to the parser's source. The unbracketed IPv6 row shows that the last colon is the one
    // before the port.
    const SambaEvent p = ParseSambaEvent(Event(std::string(R"("eventId": 4624, "status": )") +
                                               R"("NT_STATUS_OK", "mappedAccount": "dave", )" +
                                               R"("remoteAddress": ")" + remote + "\""));
    EXPECT_EQ(p.address, shown) << remote;
  }
}

}  // namespace
}  // namespace gravelock::lanserver::samba
