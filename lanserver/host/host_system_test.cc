// The host backend against the real parts of a system, each inside this
// test process's own mount namespace (main below makes it): a journald of
// its own over tmpfs, the shadow tools on an overlay of /etc, a tiny tmpfs
// as a full state directory. Nothing of the machine's own journal, account
// files or disks is read or changed. Root only; otherwise every test is
// skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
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
#include <string>
#include <thread>
#include <vector>

#include "lanserver/host/host_sources.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait_for.h"

namespace gravelock::lanserver {
namespace {

bool PrivateRoot() {
  std::error_code ec;
  return geteuid() == 0 && std::filesystem::read_symlink("/proc/self/ns/mnt", ec) !=
                               std::filesystem::read_symlink("/proc/1/ns/mnt", ec);
}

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

}  // namespace
}  // namespace gravelock::lanserver

// Every test runs in a mount namespace of its own, so what it mounts is
// gone with the process, whatever happens to it.
int main(int argc, char** argv) {
  if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0) {
    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
