// The host backend against the real parts of a system, each inside this
// test process's own mount namespace (main below makes it): a journald of
// its own over tmpfs, the shadow tools on an overlay of /etc, a tiny tmpfs
// as a full state directory. Nothing of the machine's own journal, account
// files or disks is read or changed. Root only; otherwise every test is
// skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lanserver/host/host_backend.h"
#include "lanserver/host/host_sources.h"
#include "lanserver/host/testing/fake_host_accounts.h"
#include "lanserver/records.h"
#include "platform/coding.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait_for.h"

namespace gravelock::lanserver {
namespace {

// Set by main once this process has a mount namespace of its own, whose
// mounts do not reach the machine's (/proc/1 cannot always be read to
// compare, so nothing here guesses).
bool privateNamespace = false;

bool PrivateRoot() { return geteuid() == 0 && privateNamespace; }

#define REQUIRE_PRIVATE_ROOT()                                                        \
  do {                                                                                \
    if (!PrivateRoot()) GTEST_SKIP() << "needs root in a mount namespace of its own"; \
  } while (0)

bool MountTmpfs(const std::string& where, const char* options = "mode=0755") {
  std::error_code ec;
  std::filesystem::create_directories(where, ec);
  return mount("tmpfs", where.c_str(), "tmpfs", 0, options) == 0;
}

// A systemd-journald of this test's own: tmpfs over the journal's
// directories, so what it stores and what sd-journal reads are only this
// test's entries.
class PrivateJournal {
 public:
  bool Start() {
    for (const char* dir : {"/run/systemd", "/run/log", "/var/log/journal"}) {
      if (!MountTmpfs(dir)) return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      execl("/lib/systemd/systemd-journald", "systemd-journald", nullptr);
      _exit(127);
    }
    if (pid_ < 0) return false;
    // Up once its socket is there and it has stored its own first entry.
    return platform::WaitFor([] {
      std::error_code ec;
      if (!std::filesystem::exists("/run/systemd/journal/socket", ec)) return false;
      for (const auto& d : std::filesystem::recursive_directory_iterator("/run/log/journal", ec)) {
        if (d.path().extension() == ".journal") return true;
      }
      return false;
    });
  }
  ~PrivateJournal() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// Sends messages as root's sshd would (a process named sshd), gap apart,
// and stays alive a little so journald can still read its name.
void SendAsSshd(const std::vector<std::string>& messages, std::chrono::milliseconds gap,
                const char* comm = "sshd") {
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_NAME, comm);
    for (const std::string& m : messages) {
      sd_journal_send("MESSAGE=%s", m.c_str(), "SYSLOG_IDENTIFIER=sshd", nullptr);
      std::this_thread::sleep_for(gap);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    _exit(0);
  }
  waitpid(pid, nullptr, 0);
}

std::vector<std::string> Failures(const std::string& first, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back("Failed password for alice from " + first + " port " + std::to_string(1000 + i) +
                  " ssh2");
  }
  return out;
}

// The events Failures makes, as ReadAtLeast gives them.
std::vector<std::string> FailureEvents(const std::string& first, int n) {
  return std::vector<std::string>(static_cast<size_t>(n), "alice@" + first);
}

// Reads until want events came or 5 s passed; then once more, so an event
// too many is seen. Each as user@address.
std::vector<std::string> ReadAtLeast(AuthSource& source, size_t want) {
  std::vector<std::string> got;
  const EventTaker take = [&](const AuthEvent& e) {
    EXPECT_EQ(e.kind, AuthKind::kFailure);
    got.push_back(std::string(e.user) + "@" + std::string(e.address));
    return true;
  };
  platform::WaitFor(
      [&] {
        bool more = false;
        EXPECT_EQ(source.Read(1000, take, &more), 0u);
        return got.size() >= want;
      },
      std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  bool more = false;
  EXPECT_EQ(source.Read(1000, take, &more), 0u);
  return got;
}

// The cursor of the newest entry of any program, once at least count
// entries of the journal are stored.
std::string NewestCursor() {
  sd_journal* j = nullptr;
  if (sd_journal_open(&j, SD_JOURNAL_LOCAL_ONLY | SD_JOURNAL_SYSTEM) < 0) return {};
  std::string cursor;
  char* c = nullptr;
  if (sd_journal_seek_tail(j) >= 0 && sd_journal_previous(j) > 0 &&
      sd_journal_get_cursor(j, &c) >= 0) {
    cursor = c;
    free(c);
  }
  sd_journal_close(j);
  return cursor;
}

// A burst right after the source opened is read whole, whether or not
// root's sshd had written anything before.
TEST(HostJournal, AFirstBurstIsReadWholeWithOrWithoutAnEarlierSshdEntry) {
  REQUIRE_PRIVATE_ROOT();
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "one earlier sshd entry" : "no sshd entry before the open");
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);  // a fresh journal for each case
    PrivateJournal journal;
    ASSERT_TRUE(journal.Start());
    if (earlier)
      SendAsSshd({"Server listening on 127.0.0.1 port 22."}, std::chrono::milliseconds(0));
    std::unique_ptr<AuthSource> source;
    std::string message;
    ASSERT_EQ(OpenJournalSource("", &source, &message), 0u) << message;
    SendAsSshd(Failures("10.0.0.1", 8), std::chrono::milliseconds(5));
    const std::vector<std::string> got = ReadAtLeast(*source, 8);
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got, FailureEvents("10.0.0.1", 8));
  }
}

