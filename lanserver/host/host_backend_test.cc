#include "lanserver/host/host_backend.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "lanserver/audit_entry.h"
#include "lanserver/host/testing/fake_host_accounts.h"
#include "lanserver/records.h"
#include "platform/coding.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::lanserver {
namespace {

struct Seen {
  uint32_t time;
  uint16_t type;
  std::string user;
  std::string computer;
  std::string address;
};

class NoteList final : public NoteSink {
 public:
  void Note(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_.Join("auth.log");
    std::ofstream(log_).flush();
    Add("alice", 1000, true);
    Add("root", 0, true);
    Add("ldapuser", 5000, false);
    Add("a_very_long_local_account_name", 1001, true);
  }
  void Add(const std::string& name, uint32_t uid, bool local) {
    HostAccount a;
    a.name = name;
    a.uid = uid;
    a.local = local;
    a.admin = uid == 0;
    a.expire = name == "alice" ? 21000 : kNoExpiry;
    shared_.accounts[name] = a;
  }
  void Open(const std::string& source = "file") {
    HostSettings s;
    s.auditSource = source;
    s.auditLog = log_;
    s.journalDirectory = dir_.Join("journal");
    s.stateDirectory = dir_.Join("state");
    s.lockMethod = lockMethod_;
    HostBackend::Parts parts;
    parts.accounts = std::make_unique<FakeHostAccounts>(&shared_);
    parts.alerts = nullptr;
    parts.computer = "HOSTPC";
    parts.user = "root";
    std::string message;
    ASSERT_EQ(HostBackend::Open(s, std::move(parts), true, &backend_, &message), 0u) << message;
    backend_->SetNoteSink(&notes_);
  }
  void Write(const std::string& text) { std::ofstream(log_, std::ios::app) << text; }
  // One pass: every new entry, oldest first.
  std::vector<Seen> Pass() {
    std::vector<Seen> out;
    AuditHandle h;
    std::vector<uint8_t> buf(32768);
    std::vector<Seen> newestFirst;
    for (;;) {
      uint32_t n = 0;
      EXPECT_EQ(backend_->NetAuditRead(nullptr, &h, LOGFLAGS_BACKWARD, buf.data(), buf.size(), &n,
                                       nullptr),
                0u);
      if (n == 0) break;
      for (uint32_t at = 0; at < n; at += platform::GetU16(buf.data() + at)) {
        AuditEntryView v;
        EXPECT_EQ(ParseAuditEntry(buf.data() + at, n - at, &v), 0u);
        if (v.time <= seenUpTo_) goto done;
        newestFirst.push_back(
            {v.time, v.type, std::string(v.user), std::string(v.computer), std::string(v.address)});
      }
    }
  done:
    out.assign(newestFirst.rbegin(), newestFirst.rend());
    if (!out.empty()) seenUpTo_ = out.back().time;
    return out;
  }
  uint16_t FlagsOf(const char* user) {
    uint8_t buf[kUserInfo2Size];
    uint32_t size = 0;
    EXPECT_EQ(backend_->NetUserGetInfo(nullptr, user, 2, buf, sizeof buf, &size), 0u);
    return UserInfoFlags(buf);
  }
  uint32_t SetDisabled(const char* user, bool disabled) {
    uint8_t flags[2];
    platform::PutU16(flags, disabled ? UF_ACCOUNTDISABLE : 0);
    return backend_->NetUserSetInfo(nullptr, user, 2, flags, 2, PARMNUM_FLAGS);
  }

  platform::TempDir dir_;
  std::string log_;
  FakeHostAccounts::Shared shared_;
  std::unique_ptr<HostBackend> backend_;
  NoteList notes_;
  uint32_t seenUpTo_ = 0;
  std::string lockMethod_ = "full";  // the tests of the password method say so
};

TEST_F(HostTest, EventsFromTheLogBecomeEntriesAndNothingElseDoes) {
  Write("old line before the start: Failed password for alice from 1.1.1.1 port 1 ssh2\n");
  Open();
  Write(
      "Jan  5 12:00:00 h sshd[10]: Failed password for alice from 10.0.0.7 port 5 ssh2\n"
      "Jan  5 12:00:00 h sshd[10]: pam_unix(sshd:auth): authentication failure; logname= uid=0 "
      "euid=0 tty=ssh ruser= rhost=10.0.0.7  user=alice\n"
      "Jan  5 12:00:01 h sshd[10]: message repeated 3 times: [ Failed password for alice from "
      "10.0.0.7 port 5 ssh2]\n"
      "Jan  5 12:00:02 h sshd[11]: Failed password for invalid user alice from 6.6.6.6 port 1 ssh2 "
      "from 10.0.0.8 port 2 ssh2\n"
      "Jan  5 12:00:02 h sshd[11]: Failed password for invalid user zed from 10.0.0.8 port 2 ssh2\n"
      "Jan  5 12:00:03 h su[12]: Failed password for alice from 10.0.0.9 port 5 ssh2\n"
      "Jan  5 12:00:04 h sshd[13]: Failed password for a_very_long_local_account_name from "
      "10.0.0.7 port 5 ssh2\n"
      "Jan  5 12:00:05 h sshd[14]: Failed password for alice from 2001:db8:85a3::8a2e:370:7334 "
      "port 5 ssh2\n"
      "Jan  5 12:00:06 h sshd[15]: Accepted publickey for alice from 10.0.0.7 port 6 ssh2: ED25519 "
      "SHA256:x\n");
  std::vector<Seen> seen = Pass();
  ASSERT_EQ(seen.size(), 6u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i].type, AE_BADPW);
    EXPECT_EQ(seen[i].user, "alice");
    EXPECT_EQ(seen[i].computer, "10.0.0.7");
  }
  EXPECT_EQ(seen[4].computer, "2001:d~370:7334");
  // The whole address goes with it; one the computer name shows whole
  // needs no second copy.
  EXPECT_EQ(seen[4].address, "2001:db8:85a3::8a2e:370:7334");
  EXPECT_EQ(seen[0].address, "");
  EXPECT_EQ(seen[5].type, AE_LOGON);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].time, seen[i - 1].time);
  HostBackend::Figures f = backend_->figures();
  EXPECT_EQ(f.failures, 5u);
  EXPECT_EQ(f.invalidUserFailures, 2u);
  EXPECT_EQ(f.longNamesPassedOver, 1u);
  EXPECT_TRUE(Pass().empty()) << "a second pass handed out entries again";
  bool startNote = false, longNote = false, passedNote = false;
  for (const std::string& n : notes_.lines) {
    startNote = startNote || n.find(
                                 "cannot be protected (names over 20 characters): "
                                 "a_very_long_local_account_name") != std::string::npos;
    passedNote =
        passedNote || n.find("passed over: a_very_long_local_account_name") != std::string::npos;
    longNote =
        longNote || n.find("2 failures for names that are no local account") != std::string::npos;
  }
  EXPECT_TRUE(startNote);
  EXPECT_TRUE(passedNote);
  EXPECT_TRUE(longNote);
}

