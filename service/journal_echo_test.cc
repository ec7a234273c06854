// The service's lines as journal entries: fields, priorities, names, the
// file left as it is, and standard output when the journal refuses.
#include "service/journal_echo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "service/testing/monitor_harness.h"

namespace gravelock::service {
namespace {

using testing::MonitorHarness;
using Entry = std::map<std::string, std::string>;

// Keeps the entries in the order Send got them, so a test can match them by index with the log
// file's lines.
class RecordingSink final : public JournalSink {
 public:
  // Copies each field into strings, since the iovecs point into buffers on Echo's stack that are
  // gone once Echo returns. An entry is recorded before result is returned, so a refused one
  // appears in entries too.
  int Send(const struct iovec* fields, int count) override {
    Entry entry;
    for (int i = 0; i < count; ++i) {
      const std::string field(static_cast<const char*>(fields[i].iov_base), fields[i].iov_len);
      // The split is at the first '=', so a value that holds one itself, such as "/CN=alice/O=Ex",
      // stays whole.
      const size_t eq = field.find('=');
      EXPECT_NE(eq, std::string::npos) << field;
      // Checked before the store below, because the map would silently overwrite the first of two
      // fields with the same name.
      EXPECT_FALSE(entry.count(field.substr(0, eq))) << "twice: " << field;
      entry[field.substr(0, eq)] = field.substr(eq + 1);
    }
    entries.push_back(entry);
    return result;
  }
  std::vector<Entry> entries;
  // What Send answers: 0 accepts the entry, any other value makes Echo return false.
  int result = 0;
};

std::string Get(const Entry& e, const std::string& name) {
  auto it = e.find(name);
  return it == e.end() ? "<none>" : it->second;
}

TEST(JournalEcho, AnAccountsStoryCarriesItsNamesAndPriorities) {
  // With a limit of 2, the first failure gives an error line and a count line, and the second
  // gives an error line and the disable line: four entries in all.
  MonitorHarness h({"/E=2"});
  RecordingSink sink;
  JournalEcho echo(sink);
  h.log.SetEcho(&echo);
  h.lan.AddUser("bob");
  h.Fail("bob", "WKS07");
  h.Fail("bob", "WKS07");
  ASSERT_EQ(h.monitor->HandleWakeup(0, kCheckUserValue), LoopOutcome::kContinue);

  // Every line in the file reached the journal once, with the same text.
  const std::vector<std::string> file = h.Messages();
  // Must stop the test on a mismatch, since the loop below indexes both vectors with the same i.
  ASSERT_EQ(sink.entries.size(), file.size());
  for (size_t i = 0; i < file.size(); ++i) {
    EXPECT_EQ(Get(sink.entries[i], "MESSAGE"), file[i]);
    EXPECT_EQ(Get(sink.entries[i], "SYSLOG_IDENTIFIER"), "gravemon");
  }
  struct Want {
    const char* message;
    const char* priority;
    const char* user;
    const char* computer;
  };
  // In syslog terms 6 is informational and 4 is a warning, so only the disable stands out. The
  // count line names no account, and Echo leaves out a field whose subject pointer is null.
  const Want wants[] = {
      {"Password Error By bob on WKS07", "6", "bob", "WKS07"},
      {"Password Error Count 1", "6", "<none>", "<none>"},
      {"Password Error By bob on WKS07", "6", "bob", "WKS07"},
      {"User Account bob Disabled, 2 Errors", "4", "bob", "<none>"},
  };
  ASSERT_EQ(sink.entries.size(), std::size(wants));
  for (size_t i = 0; i < std::size(wants); ++i) {
    SCOPED_TRACE(wants[i].message);
    EXPECT_EQ(Get(sink.entries[i], "MESSAGE"), wants[i].message);
    EXPECT_EQ(Get(sink.entries[i], "PRIORITY"), wants[i].priority);
    EXPECT_EQ(Get(sink.entries[i], "GRAVELOCK_USER"), wants[i].user);
    EXPECT_EQ(Get(sink.entries[i], "GRAVELOCK_COMPUTER"), wants[i].computer);
  }
}

TEST(JournalEcho, ANameWithControlBytesIsEscapedInItsField) {
  MonitorHarness h;
  RecordingSink sink;
  JournalEcho echo(sink);
  h.log.SetEcho(&echo);
  // The newline and the escape byte each become four visible characters, \x0A and \x1B; the
  // backslashes are doubled below only for the C++ literal.
  h.log.WriteLogLinef("User Account %s Enabled", "ev\nil\x1b");
  ASSERT_EQ(sink.entries.size(), 1u);
  EXPECT_EQ(Get(sink.entries[0], "GRAVELOCK_USER"), "ev\\x0Ail\\x1B");
}

TEST(JournalEcho, ALineTheJournalRefusesGoesToStandardOutput) {
  platform::TempDir dir;
  platform::FakeClock clock(1000000);
  testing::SwitchableOpener opener;
  int fds[2];
  // Non-blocking, so that if the log writes nothing to the pipe, the read below fails at once
  // instead of hanging the test.
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  ActivityLog log(clock, opener, fds[1]);
  RecordingSink sink;
  JournalEcho echo(sink);
  log.SetEcho(&echo);
  log.Configure(false, dir.Join("GraveMON.LOG").c_str());
  ASSERT_EQ(log.OpenLogFile(), 0u);

  log.WriteLogLine("First");
  sink.result = -11;  // EAGAIN
  log.WriteLogLine("Second");
  log.Close();
  char buffer[256];
  const ssize_t n = read(fds[0], buffer, sizeof buffer);
  // The line's text starts after a 20-byte prefix. This check also stops a read result of -1 from
  // being cast to a huge length.
  ASSERT_GT(n, 20);
  const std::string out(buffer, static_cast<size_t>(n));
  // Comparing the whole rest shows that "First", which the sink accepted, did not go to the pipe
  // as well: it would stand here ahead of "Second".
  EXPECT_EQ(out.substr(20), "Second\n");
  EXPECT_EQ(testing::ReadLogMessages(dir.Join("GraveMON.LOG")),
            (std::vector<std::string>{"First", "Second"}));
  close(fds[0]);
  close(fds[1]);
}

TEST(JournalEcho, StandardOutputIsTheJournalOnlyWhenItsStreamMatches) {
  struct stat st {};
  ASSERT_EQ(fstat(1, &st), 0);
  char mine[64];
  std::snprintf(mine, sizeof mine, "%llu:%llu", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  char other[64];
  // Same device, inode one higher, so only the inode comparison can turn it down.
  std::snprintf(other, sizeof other, "%llu:%llu", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino) + 1);
  {
    platform::ScopedEnv env("JOURNAL_STREAM", std::string(mine));
    EXPECT_TRUE(IsJournalStream(1));
  }
  // "garbage" yields no number and "12" only one of the two that the parse needs. The cast gives
  // the list a single element type, as other is a char array without const.
  for (const char* value : {static_cast<const char*>(other), "", "garbage", "12"}) {
    SCOPED_TRACE(value);
    platform::ScopedEnv env("JOURNAL_STREAM", std::string(value));
    EXPECT_FALSE(IsJournalStream(1));
  }
  platform::ScopedEnv unset("JOURNAL_STREAM", std::nullopt);
  EXPECT_FALSE(IsJournalStream(1));
}

}  // namespace
}  // namespace gravelock::service