// Resumed at the cursor of an entry it cannot find under its match (an
// entry vacuumed away, here another program's): the sshd entries after
// that place are all read, the first one included, and the place it gives
// before reading is the one it was given.
TEST(HostJournal, ResumedAtACursorItCannotFindItReadsEverySshdEntryAfterIt) {
  REQUIRE_PRIVATE_ROOT();
  PrivateJournal journal;
  ASSERT_TRUE(journal.Start());
  SendAsSshd({"a line of another program"}, std::chrono::milliseconds(0), "cron");
  std::string cursor;
  ASSERT_TRUE(platform::WaitFor([&] {
    cursor = NewestCursor();
    return !cursor.empty();
  }));
  SendAsSshd(Failures("10.0.0.2", 3), std::chrono::milliseconds(5));
  std::unique_ptr<AuthSource> source;
  std::string message;
  ASSERT_EQ(OpenJournalSource("", &source, &message), 0u) << message;
  ASSERT_EQ(source->Resume("journal " + cursor), 0u);
  EXPECT_EQ(source->Place(), "journal " + cursor);
  const std::vector<std::string> got = ReadAtLeast(*source, 3);
  EXPECT_EQ(got, FailureEvents("10.0.0.2", 3));
  // Read on from the last one: a new source resumed there gets only what
  // is newer.
  const std::string place = source->Place();
  ASSERT_NE(place, "journal " + cursor);
  SendAsSshd(Failures("10.0.0.3", 2), std::chrono::milliseconds(5));
  std::unique_ptr<AuthSource> again;
  ASSERT_EQ(OpenJournalSource("", &again, &message), 0u) << message;
  ASSERT_EQ(again->Resume(place), 0u);
  EXPECT_EQ(ReadAtLeast(*again, 2), FailureEvents("10.0.0.3", 2));
}

// An event the reader refuses (its pass is full) stays unread: the next
// read starts with it, whether or not an entry was taken before it.
TEST(HostJournal, AnEventRefusedIsTheFirstOfTheNextRead) {
  REQUIRE_PRIVATE_ROOT();
  PrivateJournal journal;
  ASSERT_TRUE(journal.Start());
  std::unique_ptr<AuthSource> source;
  std::string message;
  ASSERT_EQ(OpenJournalSource("", &source, &message), 0u) << message;
  std::vector<std::string> sent;
  for (int i = 1; i <= 4; ++i) sent.push_back(Failures("10.0.1." + std::to_string(i), 1)[0]);
  SendAsSshd(sent, std::chrono::milliseconds(5));
  for (const size_t take : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(take);
    std::vector<std::string> got;
    bool refused = false;
    ASSERT_TRUE(platform::WaitFor([&] {
      bool more = false;
      EXPECT_EQ(source->Read(
                    1000,
                    [&](const AuthEvent& e) {
                      if (got.size() == take) {
                        refused = true;
                        return false;
                      }
                      got.push_back(std::string(e.address));
                      return true;
                    },
                    &more),
                0u);
      return refused;
    }));
    if (take == 2) {
      EXPECT_EQ(got, (std::vector<std::string>{"10.0.1.1", "10.0.1.2"}));
    }
    EXPECT_EQ(got.size(), take);
  }
  EXPECT_EQ(ReadAtLeast(*source, 2),
            (std::vector<std::string>{"alice@10.0.1.3", "alice@10.0.1.4"}));
}