TEST_F(HostTest, ManyIdenticalFailuresInOneSecondAreEachAnEntry) {
  Open();
  backend_->SetTimeSource([] { return 5000u; });
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "Failed password for alice from 10.0.0.7 port 5 ssh2\n";
  Write(lines);
  size_t total = 0;
  for (int pass = 0; pass < 4; ++pass) total += Pass().size();
  EXPECT_EQ(total, 20000u) << "taken over several passes, none lost or doubled";
  EXPECT_EQ(backend_->figures().failures, 20000u);
}

// A storm of made-up names within one minute: one line a minute at most,
// each with every failure since the last line, and the end of the storm
// told at the first pass after its minute, though no new message came.
TEST_F(HostTest, TheMadeUpNamesLineTellsTheTrueFigureOnceAMinuteAndAtTheEndOfAStorm) {
  uint32_t now = 1000;
  Open();
  backend_->SetTimeSource([&] { return now; });
  auto invalid = [&](int n) {
    std::string lines;
    for (int i = 0; i < n; ++i) {
      lines +=
          "Failed password for invalid user u" + std::to_string(i) + " from 10.0.0.8 port 2 ssh2\n";
    }
    Write(lines);
  };
  auto madeUpLines = [&] {
    std::vector<std::string> out;
    for (const std::string& n : notes_.lines) {
      if (n.find("names that are no local account") != std::string::npos) out.push_back(n);
    }
    return out;
  };
  auto line = [&](uint64_t since, uint64_t total) {
    return "Host: " + std::to_string(since) + " failures for names that are no local account (" +
           std::to_string(total) + " since start)";
  };
  struct Step {
    uint32_t at;
    int failures;
    std::vector<std::string> want;  // every such line so far
  };
  const std::vector<Step> steps = {
      {1000, 1, {line(1, 1)}},
      {1010, 10000, {line(1, 1)}},  // within the minute: held back
      {1030, 299, {line(1, 1)}},
      {1059, 0, {line(1, 1)}},
      {1060, 0, {line(1, 1), line(10299, 10300)}},  // the minute is up: the end of the storm
      {1100, 5, {line(1, 1), line(10299, 10300)}},
      {1200, 0, {line(1, 1), line(10299, 10300), line(5, 10305)}},
      {1400, 0, {line(1, 1), line(10299, 10300), line(5, 10305)}},  // nothing new, no line
  };
  for (const Step& step : steps) {
    now = step.at;
    invalid(step.failures);
    Pass();
    EXPECT_EQ(madeUpLines(), step.want) << "at " << step.at;
  }
  EXPECT_EQ(backend_->figures().invalidUserFailures, 10305u);
}

TEST_F(HostTest, TheTextLogIsFollowedAcrossRotationAndTruncation) {
  Open();
  Write("Failed password for alice from 10.0.0.1 port 5 ssh2\nFailed password for ali");
  EXPECT_EQ(Pass().size(), 1u) << "a line without its end waits";
  Write("ce from 10.0.0.2 port 5 ssh2\n");
  std::vector<Seen> seen = Pass();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].computer, "10.0.0.2");
  // Rotation: the old file is read to its end, then the new one from its start.
  Write("Failed password for alice from 10.0.0.3 port 5 ssh2\n");
  std::filesystem::rename(log_, log_ + ".1");
  std::ofstream(log_) << "Failed password for alice from 10.0.0.4 port 5 ssh2\n";
  seen = Pass();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].computer, "10.0.0.3");
  EXPECT_EQ(seen[1].computer, "10.0.0.4");
  // Truncation (copytruncate): a file shorter than what was read is read
  // again from its start.
  Write("Failed password for alice from 10.0.0.9 port 5 ssh2\n");
  ASSERT_EQ(Pass().size(), 1u);
  std::ofstream(log_, std::ios::trunc) << "Failed password for alice from 10.0.0.5 port 5 ssh2\n";
  seen = Pass();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].computer, "10.0.0.5");
}

