// The activity log: line format, the standard-output echo that never
// stalls, failed writes, dated names and paths that do not fit.
#include "service/activity_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/testing/fake_clock.h"
#include "platform/testing/temp_dir.h"
#include "service/testing/monitor_harness.h"

namespace gravelock::service {
namespace {

using Lines = std::vector<std::string>;

using platform::ReadAll;

// Runs a log against a fake clock and a switchable opener, then compares the bytes that reached a
// file in a temporary directory with the expected text. Tests that look at the echo hand the log
// the write end of a pipe and read the other end; those that don't pass -1. A test configures the
// location first, opens the file, and only then writes. The path rules are checked directly on
// BuildLogPath, without this fixture.
class ActivityLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stamps are in local time, so the zone is pinned, and tzset makes the C library take up the
    // change; otherwise the expected text would depend on the machine.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(tempDir_.ok());
  }
  platform::TempDir tempDir_;
  // Initialised from tempDir_, so it has to stay declared after it.
  std::string dir_ = tempDir_.path();
  platform::FakeClock clock_{1741165622};  // Wed 2025-03-05 09:07:02 UTC
  testing::SwitchableOpener opener_;
};

TEST_F(ActivityLogTest, LineGoesToFileWithCrLfAndToStandardOutputWithLf) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ActivityLog log(clock_, opener_, fds[1]);
  const std::string path = dir_ + "/GraveMON.LOG";
  log.Configure(false, path.c_str());
  ASSERT_EQ(log.OpenLogFile(), 0u);
  log.WriteLogLine("Gravelock Waiting");
  clock_.Advance(2 * 86400);  // Friday the 7th
  log.WriteLogLinef("Password Error Count %d", 3);
  EXPECT_EQ(ReadAll(path),
            "Wed Mar  5 09:07:02 Gravelock Waiting\r\n"
            "Fri Mar  7 09:07:02 Password Error Count 3\r\n");
  char buf[256] = {};
  // One read is enough because both lines are already in the pipe. A further read would block,
  // since the write end is still open here.
  const ssize_t n = read(fds[0], buf, sizeof buf - 1);
  // A failed read returns -1, which as a size_t would be a huge length, so it becomes an empty
  // string.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0),
            "Wed Mar  5 09:07:02 Gravelock Waiting\n"
            "Fri Mar  7 09:07:02 Password Error Count 3\n");
  EXPECT_EQ(log.lastLogLineTime(), clock_.Now());
  close(fds[0]);
  close(fds[1]);
}

TEST_F(ActivityLogTest, LongMessageIsCutTo233Characters) {
  ActivityLog log(clock_, opener_, -1);
  const std::string path = dir_ + "/x.log";
  log.Configure(false, path.c_str());
  ASSERT_EQ(log.OpenLogFile(), 0u);
  log.WriteLogLine(std::string(400, 'a'));
  log.WriteLogLinef("%s", std::string(300, 'b').c_str());
  const std::string all = ReadAll(path);
  // Each line is 20 stamp characters + 233 of message + CR LF = 255 bytes, by the plain and the
  // formatted route alike.
  EXPECT_EQ(all.size(), 2 * 255u);
  EXPECT_EQ(testing::ReadLogMessages(path), (Lines{std::string(233, 'a'), std::string(233, 'b')}));
}