namespace gravelock::service {
namespace {

// A change carries who asked for it: its own line and the "Requested by"
// line after it have the actor's fields, escaped as the log escapes names;
// the lines of the next wake-up have none.
TEST(JournalEcho, AChangesLinesCarryItsActor) {
  MonitorHarness h;
  RecordingSink sink;
  JournalEcho echo(sink);
  h.log.SetEcho(&echo);
  h.lan.AddUser("bob");
  h.Fail("bob", "WKS07");
  ASSERT_EQ(h.monitor->HandleWakeup(0, kCheckUserValue), LoopOutcome::kContinue);
  Actor actor;
  actor.via = Actor::Via::kNetwork;
  actor.user = "alice";
  // The newline would start a forged second line if it were written raw; both the message and the
  // field must show it as \x0A.
  actor.subject = "/CN=alice/O=Ex\nUser forged";
  actor.address = "2001:db8::7";
  ASSERT_EQ(
      h.monitor->HandOffCommand(static_cast<int32_t>(protocol::CMD_CLEAR_USER), 0, "bob", actor),
      0u);
  // Taken after the hand-off and just before the wake-up, so entries[before] is the first line
  // that the command's wake-up writes.
  const size_t before = sink.entries.size();
  ASSERT_EQ(h.monitor->HandleWakeup(0, kCommandUserValue), LoopOutcome::kContinue);
  ASSERT_GE(sink.entries.size(), before + 2);
  const Entry& change = sink.entries[before];
  const Entry& requested = sink.entries[before + 1];
  EXPECT_EQ(Get(change, "MESSAGE"), "User bob Cleared By Remote Command");
  EXPECT_EQ(Get(requested, "MESSAGE"),
            "Requested by /CN=alice/O=Ex\\x0AUser forged (2001:db8::7), network");
  for (const Entry* e : {&change, &requested}) {
    EXPECT_EQ(Get(*e, "GRAVELOCK_ACTOR_VIA"), "network");
    EXPECT_EQ(Get(*e, "GRAVELOCK_ACTOR_USER"), "alice");
    EXPECT_EQ(Get(*e, "GRAVELOCK_ACTOR_SUBJECT"), "/CN=alice/O=Ex\\x0AUser forged");
    EXPECT_EQ(Get(*e, "GRAVELOCK_ACTOR_ADDRESS"), "2001:db8::7");
    EXPECT_EQ(Get(*e, "GRAVELOCK_ACTOR_UID"), "<none>");
  }
  const size_t after = sink.entries.size();
  h.Fail("carol", "WKS08");
  ASSERT_EQ(h.monitor->HandleWakeup(0, kCheckUserValue), LoopOutcome::kContinue);
  // Without a new entry the loop below would check nothing and still pass.
  ASSERT_GT(sink.entries.size(), after);
  for (size_t i = after; i < sink.entries.size(); ++i) {
    EXPECT_EQ(Get(sink.entries[i], "GRAVELOCK_ACTOR_VIA"), "<none>");
  }
}

}  // namespace
}  // namespace gravelock::service