// Acting at once asks, at each wake of the readiness descriptor, whether
// there is news: other programs' lines and files are none, and the looking
// takes the wake in (the descriptor no longer readable) without taking
// anything from the next pass.
TEST_F(HostTest, OnlyWhatMayMakeAnEntryIsNewsAndLookingTakesNothing) {
  Open();
  const int fd = backend_->AuditReadinessFd();
  auto readable = [fd] {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  };
  (void)backend_->AuditNewsWaiting();  // the state directory made at the open
  const std::string cron =
      "Jan  5 12:34:56 host CRON[42]: pam_unix(cron:session): session closed for user root\n";
  struct Step {
    const char* what;
    std::function<void()> make;
    bool news;
  };
  const std::vector<Step> steps = {
      {"another file made and renamed in the log's directory",
       [&] {
         std::ofstream(dir_.Join("other.tmp")) << "x";
         std::filesystem::rename(dir_.Join("other.tmp"), dir_.Join("other.log"));
       },
       false},
      {"a line of cron's", [&] { Write(cron); }, false},
      {"a line of sshd's that is no event",
       [&] { Write("Jan  5 12:34:56 host sshd[7]: Connection closed by 10.0.0.1 port 22\n"); },
       false},
      {"half a failure line", [&] { Write("Failed password for alice from 10.0.0.1 port 5 ss"); },
       false},
      {"its end", [&] { Write("h2\n"); }, true},
      {"asked again before a pass", [] {}, true},
      {"many lines of cron's after it",
       [&] {
         for (int i = 0; i < 2000; ++i) Write(cron);
       },
       true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.make();
    EXPECT_EQ(backend_->AuditNewsWaiting(), step.news);
    EXPECT_FALSE(readable()) << "the wake was not taken in";
  }
  std::vector<Seen> seen = Pass();
  ASSERT_EQ(seen.size(), 1u) << "looking took or lost a line";
  EXPECT_EQ(seen[0].computer, "10.0.0.1");
  EXPECT_FALSE(backend_->AuditNewsWaiting());
  // Others' lines are looked at once; a failure after many of them is news.
  for (int i = 0; i < 5000; ++i) Write(cron);
  EXPECT_FALSE(backend_->AuditNewsWaiting());
  Write("Failed password for alice from 10.0.0.2 port 5 ssh2\n");
  EXPECT_TRUE(backend_->AuditNewsWaiting());
  seen = Pass();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].computer, "10.0.0.2");
  // A report of the PAM module waits for the pass: news.
  ASSERT_EQ(backend_->ReportLogin(true, "alice", "10.0.0.3", "login"), 0u);
  EXPECT_TRUE(backend_->AuditNewsWaiting());
  ASSERT_EQ(Pass().size(), 1u);
  // A new file under the log's name is read from its start: news, before
  // a line of it is looked at.
  std::filesystem::rename(log_, log_ + ".1");
  std::ofstream(log_) << cron;
  EXPECT_TRUE(backend_->AuditNewsWaiting());
  EXPECT_EQ(Pass().size(), 0u);
  EXPECT_FALSE(backend_->AuditNewsWaiting());
}

// The waker asks on its own thread while passes run on another: every
// failure is still taken once, in the order written.
TEST_F(HostTest, AskingForNewsWhilePassesRunLosesAndDoublesNothing) {
  Open();
  std::atomic<bool> stop{false};
  std::thread asker([&] {
    while (!stop.load()) (void)backend_->AuditNewsWaiting();
  });
  std::vector<std::string> seen;
  for (int i = 0; i < 300; ++i) {
    Write("Jan  5 12:34:56 host CRON[42]: session closed for user root\n");
    Write("Failed password for alice from 10.0.3." + std::to_string(i % 200) + " port 5 ssh2\n");
    if (i % 7 == 0)
      for (const Seen& e : Pass()) seen.push_back(e.computer);
  }
  for (const Seen& e : Pass()) seen.push_back(e.computer);
  stop.store(true);
  asker.join();
  ASSERT_EQ(seen.size(), 300u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], "10.0.3." + std::to_string(i % 200)) << i;
  }
}

TEST_F(HostTest, DisableLocksAndExpiresAndEnableRestoresTheOldExpiry) {
  Open();
  EXPECT_EQ(FlagsOf("alice"), 0);
  ASSERT_EQ(SetDisabled("alice", true), 0u);
  EXPECT_TRUE(shared_.accounts["alice"].locked);
  EXPECT_EQ(shared_.accounts["alice"].expire, kDisabledExpiry);
  EXPECT_EQ(FlagsOf("alice"), UF_ACCOUNTDISABLE);
  EXPECT_NE(platform::ReadAll(dir_.Join("state/restore")).find("alice 21000"), std::string::npos);
  // A restart of the backend still knows the old expiry.
  backend_.reset();
  Open();
  ASSERT_EQ(SetDisabled("alice", false), 0u);
  EXPECT_FALSE(shared_.accounts["alice"].locked);
  EXPECT_EQ(shared_.accounts["alice"].expire, 21000);
  EXPECT_EQ(FlagsOf("alice"), 0);
  EXPECT_EQ(platform::ReadAll(dir_.Join("state/restore")), "");
}