// Every program's entry wakes the journal's descriptor; only root's sshd's
// is news. The entry looked at stays for the read, also when it is the
// first entry under the match (nothing before it to step back to).
TEST(HostJournal, OtherProgramsEntriesAreNoNewsAndTheSshdEntrySeenIsStillRead) {
  REQUIRE_PRIVATE_ROOT();
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "one earlier sshd entry" : "no sshd entry before the open");
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    PrivateJournal journal;
    ASSERT_TRUE(journal.Start());
    if (earlier)
      SendAsSshd({"Server listening on 127.0.0.1 port 22."}, std::chrono::milliseconds(0));
    std::unique_ptr<AuthSource> source;
    std::string message;
    ASSERT_EQ(OpenJournalSource("", &source, &message), 0u) << message;
    auto readable = [&] {
      pollfd p{source->fd(), POLLIN, 0};
      return poll(&p, 1, 0) > 0;
    };
    (void)source->NewsWaiting();
    SendAsSshd({"(root) CMD (run-parts /etc/cron.hourly)", "another line"},
               std::chrono::milliseconds(5), "cron");
    // Each wake the others' entries make: no news, and taken in.
    int wakes = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
      if (!readable()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      ++wakes;
      EXPECT_FALSE(source->NewsWaiting()) << "wake " << wakes;
      EXPECT_FALSE(readable()) << "wake " << wakes;
    }
    EXPECT_GT(wakes, 0) << "the others' entries woke nothing: the test shows nothing";
    SendAsSshd(Failures("10.0.2.1", 3), std::chrono::milliseconds(5));
    ASSERT_TRUE(platform::WaitFor([&] { return readable() && source->NewsWaiting(); }));
    EXPECT_TRUE(source->NewsWaiting()) << "asked again before a read: still news";
    EXPECT_EQ(ReadAtLeast(*source, 3), FailureEvents("10.0.2.1", 3));
    EXPECT_FALSE(source->NewsWaiting());
  }
}

// /etc as an overlay whose writes go to a directory of this test: the
// shadow tools change only copies, and the machine's files stay as they
// are.
class OverlayEtc {
 public:
  bool Mount() {
    std::error_code ec;
    std::filesystem::create_directories(dir_.Join("upper"), ec);
    std::filesystem::create_directories(dir_.Join("work"), ec);
    const std::string options =
        "lowerdir=/etc,upperdir=" + dir_.Join("upper") + ",workdir=" + dir_.Join("work");
    mounted_ = mount("overlay", "/etc", "overlay", 0, options.c_str()) == 0;
    return mounted_;
  }
  ~OverlayEtc() {
    if (mounted_) umount2("/etc", MNT_DETACH);
  }

 private:
  platform::TempDir dir_;
  bool mounted_ = false;
};

int Shell(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The account's line of /etc/shadow.
std::string ShadowLine(const std::string& name) {
  std::ifstream in("/etc/shadow");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return line;
  }
  return {};
}

// Field i (0: the name) of a shadow line.
std::string ShadowField(const std::string& line, int i) {
  size_t from = 0;
  for (int k = 0; k < i; ++k) from = line.find(':', from) + 1;
  return line.substr(from, line.find(':', from) - from);
}

class HostOverAccountFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateRoot()) GTEST_SKIP() << "needs root in a mount namespace of its own";
    ASSERT_TRUE(etc_.Mount());
  }
  // A person's account with a password, made in the overlay only.
  std::string MakeAccount(int n, const char* expiry, bool adminLocked) {
    const std::string name = "gvkr" + std::to_string(getpid() % 100000) + "x" + std::to_string(n);
    EXPECT_EQ(Shell("useradd -M -N -s /bin/sh -K SUB_UID_COUNT=0 -K SUB_GID_COUNT=0 " + name), 0);
    EXPECT_EQ(Shell("echo '" + name + ":Pw-" + name + "' | chpasswd"), 0);
    EXPECT_EQ(Shell(std::string("chage -E ") + (expiry[0] != '\0' ? expiry : "-1") + " " + name),
              0);
    if (adminLocked) {
      EXPECT_EQ(Shell("usermod -L " + name), 0);
    }
    return name;
  }
  void Open(const std::string& method) {
    backend_.reset();
    HostSettings s;
    s.auditSource = "file";
    s.auditLog = dir_.Join("auth.log");
    s.stateDirectory = dir_.Join("state");
    s.lockMethod = method;
    HostBackend::Parts parts;
    parts.accounts = MakeSystemHostAccounts("sudo");
    parts.computer = "HOSTPC";
    parts.user = "root";
    std::string message;
    ASSERT_EQ(HostBackend::Open(s, std::move(parts), true, &backend_, &message), 0u) << message;
  }
  uint32_t SetDisabled(const std::string& user, bool disabled) {
    uint8_t flags[2];
    platform::PutU16(flags, disabled ? UF_ACCOUNTDISABLE : 0);
    return backend_->NetUserSetInfo(nullptr, user.c_str(), 2, flags, 2, PARMNUM_FLAGS);
  }
  bool Disabled(const std::string& user) {
    uint8_t buf[kUserInfo2Size];
    uint32_t size = 0;
    EXPECT_EQ(backend_->NetUserGetInfo(nullptr, user.c_str(), 2, buf, sizeof buf, &size), 0u);
    return (UserInfoFlags(buf) & UF_ACCOUNTDISABLE) != 0;
  }

  OverlayEtc etc_;
  platform::TempDir dir_;
  std::unique_ptr<HostBackend> backend_;
};

// Through usermod on the account files: what each lock method changes,
// and an enable (after a restart) that gives back the shadow line as it
// was, an administrator's own lock included.
TEST_F(HostOverAccountFiles, EnablingGivesBackTheShadowLineAsItWas) {
  struct Case {
    const char* method;
    const char* expiry;  // before; "" none
    bool adminLocked;
    const char* expiryWhileDisabled;  // the shadow field; nullptr: as before
  };
  const std::vector<Case> cases = {
      {"full", "2099-01-01", false, "1"},
      {"full", "", true, "1"},
      {"password", "2099-01-01", false, nullptr},
      {"password", "", false, nullptr},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.method) + " expiry '" + c.expiry + "'" +
                 (c.adminLocked ? " locked by the administrator" : ""));
    const std::string name = MakeAccount(static_cast<int>(i), c.expiry, c.adminLocked);
    const std::string before = ShadowLine(name);
    ASSERT_FALSE(before.empty());
    Open(c.method);
    EXPECT_FALSE(Disabled(name));
    ASSERT_EQ(SetDisabled(name, true), 0u);
    const std::string during = ShadowLine(name);
    EXPECT_EQ(ShadowField(during, 1).rfind('!', 0), 0u) << during;
    EXPECT_EQ(ShadowField(during, 7),
              c.expiryWhileDisabled != nullptr ? c.expiryWhileDisabled : ShadowField(before, 7));
    EXPECT_TRUE(Disabled(name));
    Open(c.method);  // a restart: the restore file tells what was there
    ASSERT_EQ(SetDisabled(name, false), 0u);
    EXPECT_EQ(ShadowLine(name), before);
    EXPECT_FALSE(Disabled(name));
  }
}

// An expiry an administrator set while the password was locked stays when
// the service enables the account: only the password lock is undone.
TEST_F(HostOverAccountFiles, AnExpirySetMeanwhileStays) {
  const std::string name = MakeAccount(9, "2099-01-01", false);
  const std::string before = ShadowLine(name);
  Open("password");
  ASSERT_EQ(SetDisabled(name, true), 0u);
  ASSERT_EQ(Shell("chage -E 2001-01-01 " + name), 0);
  ASSERT_EQ(SetDisabled(name, false), 0u);
  const std::string after = ShadowLine(name);
  EXPECT_EQ(ShadowField(after, 1), ShadowField(before, 1)) << "the password is unlocked";
  EXPECT_EQ(ShadowField(after, 7), std::to_string(11323)) << "2001-01-01 stays";
}