TEST_F(ActivityLogTest, FullStandardOutputDropsTheLineWithoutWaiting) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Fill the pipe completely (through a non-blocking write end), then hand
  // the log a blocking descriptor of the same pipe.
  const int flags = fcntl(fds[1], F_GETFL);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, flags | O_NONBLOCK), 0);
  char chunk[4096] = {};
  while (write(fds[1], chunk, sizeof chunk) > 0) {
  }
  // A 4096-byte write can be refused while a little room is left, so single bytes take up the
  // rest.
  while (write(fds[1], chunk, 1) > 0) {
  }
  // Blocking mode is restored so that a plain write by the log would hang here.
  ASSERT_EQ(fcntl(fds[1], F_SETFL, flags), 0);
  ActivityLog log(clock_, opener_, fds[1]);
  const std::string path = dir_ + "/x.log";
  log.Configure(false, path.c_str());
  ASSERT_EQ(log.OpenLogFile(), 0u);
  for (int i = 0; i < 100; ++i) log.WriteLogLine("still protecting");  // would hang if it waited
  EXPECT_EQ(testing::ReadLogMessages(path).size(), 100u);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(ActivityLogTest, FailedWriteBeepsAndKeepsGoing) {
  const std::string beeps = dir_ + "/beeps";
  setenv("GRAVELOCK_BEEP_LOG", beeps.c_str(), 1);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ActivityLog log(clock_, opener_, fds[1]);
  // This device opens normally but fails every write with "no space", so the failure falls on the
  // write and not on OpenLogFile.
  log.Configure(false, "/dev/full");
  ASSERT_EQ(log.OpenLogFile(), 0u);
  log.WriteLogLine("one");
  log.WriteLogLine("two");
  unsetenv("GRAVELOCK_BEEP_LOG");
  EXPECT_EQ(ReadAll(beeps), "880 100\n880 100\n");
  char buf[256] = {};
  const ssize_t n = read(fds[0], buf, sizeof buf - 1);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0),
            "Wed Mar  5 09:07:02 one\nWed Mar  5 09:07:02 two\n");
  close(fds[0]);
  close(fds[1]);
}

TEST_F(ActivityLogTest, SecondRunAppendsToTheSameFile) {
  const std::string path = dir_ + "/GraveMON.LOG";
  for (const char* text : {"first run", "second run"}) {
    // Built inside the loop so that the first log is destroyed before the second opens the file;
    // two logs open at once would end in a share violation.
    ActivityLog log(clock_, opener_, -1);
    log.Configure(false, path.c_str());
    ASSERT_EQ(log.OpenLogFile(), 0u);
    log.WriteLogLine(text);
  }
  EXPECT_EQ(testing::ReadLogMessages(path), (Lines{"first run", "second run"}));
}

TEST_F(ActivityLogTest, FileIsDeniedToOtherWriters) {
  const std::string path = dir_ + "/GraveMON.LOG";
  ActivityLog first(clock_, opener_, -1);
  first.Configure(false, path.c_str());
  ASSERT_EQ(first.OpenLogFile(), 0u);
  ActivityLog second(clock_, opener_, -1);
  second.Configure(false, path.c_str());
  EXPECT_EQ(second.OpenLogFile(), 32u);  // share violation
}

TEST(LogPath, DatedAndFixedNames) {
  std::string out;
  const platform::LocalDate march5{2025, 3, 5};
  ASSERT_EQ(BuildLogPath(true, "/var/log/gv", march5, &out), 0u);
  EXPECT_EQ(out, "/var/log/gv/20250305.Log");
  // A location that already ends in a slash gets no second one.
  ASSERT_EQ(BuildLogPath(true, "/var/log/gv/", march5, &out), 0u);
  EXPECT_EQ(out, "/var/log/gv/20250305.Log");
  ASSERT_EQ(BuildLogPath(false, "GraveMON.LOG", march5, &out), 0u);
  EXPECT_EQ(out, "GraveMON.LOG");
}

TEST(LogPath, PathLongerThan255IsRefusedNeverCut) {
  std::string out = "unchanged";
  const platform::LocalDate d{2025, 12, 31};
  const std::string fits(255, 'a');
  EXPECT_EQ(BuildLogPath(false, fits.c_str(), d, &out), 0u);
  EXPECT_EQ(BuildLogPath(false, (fits + "a").c_str(), d, &out), ERROR_FILENAME_EXCED_RANGE);
  // Dated: the directory, "/" and the 12-character name must fit.
  const std::string dir(242, 'd');
  // 242 + 1 + 12 = 255 just fits; one more directory character makes 256 and is refused.
  EXPECT_EQ(BuildLogPath(true, dir.c_str(), d, &out), 0u);
  EXPECT_EQ(out.size(), 255u);
  EXPECT_EQ(BuildLogPath(true, (dir + "d").c_str(), d, &out), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(out.size(), 255u);

  platform::FakeClock clock;
  testing::SwitchableOpener opener;
  ActivityLog log(clock, opener, -1);
  log.Configure(true, (dir + "d").c_str());
  EXPECT_EQ(log.OpenLogFile(), ERROR_FILENAME_EXCED_RANGE);
  // The length is checked before the opener is called.
  EXPECT_TRUE(opener.opened.empty());  // nothing was opened anywhere
}

}  // namespace
}  // namespace gravelock::service