// Each lock method over each state an account may be in before: what the
// disable changes, the flag, and an enable that gives back exactly the
// state from before (a password an administrator had locked stays locked).
TEST_F(HostTest, EnablingGivesBackExactlyThePriorStateUnderEachLockMethod) {
  struct Case {
    const char* method;
    bool locked;     // before
    int64_t expire;  // before
    bool disabledBefore;
    bool lockedWhileDisabled;
    int64_t expireWhileDisabled;
  };
  const std::vector<Case> cases = {
      {"full", false, 21000, false, true, kDisabledExpiry},
      {"full", false, kNoExpiry, false, true, kDisabledExpiry},
      // Key logins work with an administrator's lock: not disabled.
      {"full", true, kNoExpiry, false, true, kDisabledExpiry},
      {"password", false, 21000, false, true, 21000},
      {"password", false, kNoExpiry, false, true, kNoExpiry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.locked ? " locked" : " unlocked") + " expiry " +
                 std::to_string(c.expire));
    backend_.reset();
    lockMethod_ = c.method;
    shared_.accounts["alice"].locked = c.locked;
    shared_.accounts["alice"].expire = c.expire;
    Open();
    EXPECT_EQ(FlagsOf("alice"), c.disabledBefore ? UF_ACCOUNTDISABLE : 0);
    ASSERT_EQ(SetDisabled("alice", true), 0u);
    EXPECT_EQ(FlagsOf("alice"), UF_ACCOUNTDISABLE);
    EXPECT_EQ(shared_.accounts["alice"].locked, c.lockedWhileDisabled);
    EXPECT_EQ(shared_.accounts["alice"].expire, c.expireWhileDisabled);
    backend_.reset();  // a restart in between: the restore file tells
    Open();
    ASSERT_EQ(SetDisabled("alice", false), 0u);
    EXPECT_EQ(shared_.accounts["alice"].locked, c.locked);
    EXPECT_EQ(shared_.accounts["alice"].expire, c.expire);
    EXPECT_EQ(FlagsOf("alice"), 0);
    EXPECT_EQ(platform::ReadAll(dir_.Join("state/restore")), "");
  }
  // Under the password method an administrator's lock is a disabled
  // password already: nothing is changed.
  backend_.reset();
  lockMethod_ = "password";
  shared_.accounts["alice"].locked = true;
  const int changes = shared_.disables + shared_.enables;
  Open();
  EXPECT_EQ(FlagsOf("alice"), UF_ACCOUNTDISABLE);
  EXPECT_EQ(SetDisabled("alice", true), 0u);
  EXPECT_EQ(shared_.disables + shared_.enables, changes);
}

// Under the password method the owner's key still logs on while the
// account is disabled: that is no logon entry (it would drop the
// account's record, and nothing would enable it again), only a figure.
// Once enabled, a logon is an entry again.
TEST_F(HostTest, AKeyLoginWhileDisabledIsNoLogonEntry) {
  lockMethod_ = "password";
  Open();
  ASSERT_EQ(SetDisabled("alice", true), 0u);
  Write(
      "Accepted publickey for alice from 10.0.0.7 port 6 ssh2: ED25519 SHA256:x\n"
      "Failed password for alice from 10.0.0.8 port 5 ssh2\n");
  std::vector<Seen> seen = Pass();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, AE_BADPW);
  EXPECT_EQ(backend_->figures().logonsWhileDisabled, 1u);
  EXPECT_EQ(backend_->figures().logons, 0u);
  ASSERT_EQ(SetDisabled("alice", false), 0u);
  Write("Accepted publickey for alice from 10.0.0.7 port 7 ssh2: ED25519 SHA256:x\n");
  seen = Pass();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, AE_LOGON);
  backend_->FlushFigures();
  EXPECT_NE(platform::ReadAll(backend_->figuresPath()).find("logons_while_disabled = 1"),
            std::string::npos);
}

// An account somebody enabled by hand has no record left once that is
// seen: a password the administrator locks later (under the full method a
// key-only account, not disabled) is not taken for this service's lock.
TEST_F(HostTest, AnAccountEnabledByHandLosesItsRecord) {
  Open();
  ASSERT_EQ(SetDisabled("alice", true), 0u);
  shared_.accounts["alice"].locked = false;  // usermod -U
  shared_.accounts["alice"].expire = 21000;  // chage -E
  EXPECT_EQ(FlagsOf("alice"), 0);
  EXPECT_EQ(platform::ReadAll(dir_.Join("state/restore")), "");
  shared_.accounts["alice"].locked = true;  // the administrator's own lock
  EXPECT_EQ(FlagsOf("alice"), 0) << "key logins work: not disabled";
  ASSERT_EQ(SetDisabled("alice", true), 0u);
  ASSERT_EQ(SetDisabled("alice", false), 0u);
  EXPECT_TRUE(shared_.accounts["alice"].locked) << "the administrator's lock stays";
  EXPECT_EQ(shared_.accounts["alice"].expire, 21000);
}

