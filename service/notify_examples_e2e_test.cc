// The two notification examples against real local sinks: the mail one
// through msmtp (as sendmail) to an aiosmtpd server, the webhook one
// through curl to an HTTP server. Each gets an event as the service hands
// it over, and one whose names hold what an attacker would type, raw (as
// if nothing had escaped them): no header is added, no recipient, nothing
// run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/program.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait_for.h"
#include "service/account_event.h"

namespace gravelock::service {
namespace {

using platform::BackgroundProgram;
using platform::Environment;
using platform::ReadAll;
using platform::RunProgram;

const std::string kExamples = std::string(GRAVELOCK_SOURCE_DIR) + "/packaging/examples/";
const std::string kSinks = std::string(GRAVELOCK_SOURCE_DIR) + "/service/testing/report_sinks.py";

class NotifyExamples : public ::testing::Test {
 protected:
  // Starts a sink of kind (smtp or http) writing into dir/<kind>; its port.
  int StartSink(const std::string& kind, BackgroundProgram* sink) {
    const std::string out = dir_.Join(kind);
    EXPECT_EQ(mkdir(out.c_str(), 0700), 0);
    EXPECT_TRUE(sink->Start("/usr/bin/python3", {kSinks, kind, out}, {}, dir_.Join(kind + ".log")));
    EXPECT_TRUE(platform::WaitFor([&] { return !ReadAll(out + "/port").empty(); },
                                  std::chrono::milliseconds(10000)))
        << ReadAll(dir_.Join(kind + ".log"));
    return std::atoi(ReadAll(out + "/port").c_str());
  }
  // Runs an example with the event's environment (entries as "NAME=value"),
  // the JSON line on its input and the test's settings file.
  platform::ProgramResult RunExample(const std::string& name, const std::vector<std::string>& event,
                                     const std::string& json) {
    std::ofstream(dir_.Join("event.json")) << json;
    Environment env = {{"GRAVELOCK_NOTIFY_CONF", dir_.Join("notify.conf")}};
    for (const std::string& e : event) {
      const size_t eq = e.find('=');
      env.push_back({e.substr(0, eq), e.substr(eq + 1)});
    }
    return RunProgram(
        "/bin/sh", {"-c", "exec \"$0\" < \"$1\"", kExamples + name, dir_.Join("event.json")}, env);
  }
  static AccountEvent Disabled(const std::string& computer) {
    AccountEvent e;
    e.user = "alice";
    e.computer = computer;
    e.address = "2001:db8:85a3::8a2e:370:7334";
    e.failures = 5;
    e.time = 1700000000;
    return e;
  }