namespace gravelock::service {
namespace {

// The lines of a failure carry its whole source address as a field; the
// 15-character computer name stays in the text.
TEST(JournalEcho, AFailuresLinesCarryTheWholeSourceAddress) {
  MonitorHarness h({"/E=2"});
  RecordingSink sink;
  JournalEcho echo(sink);
  h.log.SetEcho(&echo);
  h.lan.AddUser("bob");
  const char* whole = "2001:db8:85a3::8a2e:370:7334";
  for (int i = 0; i < 2; ++i) {
    // The computer name is the address cut to 15 characters: its first six, a '~' and its last
    // eight. The whole address goes in as a separate argument.
    ASSERT_TRUE(
        h.lan.AppendAudit(++h.auditTime, lanserver::AE_BADPW, "bob", "2001:d~370:7334", whole));
  }
  // Comes after bob's entries in the same pass, so an address left over from his would show up on
  // carol's lines.
  h.Fail("carol", "WKS08");  // no address
  ASSERT_EQ(h.monitor->HandleWakeup(0, kCheckUserValue), LoopOutcome::kContinue);
  // Counted over all entries, so an address on a line that does not mention carol by name would
  // still push the total past 4.
  int withAddress = 0;
  for (const Entry& e : sink.entries) {
    const std::string message = Get(e, "MESSAGE");
    if (Get(e, "GRAVELOCK_SOURCE_ADDRESS") != "<none>") {
      EXPECT_EQ(Get(e, "GRAVELOCK_SOURCE_ADDRESS"), whole) << message;
      ++withAddress;
    }
    if (message.find("carol") != std::string::npos) {
      EXPECT_EQ(Get(e, "GRAVELOCK_SOURCE_ADDRESS"), "<none>") << message;
    }
  }
  // bob's two error lines, his count line and the disable.
  EXPECT_EQ(withAddress, 4);
  // The address field comes in addition to the text, which must still show the short computer
  // name.
  EXPECT_NE(std::find_if(sink.entries.begin(), sink.entries.end(),
                         [](const Entry& e) {
                           return Get(e, "MESSAGE") == "Password Error By bob on 2001:d~370:7334";
                         }),
            sink.entries.end());
}

}  // namespace
}  // namespace gravelock::service