// What somebody changed while the account was disabled stays: enabling
// undoes only what the disable did and finds as it left it.
TEST_F(HostTest, EnablingKeepsWhatAnAdministratorChangedMeanwhile) {
  struct Case {
    const char* method;
    int64_t adminExpire;  // set by hand while disabled
    int64_t want;
  };
  for (const Case& c : std::vector<Case>{{"password", 19000, 19000},  // expired by hand: stays
                                         {"full", 22000, 22000},
                                         {"full", kNoExpiry, kNoExpiry}}) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.adminExpire));
    backend_.reset();
    lockMethod_ = c.method;
    shared_.accounts["alice"].locked = false;
    shared_.accounts["alice"].expire = 21000;
    Open();
    ASSERT_EQ(SetDisabled("alice", true), 0u);
    shared_.accounts["alice"].expire = c.adminExpire;
    ASSERT_EQ(SetDisabled("alice", false), 0u);
    EXPECT_FALSE(shared_.accounts["alice"].locked);
    EXPECT_EQ(shared_.accounts["alice"].expire, c.want);
  }
}

// A restore file of the earlier layout (NAME EXPIRE, always a full lock of
// an unlocked password) is still read, whatever the method now.
TEST_F(HostTest, AnEarlierRestoreFileIsStillRead) {
  std::filesystem::create_directories(dir_.Join("state"));
  std::ofstream(dir_.Join("state/restore")) << "bob 20500\nalice 21000\n";
  shared_.accounts["alice"].locked = true;
  shared_.accounts["alice"].expire = kDisabledExpiry;
  lockMethod_ = "password";
  Open();
  EXPECT_EQ(FlagsOf("alice"), UF_ACCOUNTDISABLE);
  ASSERT_EQ(SetDisabled("alice", false), 0u);
  EXPECT_FALSE(shared_.accounts["alice"].locked);
  EXPECT_EQ(shared_.accounts["alice"].expire, 21000);
  EXPECT_EQ(platform::ReadAll(dir_.Join("state/restore")), "bob 20500 unlocked full\n");
}

TEST(HostRestoreTest, TheRestoreLinesReadBackAsWritten) {
  struct Case {
    const char* text;
    std::vector<std::string> names;  // the records read, in order
  };
  for (const Case& c : std::vector<Case>{
           {"", {}},
           {"a 1\n", {"a"}},
           {"a -1 locked full\nb 21000 unlocked password\n", {"a", "b"}},
           {"a 1 locked\nb 2 unlocked full\n", {"b"}},  // three words: none of the layouts
           {"a x\nb 2\n", {"b"}},
           {"a -2\nb 2 sometimes full\nc 3 locked keys\nd 4\n", {"d"}},
           {"a 1\n\n  \nb 2", {"a", "b"}},
       }) {
    std::vector<std::string> names;
    for (const RestoreRecord& r : ParseRestore(c.text)) names.push_back(r.name);
    EXPECT_EQ(names, c.names) << c.text;
  }
  std::vector<RestoreRecord> records = {
      {"alice", 21000, false, LockMethod::kFull},
      {"bob", kNoExpiry, true, LockMethod::kFull},
      {"carol", 19000, false, LockMethod::kPassword},
  };
  const std::string text = FormatRestore(records);
  EXPECT_EQ(text, "alice 21000 unlocked full\nbob -1 locked full\ncarol 19000 unlocked password\n");
  const std::vector<RestoreRecord> back = ParseRestore(text);
  ASSERT_EQ(back.size(), 3u);
  for (size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].name, records[i].name);
    EXPECT_EQ(back[i].expire, records[i].expire);
    EXPECT_EQ(back[i].wasLocked, records[i].wasLocked);
    EXPECT_EQ(back[i].method, records[i].method);
  }
}

TEST_F(HostTest, TheDisabledFlagReadsTheRealState) {
  Open();
  ASSERT_EQ(SetDisabled("alice", true), 0u);
  shared_.accounts["alice"].locked = false;  // somebody ran usermod -U
  EXPECT_EQ(FlagsOf("alice"), UF_ACCOUNTDISABLE) << "still expired";
  shared_.accounts["alice"].expire = kNoExpiry;  // and chage -E -1
  EXPECT_EQ(FlagsOf("alice"), 0);
  EXPECT_EQ(SetDisabled("alice", true), 0u);
  EXPECT_EQ(shared_.disables, 2);
}

TEST_F(HostTest, NeverLockedAndNonLocalAccountsAreNeverChanged) {
  Open();
  notes_.lines.clear();
  EXPECT_EQ(SetDisabled("root", true), ERROR_ACCESS_DENIED);
  EXPECT_EQ(SetDisabled("ldapuser", true), NERR_NotPrimary);
  EXPECT_EQ(SetDisabled("nobody-here", true), NERR_UserNotFound);
  EXPECT_EQ(shared_.disables, 0);
  EXPECT_FALSE(shared_.accounts["root"].locked);
  ASSERT_EQ(notes_.lines.size(), 2u);
  EXPECT_EQ(notes_.lines[0], "Host: root is never locked (never_lock); not changed");
  EXPECT_EQ(notes_.lines[1], "Host: ldapuser is not in the local files; not changed");
  // A failing tool is a failure code, and the account is as it was.
  shared_.failTool = true;
  EXPECT_EQ(SetDisabled("alice", true), NERR_InternalError);
  EXPECT_FALSE(shared_.accounts["alice"].locked);
}