  platform::TempDir dir_;
};

TEST_F(NotifyExamples, MailGoesToTheOneRecipientWithTheEventAndNoAddedHeader) {
  BackgroundProgram smtp;
  const int port = StartSink("smtp", &smtp);
  ASSERT_GT(port, 0);
  std::ofstream(dir_.Join("msmtprc"))
      << "defaults\nauth off\ntls off\naccount default\n"
      << "host 127.0.0.1\nport " << port << "\nfrom gravelock@test.invalid\n";
  ASSERT_EQ(chmod(dir_.Join("msmtprc").c_str(), 0600), 0);
  const std::string sendmail = dir_.Join("sendmail");
  std::ofstream(sendmail) << "#!/bin/sh\nexec /usr/bin/msmtp -C " << dir_.Join("msmtprc")
                          << " \"$@\"\n";
  ASSERT_EQ(chmod(sendmail.c_str(), 0755), 0);
  std::ofstream(dir_.Join("notify.conf")) << "GRAVELOCK_MAIL_TO=security@test.invalid\n"
                                          << "GRAVELOCK_SENDMAIL=" << sendmail << "\n";

  // As the service hands it over: names escaped, so "\x0D\x0A" is text.
  const AccountEvent escaped = Disabled("W\r\nBcc: evil");
  platform::ProgramResult r =
      RunExample("notify-mail", EventEnvironment(escaped, "SRV1"), EventJson(escaped, "SRV1"));
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // Raw, as a careless caller might: CR LF and a command in the names.
  const std::string pwned = dir_.Join("pwned");
  r = RunExample("notify-mail",
                 {"GRAVELOCK_EVENT=disable", "GRAVELOCK_USER=alice\nBcc: evil@test.invalid",
                  "GRAVELOCK_COMPUTER=$(touch " + pwned + ")`touch " + pwned + "`",
                  "GRAVELOCK_HOST=SRV1\r\nX-Injected: yes", "GRAVELOCK_FAILURES=5"},
                 "{\"event\":\"disable\"}\r\nBcc: evil@test.invalid\n");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  ASSERT_TRUE(platform::WaitFor([&] { return !ReadAll(dir_.Join("smtp/mail2")).empty(); },
                                std::chrono::milliseconds(10000)));

  const std::string first = ReadAll(dir_.Join("smtp/mail1"));
  EXPECT_EQ(first.rfind("X-Envelope-To: security@test.invalid\n", 0), 0u) << first;
  EXPECT_NE(first.find("Subject: Gravelock on SRV1: account alice disabled"), std::string::npos)
      << first;
  EXPECT_NE(first.find("Account alice was disabled after 5 bad passwords."), std::string::npos);
  EXPECT_NE(first.find("Computer: W\\x0D\\x0ABcc: evil"), std::string::npos) << first;
  EXPECT_NE(first.find("Address:  2001:db8:85a3::8a2e:370:7334"), std::string::npos);
  std::string line = EventJson(escaped, "SRV1");
  line.pop_back();  // its newline; the mail's line ends in CR LF
  EXPECT_NE(first.find("\r\n" + line + "\r\n"), std::string::npos) << first;
  const std::string second = ReadAll(dir_.Join("smtp/mail2"));
  EXPECT_EQ(second.rfind("X-Envelope-To: security@test.invalid\n", 0), 0u) << second;
  for (const std::string& mail : {first, second}) {
    // Every header line is one the script wrote.
    const std::string headers = mail.substr(0, mail.find("\r\n\r\n"));
    size_t at = headers.find('\n') + 1;  // after X-Envelope-To
    while (at < headers.size()) {
      const size_t end = headers.find("\r\n", at);
      const std::string line = headers.substr(at, end == std::string::npos ? end : end - at);
      const std::string name = line.substr(0, line.find(':'));
      EXPECT_TRUE(name == "From" || name == "To" || name == "Subject" || name == "MIME-Version" ||
                  name == "Content-Type" || name == "Date" || name == "Message-ID" ||
                  name == "Received")
          << line << "\n"
          << mail;
      if (end == std::string::npos) break;
      at = end + 2;
    }
    EXPECT_EQ(mail.find("\nBcc:"), std::string::npos) << mail;
    EXPECT_EQ(mail.find("\nX-Injected"), std::string::npos) << mail;
  }
  EXPECT_NE(access(pwned.c_str(), F_OK), 0);

  // The unfamiliar scope's lock has a subject of its own.
  AccountEvent scoped = Disabled("192.0.2.9");
  scoped.kind = AccountEvent::Kind::kUnfamiliarLock;
  scoped.until = scoped.time + 7200;
  r = RunExample("notify-mail", EventEnvironment(scoped, "SRV1"), EventJson(scoped, "SRV1"));
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  ASSERT_TRUE(platform::WaitFor([&] { return !ReadAll(dir_.Join("smtp/mail3")).empty(); },
                                std::chrono::milliseconds(10000)));
  const std::string third = ReadAll(dir_.Join("smtp/mail3"));
  EXPECT_NE(third.find("Subject: Gravelock on SRV1: account alice locked for unfamiliar sources"),
            std::string::npos)
      << third;
}

TEST_F(NotifyExamples, WebhookPostsTheServicesJsonLineAsItIs) {
  BackgroundProgram http;
  const int port = StartSink("http", &http);
  ASSERT_GT(port, 0);
  std::ofstream(dir_.Join("notify.conf"))
      << "GRAVELOCK_WEBHOOK_URL=http://127.0.0.1:" << port << "/hook\n";
  const AccountEvent e = Disabled("W\"}\\,{\"x\":1");
  const std::string json = EventJson(e, "SRV1");
  const platform::ProgramResult r = RunExample("notify-webhook", EventEnvironment(e, "SRV1"), json);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  ASSERT_TRUE(platform::WaitFor([&] { return !ReadAll(dir_.Join("http/post1")).empty(); },
                                std::chrono::milliseconds(10000)));
  const std::string post = ReadAll(dir_.Join("http/post1"));
  EXPECT_EQ(post.rfind("POST /hook HTTP/1.1\n", 0), 0u) << post;
  EXPECT_NE(post.find("Content-Type: application/json"), std::string::npos) << post;
  EXPECT_EQ(post.substr(post.size() - json.size()), json) << post;
  // What arrived is one JSON object that a parser reads back whole.
  std::ofstream(dir_.Join("body.json")) << post.substr(post.size() - json.size());
  const platform::ProgramResult parsed =
      RunProgram("/usr/bin/python3",
                 {"-c", "import json,sys; print(json.load(open(sys.argv[1]))['computer'])",
                  dir_.Join("body.json")},
                 {});
  EXPECT_EQ(parsed.out, "W\"}\\,{\"x\":1\n") << parsed.err;
}

}  // namespace
}  // namespace gravelock::service
