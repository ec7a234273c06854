#include "lanserver/host/auth_log.h"

#include <gtest/gtest.h>

namespace gravelock::lanserver {
namespace {

TEST(AuthLog, MessagesAndWhatTheyMean) {
  struct Case {
    std::string message;
    AuthKind kind;
    const char* user;
    const char* address;
    uint32_t repeat;
  };
  const Case cases[] = {
      {"Failed password for alice from 10.0.0.7 port 50122 ssh2", AuthKind::kFailure, "alice",
       "10.0.0.7", 1},
      {"Failed keyboard-interactive/pam for bob from 2001:db8::1 port 2 ssh2", AuthKind::kFailure,
       "bob", "2001:db8::1", 1},
      {"Failed password for invalid user zed from 10.0.0.7 port 1 ssh2",
       AuthKind::kInvalidUserFailure, "", "10.0.0.7", 1},
      {"Accepted password for alice from 127.0.0.1 port 3 ssh2", AuthKind::kLogon, "alice",
       "127.0.0.1", 1},
      {"Accepted publickey for alice from 127.0.0.1 port 3 ssh2: ED25519 SHA256:abc",
       AuthKind::kLogon, "alice", "127.0.0.1", 1},
      {"Accepted keyboard-interactive/pam for carol from h.example port 9 ssh2", AuthKind::kLogon,
       "carol", "h.example", 1},
      {"message repeated 7 times: [ Failed password for alice from 10.0.0.7 port 5 ssh2]",
       AuthKind::kFailure, "alice", "10.0.0.7", 7},
      // Injection: the client's name holds the fixed parts of the message.
      {"Failed password for invalid user alice from 6.6.6.6 port 1 ssh2 from 10.0.0.7 port 2 ssh2",
       AuthKind::kInvalidUserFailure, "", "10.0.0.7", 1},
      {"Failed password for invalid user x\nFailed password for root from 6.6.6.6 port 1 ssh2 "
       "from 10.0.0.7 port 2 ssh2",
       AuthKind::kInvalidUserFailure, "", "10.0.0.7", 1},
      {"Failed password for alice from 6.6.6.6 port 1 ssh2 from 10.0.0.7 port 2 ssh2",
       AuthKind::kNone, "", "", 1},
      {"Failed password for root\nFailed password for alice from 10.0.0.7 port 2 ssh2",
       AuthKind::kNone, "", "", 1},
      // Not events.
      {"Failed publickey for alice from 10.0.0.7 port 5 ssh2: RSA SHA256:x", AuthKind::kNone, "",
       "", 1},
      {"Failed none for invalid user zed from 10.0.0.7 port 1 ssh2", AuthKind::kNone, "", "", 1},
      {"Invalid user zed from 10.0.0.7 port 1", AuthKind::kNone, "", "", 1},
      {"pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
       "rhost=10.0.0.7  user=alice",
       AuthKind::kNone, "", "", 1},
      {"Failed password for alice from 10.0.0.7 port 50122 ssh2 ", AuthKind::kNone, "", "", 1},
      {"Failed password for alice from 10.0.0.7 port  ssh2", AuthKind::kNone, "", "", 1},
      {"Failed password for  from 10.0.0.7 port 1 ssh2", AuthKind::kNone, "", "", 1},
      {" Failed password for alice from 10.0.0.7 port 1 ssh2", AuthKind::kNone, "", "", 1},
      {"message repeated 0 times: [ Failed password for alice from 10.0.0.7 port 5 ssh2]",
       AuthKind::kNone, "", "", 1},
      {"message repeated 100001 times: [ Failed password for a from 1.2.3.4 port 5 ssh2]",
       AuthKind::kNone, "", "", 1},
      {"message repeated 3 times: [ Failed password for alice from 10.0.0.7 port 5 ssh2",
       AuthKind::kNone, "", "", 1},
      {"", AuthKind::kNone, "", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    AuthEvent e = ParseSshdMessage(c.message);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.user, c.user);
    if (c.kind != AuthKind::kNone) {
      EXPECT_EQ(e.address, c.address);
      EXPECT_EQ(e.repeat, c.repeat);
    }
  }
}

// A name that is no account is kept apart, as the client's own text (it
// counts toward a source block), never as the event's user.
TEST(AuthLog, TheNameAnInvalidUserTriedIsKeptApart) {
  const struct {
    const char* message;
    const char* claimed;
  } cases[] = {
      {"Failed password for invalid user zed from 10.0.0.7 port 1 ssh2", "zed"},
      {"Failed password for invalid user alice from 6.6.6.6 port 1 ssh2 from 10.0.0.7 port 2 ssh2",
       "alice from 6.6.6.6 port 1 ssh2"},
      {"Failed password for alice from 10.0.0.7 port 50122 ssh2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(ParseSshdMessage(c.message).claimed, c.claimed);
  }
}

TEST(AuthLog, LinesOfSyslogAndOfSshdItself) {
  struct Case {
    const char* line;
    bool isSshd;
    const char* message;
  };
  const Case cases[] = {
      {"Jan  5 12:34:56 host sshd[1234]: Failed password for a from 1.2.3.4 port 5 ssh2", true,
       "Failed password for a from 1.2.3.4 port 5 ssh2"},
      {"Dec 25 01:02:03 h sshd: Accepted password for a from 1.2.3.4 port 5 ssh2", true,
       "Accepted password for a from 1.2.3.4 port 5 ssh2"},
      {"2024-01-05T12:34:56.123456+01:00 host sshd[77]: Failed password for a from 1.2.3.4 port 5 "
       "ssh2",
       true, "Failed password for a from 1.2.3.4 port 5 ssh2"},
      {"Failed password for a from 1.2.3.4 port 5 ssh2\r", true,
       "Failed password for a from 1.2.3.4 port 5 ssh2"},
      {"Jan  5 12:34:56 host su[1]: Failed password for a from 1.2.3.4 port 5 ssh2", false, ""},
      {"Jan  5 12:34:56 host sshdx[1]: Failed password for a from 1.2.3.4 port 5 ssh2", false, ""},
      {"Jan  5 12:34:56 host sshd[]: x", false, ""},
      {"Jan  5 12:34:56 host", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string_view m;
    ASSERT_EQ(SshdMessageOfLine(c.line, &m), c.isSshd);
    if (c.isSshd) {
      EXPECT_EQ(m, c.message);
    }
  }
}

TEST(AuthLog, LongComputerNamesAreShortenedReadably) {
  EXPECT_EQ(ShortComputerName("192.168.100.200"), "192.168.100.200");
  EXPECT_EQ(ShortComputerName("::ffff:192.168.1.20"), "192.168.1.20");
  EXPECT_EQ(ShortComputerName("2001:db8:85a3::8a2e:370:7334"), "2001:d~370:7334");
  EXPECT_EQ(ShortComputerName("2001:db8:85a3::8a2e:370:7334").size(), 15u);
  EXPECT_EQ(ShortComputerName("fe80::1%eth0"), "fe80::1%eth0");
}

}  // namespace
}  // namespace gravelock::lanserver