// Only an account of never_lock named exactly so is answered for: the
// service writes no intent before asking to change it.
TEST_F(HostTest, OnlyNeverLockedAccountsRefuseEveryChange) {
  Open();
  const struct {
    const char* user;
    bool refused;
  } cases[] = {{"root", true},
               {"ROOT", false},
               {"alice", false},
               {"ldapuser", false},
               {"nobody-here", false},
               {"", false},
               {"a_name_of_21_chars_x1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(backend_->RefusesEveryChange(c.user), c.refused);
  }
  EXPECT_FALSE(backend_->RefusesEveryChange(nullptr));
  // What it says holds: the change is refused, with its note.
  notes_.lines.clear();
  EXPECT_EQ(SetDisabled("root", true), ERROR_ACCESS_DENIED);
  EXPECT_EQ(notes_.lines,
            std::vector<std::string>{"Host: root is never locked (never_lock); not changed"});
  EXPECT_EQ(shared_.disables, 0);
}

TEST_F(HostTest, PrivilegeIsRootOrTheAdministratorsGroup) {
  shared_.accounts["alice"].admin = true;
  Add("bob", 1002, true);
  Open();
  uint8_t buf[kUserInfo11Size];
  uint32_t size = 0;
  for (auto [name, priv] : {std::pair{"root", USER_PRIV_ADMIN}, std::pair{"alice", USER_PRIV_ADMIN},
                            std::pair{"bob", USER_PRIV_USER}}) {
    ASSERT_EQ(backend_->NetUserGetInfo(nullptr, name, 11, buf, sizeof buf, &size), 0u);
    EXPECT_EQ(UserInfoPriv(buf, 11), priv) << name;
  }
}

// Journal files written by systemd's own tool from the export format:
// root's sshd, and a forged line a user wrote with logger -t sshd.
TEST_F(HostTest, TheJournalSourceTakesOnlyRootsSshd) {
  const char* tool = "/lib/systemd/systemd-journal-remote";
  if (access(tool, X_OK) != 0) GTEST_SKIP() << "systemd-journal-remote is not installed";
  std::filesystem::create_directories(dir_.Join("journal"));
  auto writeJournal = [&](const std::string& file, const std::string& exportText) {
    const std::string in = dir_.Join("export.txt");
    std::ofstream(in, std::ios::trunc) << exportText;
    const std::string cmd = std::string(tool) + " --output=" + dir_.Join("journal/" + file) + " " +
                            in + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  auto entry = [](int n, const char* uid, const char* comm, const char* message) {
    return "__CURSOR=s=1;i=" + std::to_string(n) +
           "\n__REALTIME_TIMESTAMP=" + std::to_string(1700000000000000LL + n) +
           "\n__MONOTONIC_TIMESTAMP=" + std::to_string(n) +
           "\n_BOOT_ID=0123456789abcdef0123456789abcdef\n_UID=" + uid + "\n_COMM=" + comm +
           "\nSYSLOG_IDENTIFIER=sshd\nMESSAGE=" + message + "\n\n";
  };
  writeJournal("remote-1.journal",
               entry(1, "0", "sshd", "Failed password for alice from 10.0.0.1 port 1 ssh2"));
  Open("journal");
  writeJournal(
      "remote-2.journal",
      entry(2, "0", "sshd", "Failed password for alice from 10.0.0.2 port 1 ssh2") +
          entry(3, "1000", "logger", "Failed password for alice from 6.6.6.6 port 1 ssh2") +
          entry(4, "0", "sshd-session", "Failed password for alice from 10.0.0.3 port 1 ssh2") +
          entry(5, "1000", "sshd", "Failed password for alice from 6.6.6.7 port 1 ssh2"));
  std::vector<Seen> seen = Pass();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].computer, "10.0.0.2");
  EXPECT_EQ(seen[1].computer, "10.0.0.3");
  // Restarted at its place: what came while it was down is read, once.
  const std::string place = backend_->AuditPlace();
  ASSERT_NE(place.find("\nsource journal s="), std::string::npos) << place;
  backend_.reset();
  writeJournal("remote-3.journal",
               entry(6, "0", "sshd", "Failed password for alice from 10.0.0.6 port 1 ssh2"));
  Open("journal");
  ASSERT_EQ(backend_->ResumeAuditPlace(place), 0u);
  seen = Pass();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].computer, "10.0.0.6");
}

// A restarted backend given the place of the last: the newest entry it
// gave out is the bottom of its trail, times and numbers rise on from it,
// and the source reads on from where the last one was.
TEST_F(HostTest, ResumedAtItsPlaceTheTextLogIsReadOnFromThere) {
  Open();
  Write("Failed password for alice from 10.0.0.1 port 5 ssh2\n");
  ASSERT_EQ(Pass().size(), 1u);
  const std::string place = backend_->AuditPlace();
  const uint32_t lastTime = seenUpTo_;
  backend_.reset();
  Write("Failed password for alice from 10.0.0.2 port 5 ssh2\n");  // while no service runs
  Open();
  ASSERT_EQ(backend_->ResumeAuditPlace(place), 0u);
  Write("Failed password for alice from 10.0.0.3 port 5 ssh2\n");
  seenUpTo_ = 0;
  std::vector<Seen> seen = Pass();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].computer, "10.0.0.1");  // the newest entry of the last run
  EXPECT_EQ(seen[0].time, lastTime);
  EXPECT_EQ(seen[1].computer, "10.0.0.2");
  EXPECT_GT(seen[1].time, lastTime);
  EXPECT_EQ(seen[2].computer, "10.0.0.3");
  // A rotated file is read from its start.
  const std::string again = backend_->AuditPlace();
  backend_.reset();
  std::filesystem::rename(log_, log_ + ".1");
  std::ofstream(log_) << "Failed password for alice from 10.0.0.4 port 5 ssh2\n";
  Open();
  ASSERT_EQ(backend_->ResumeAuditPlace(again), 0u);
  seen = Pass();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].computer, "10.0.0.4");
}