class NoteList final : public NoteSink {
 public:
  void Note(std::string_view line) override { lines.emplace_back(line); }
  bool Has(const std::string& text) const {
    for (const std::string& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

// A state directory on a tmpfs of 256 KiB, filled to the last byte when
// asked.
class FullStateDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateRoot()) GTEST_SKIP() << "needs root in a mount namespace of its own";
    ASSERT_TRUE(mounted_ = MountTmpfs(state_, "size=256k,mode=0700"));
    HostAccount a;
    a.name = "alice";
    a.uid = 1000;
    a.local = true;
    a.expire = 47117;  // 2099-01-01
    shared_.accounts["alice"] = a;
  }
  // Unmounted before the directory under it goes, which it cannot while
  // the tmpfs is on it.
  void TearDown() override {
    backend_.reset();
    if (mounted_) umount2(state_.c_str(), MNT_DETACH);
  }
  void Fill() {
    const int fd = open((state_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, block.data(), 1) > 0) {
    }
    close(fd);
  }
  void Open() {
    backend_.reset();
    HostSettings s;
    s.auditSource = "file";
    s.auditLog = dir_.Join("auth.log");
    s.stateDirectory = state_;
    s.lockMethod = "full";
    HostBackend::Parts parts;
    parts.accounts = std::make_unique<FakeHostAccounts>(&shared_);
    parts.computer = "HOSTPC";
    parts.user = "root";
    std::string message;
    ASSERT_EQ(HostBackend::Open(s, std::move(parts), true, &backend_, &message), 0u) << message;
    backend_->SetNoteSink(&notes_);
  }
  uint32_t SetDisabled(bool disabled) {
    uint8_t flags[2];
    platform::PutU16(flags, disabled ? UF_ACCOUNTDISABLE : 0);
    const uint32_t rc = backend_->NetUserSetInfo(nullptr, "alice", 2, flags, 2, PARMNUM_FLAGS);
    backend_->TakeNow();  // hands the notes over
    return rc;
  }

  platform::TempDir dir_;
  std::string state_ = dir_.Join("state");
  bool mounted_ = false;
  FakeHostAccounts::Shared shared_;
  std::unique_ptr<HostBackend> backend_;
  NoteList notes_;
};

// Room was kept while there was some: the restore data is written on the
// full disk, and the account is disabled.
TEST_F(FullStateDirectory, TheRoomKeptAheadTakesTheRestoreData) {
  Open();
  EXPECT_FALSE(notes_.Has("cannot keep room"));
  Fill();
  ASSERT_EQ(SetDisabled(true), 0u);
  EXPECT_TRUE(shared_.accounts["alice"].locked);
  EXPECT_EQ(platform::ReadAll(state_ + "/restore"), "alice 47117 unlocked full\n");
  EXPECT_FALSE(notes_.Has("cannot save the restore data"));
  // With room again the reserve is made again, and the next full disk is
  // met the same way.
  std::filesystem::remove(state_ + "/filler");
  ASSERT_EQ(SetDisabled(false), 0u);
  EXPECT_TRUE(std::filesystem::exists(state_ + "/restore.reserve"));
  EXPECT_EQ(shared_.accounts["alice"].expire, 47117);
  Fill();
  ASSERT_EQ(SetDisabled(true), 0u);
  EXPECT_EQ(platform::ReadAll(state_ + "/restore"), "alice 47117 unlocked full\n");
}

// Full before the service started, so no room could be kept: the account
// is disabled all the same, the log line keeps its old state, and an
// enable in the same run gives it back.
TEST_F(FullStateDirectory, WithNoRoomAtAllTheAccountIsStillDisabled) {
  Fill();
  Open();
  EXPECT_TRUE(notes_.Has("Host: cannot keep room for the restore data in " + state_));
  ASSERT_EQ(SetDisabled(true), 0u);
  EXPECT_TRUE(shared_.accounts["alice"].locked);
  EXPECT_EQ(shared_.accounts["alice"].expire, kDisabledExpiry);
  EXPECT_TRUE(
      notes_.Has("Host: cannot save the restore data of alice (error 112); locked all the "
                 "same; before: expiry 2099-01-01, password unlocked"))
      << ::testing::PrintToString(notes_.lines);
  ASSERT_EQ(SetDisabled(false), 0u);
  EXPECT_FALSE(shared_.accounts["alice"].locked);
  EXPECT_EQ(shared_.accounts["alice"].expire, 47117);
}

}  // namespace
}  // namespace gravelock::lanserver

// Every test runs in a mount namespace of its own, so what it mounts is
// gone with the process, whatever happens to it.
int main(int argc, char** argv) {
  gravelock::lanserver::privateNamespace =
      geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