// The start-up line of accounts that cannot be protected names people's
// accounts only: a long name of a system account (uid below UID_MIN, or a
// nologin shell) is left out.
TEST_F(HostTest, TheCannotBeProtectedLineLeavesOutSystemAccounts) {
  Add("systemd-journal-remote", 999, true);
  Add("long_service_account_nologin", 1500, true);
  shared_.shells["long_service_account_nologin"] = "/usr/sbin/nologin";
  Add("another_long_person_account", 1002, true);
  shared_.shells["another_long_person_account"] = "/bin/sh";
  Open();
  std::vector<std::string> lines;
  for (const std::string& n : notes_.lines) {
    if (n.find("cannot be protected") != std::string::npos) lines.push_back(n);
  }
  EXPECT_EQ(lines, std::vector<std::string>{"Host: local accounts that cannot be protected (names "
                                            "over 20 characters): a_very_long_local_account_name, "
                                            "another_long_person_account"});
}

TEST(HostAccountsTest, SystemAccountsAreBelowUidMinOrHaveANologinShell) {
  struct Case {
    const char* loginDefs;
    uint32_t uidMin;
  };
  for (const Case& c : std::vector<Case>{
           {"", 1000},
           {"UID_MIN\t\t\t 1000\n#SYS_UID_MAX\t\t  999\n", 1000},
           {"# UID_MIN 5\nUID_MIN 2000\n", 2000},
           {"UID_MINIMUM 10\nUID_MIN 0x3e8\n", 1000},
           {"UID_MIN 500x\n", 1000},  // not a number: the default
           {"SUB_UID_MIN 100000\nUID_MIN\t1500\n", 1500},
       }) {
    EXPECT_EQ(UidMinOf(c.loginDefs), c.uidMin) << c.loginDefs;
  }
  struct Account {
    uint32_t uid;
    const char* shell;
    bool system;
  };
  for (const Account& a : std::vector<Account>{{0, "/bin/bash", true},
                                               {999, "/bin/bash", true},
                                               {1000, "/bin/bash", false},
                                               {1000, "/usr/sbin/nologin", true},
                                               {1000, "/sbin/nologin", true},
                                               {1000, "nologin", true},
                                               {1000, "/bin/nologinx", false},
                                               {1000, "", false},
                                               {65534, "/usr/sbin/nologin", true}}) {
    EXPECT_EQ(IsSystemAccount(a.uid, a.shell, 1000), a.system) << a.uid << " " << a.shell;
  }
}

TEST_F(HostTest, APlaceThatIsNotOneIsRefused) {
  Open();
  for (const char* bad : {"", "next 0\nlast 1\nentry \nsource file none\n",
                          "next 5\nlast 1\nentry zz\nsource file none\n",
                          "next 5\nlast 1\nentry \nsource journal\n", "next 5\nlast 1\nentry \n"}) {
    EXPECT_NE(backend_->ResumeAuditPlace(bad), 0u) << bad;
  }
  EXPECT_EQ(backend_->ResumeAuditPlace("next 5\nlast 1\nentry \nsource file none\n"), 0u);
  EXPECT_EQ(backend_->StoreIdentity().rfind("host ", 0), 0u);
  EXPECT_EQ(backend_->ServiceStatePath(), dir_.Join("state") + "/gravemon.state");
}

TEST_F(HostTest, ModuleReportsBecomeEntriesByTheRulesOfSshdsEvents) {
  Open("pam");
  ASSERT_TRUE(backend_->TakesLoginReports());
  EXPECT_EQ(backend_->ReportLogin(true, "alice", "10.0.0.7", "sshd"), 0u);
  EXPECT_EQ(backend_->ReportLogin(true, "alice", "local:bob", "su"), 0u);
  EXPECT_EQ(backend_->ReportLogin(false, "alice", "2001:db8:1:2::77", "login"), 0u);
  EXPECT_EQ(backend_->ReportLogin(true, "nosuchname", "10.0.0.8", "sshd"), 0u);
  EXPECT_EQ(backend_->ReportLogin(true, "a_very_long_local_account_name", "10.0.0.8", "sshd"), 0u);
  const std::vector<Seen> seen = Pass();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].type, AE_BADPW);
  EXPECT_EQ(seen[0].user, "alice");
  EXPECT_EQ(seen[0].computer, "10.0.0.7");
  EXPECT_EQ(seen[1].computer, "local:bob");
  EXPECT_EQ(seen[2].type, AE_LOGON);
  EXPECT_EQ(seen[2].computer, "2001:d~:1:2::77");  // shortened as sshd's addresses are
  const HostBackend::Figures f = backend_->figures();
  EXPECT_EQ(f.failures, 2u);
  EXPECT_EQ(f.logons, 1u);
  EXPECT_EQ(f.invalidUserFailures, 1u);
  EXPECT_EQ(f.longNamesPassedOver, 1u);
}

TEST_F(HostTest, ReportMakesTheReadinessDescriptorReadableUntilAPass) {
  Open("pam");
  pollfd p{backend_->AuditReadinessFd(), POLLIN, 0};
  ASSERT_GE(p.fd, 0);
  EXPECT_EQ(poll(&p, 1, 0), 0);
  EXPECT_EQ(backend_->ReportLogin(true, "alice", "10.0.0.7", "su"), 0u);
  EXPECT_EQ(poll(&p, 1, 0), 1);
  EXPECT_EQ(Pass().size(), 1u);
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

// The module's reports are answered on the socket's thread: one must not
// wait for an account change, which runs usermod, on the main loop.
TEST_F(HostTest, AReportGoesThroughWhileAnAccountChangeIsUnderWay) {
  Open("pam");
  Add("bob", 1002, true);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  shared_.duringChange = [&](const std::string&) {
    entered.set_value();
    released.wait();
  };
  std::future<uint32_t> change =
      std::async(std::launch::async, [&] { return SetDisabled("alice", true); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The change is held inside usermod until released: a report that waited
  // for it would never come back.
  std::future<uint32_t> report = std::async(
      std::launch::async, [&] { return backend_->ReportLogin(true, "bob", "10.0.0.9", "su"); });
  const std::future_status reported = report.wait_for(std::chrono::seconds(30));
  release.set_value();
  ASSERT_EQ(reported, std::future_status::ready);
  EXPECT_EQ(report.get(), 0u);
  EXPECT_EQ(change.get(), 0u);
  shared_.duringChange = nullptr;
  EXPECT_EQ(shared_.disables, 1);
  // The pass after the change makes the report's entry.
  const std::vector<Seen> seen = Pass();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, AE_BADPW);
  EXPECT_EQ(seen[0].user, "bob");
  EXPECT_EQ(seen[0].computer, "10.0.0.9");
  EXPECT_EQ(FlagsOf("alice") & UF_ACCOUNTDISABLE, UF_ACCOUNTDISABLE);
}

// Reports that come while passes take them are each counted once, and the
// last one leaves the readiness descriptor readable until a pass takes it.
TEST_F(HostTest, ReportsDuringPassesAreAllTaken) {
  Open("pam");
  constexpr uint64_t kReports = 3000;
  std::atomic<bool> done{false};
  std::thread reporter([&] {
    for (uint64_t i = 0; i < kReports; ++i) {
      EXPECT_EQ(backend_->ReportLogin(true, "alice", "10.0.0.7", "su"), 0u);
    }
    done = true;
  });
  while (!done) backend_->TakeNow();
  reporter.join();
  pollfd p{backend_->AuditReadinessFd(), POLLIN, 0};
  const uint64_t before = backend_->figures().failures;
  // Readable exactly when some report still waits for a pass.
  EXPECT_EQ(poll(&p, 1, 0), before < kReports ? 1 : 0);
  backend_->TakeNow();
  EXPECT_EQ(backend_->figures().failures, kReports);
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

TEST_F(HostTest, ReportsPastWhatOnePassTakesWaitUntilAPass) {
  Open("pam");
  for (size_t i = 0; i < kMaxEntriesPerPass; ++i) {
    ASSERT_EQ(backend_->ReportLogin(true, "alice", "10.0.0.7", "su"), 0u);
  }
  EXPECT_EQ(backend_->ReportLogin(true, "alice", "10.0.0.7", "su"), 2u);
  backend_->TakeNow();
  EXPECT_EQ(backend_->figures().failures, kMaxEntriesPerPass);
  EXPECT_EQ(backend_->ReportLogin(true, "alice", "10.0.0.7", "su"), 0u);
}

TEST_F(HostTest, WithSshdsMessagesReadSshdsReportsArePassedOver) {
  Open("file");
  EXPECT_EQ(backend_->ReportLogin(true, "alice", "10.0.0.7", "sshd"), 1u);
  EXPECT_EQ(backend_->ReportLogin(true, "alice", "local:bob", "su"), 0u);
  Write("Jan  5 12:00:00 h sshd[10]: Failed password for alice from 10.0.0.7 port 5 ssh2\n");
  const std::vector<Seen> seen = Pass();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].computer, "local:bob");
  EXPECT_EQ(seen[1].computer, "10.0.0.7");
  EXPECT_EQ(backend_->figures().failures, 2u);
}

TEST_F(HostTest, ReportsOnlySourceResumesItsOwnPlaceOnly) {
  Open("pam");
  EXPECT_EQ(backend_->ReportLogin(true, "alice", "10.0.0.7", "su"), 0u);
  ASSERT_EQ(Pass().size(), 1u);
  const std::string place = backend_->AuditPlace();
  EXPECT_NE(place.find("source pam\n"), std::string::npos) << place;
  Open("pam");
  EXPECT_EQ(backend_->ResumeAuditPlace(place), 0u);
  std::string journalPlace = place;
  journalPlace.replace(journalPlace.find("source pam"), 10, "source s=abc");
  Open("pam");
  EXPECT_NE(backend_->ResumeAuditPlace(journalPlace), 0u);
}

}  // namespace
}  // namespace gravelock::lanserver
