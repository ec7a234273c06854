// The activity log: line format, the standard-output echo that never
// stalls, failed writes, dated names and paths that do not fit.
#include "service/activity_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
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

// Each test gets its own directory, clock and opener, so no test sees another's log files. The
// clock starts at a fixed second, which lets the tests compare whole lines, stamp included.
class ActivityLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected stamps are UTC. Another zone would shift the 09:07:02 in them, and tzset makes
    // the C library take up the new TZ at once.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(tempDir_.ok());
  }
  platform::TempDir tempDir_;
  // Members are initialised in the order they are declared, so this must stay below tempDir_,
  // whose path it copies.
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
  // Whole days leave the time of day alone, so only the weekday and the date differ between the
  // two stamps.
  clock_.Advance(2 * 86400);  // Friday the 7th
  log.WriteLogLinef("Password Error Count %d", 3);
  EXPECT_EQ(ReadAll(path),
            "Wed Mar  5 09:07:02 Gravelock Waiting\r\n"
            "Fri Mar  7 09:07:02 Password Error Count 3\r\n");
  char buf[256] = {};
  // Both lines already wait in the pipe, so one read fetches them together. A failed read gives
  // -1, which the check below turns into an empty string instead of a huge length.
  const ssize_t n = read(fds[0], buf, sizeof buf - 1);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0),
            "Wed Mar  5 09:07:02 Gravelock Waiting\n"
            "Fri Mar  7 09:07:02 Password Error Count 3\n");
  EXPECT_EQ(log.lastLogLineTime(), clock_.Now());
  close(fds[0]);
  close(fds[1]);
}

// Nowhere to write (no file, no standard output): no line is made, yet
// each one counts for the time of the last line, as the waiting line needs.
TEST_F(ActivityLogTest, LineWithNowhereToGoStillRenewsTheLastLineTime) {
  ActivityLog log(clock_, opener_, -1);
  clock_.Advance(5);
  log.WriteLogLine("Gravelock Waiting");
  EXPECT_EQ(log.lastLogLineTime(), clock_.Now());
  clock_.Advance(5);
  log.WriteLogLinef("Password Error Count %d", 2);
  EXPECT_EQ(log.lastLogLineTime(), clock_.Now());
  // From here the same log has a file. Only the message written after the open may appear in it:
  // the two earlier ones were not held back for it.
  const std::string path = dir_ + "/x.log";
  log.Configure(false, path.c_str());
  ASSERT_EQ(log.OpenLogFile(), 0u);
  log.WriteLogLinef("Password Error Count %d", 3);
  EXPECT_EQ(testing::ReadLogMessages(path), Lines{"Password Error Count 3"});
}

TEST_F(ActivityLogTest, LongMessageIsCutTo233Characters) {
  ActivityLog log(clock_, opener_, -1);
  const std::string path = dir_ + "/x.log";
  log.Configure(false, path.c_str());
  ASSERT_EQ(log.OpenLogFile(), 0u);
  log.WriteLogLine(std::string(400, 'a'));
  // The formatted call cuts in its own fixed buffer, so the limit is tried on this path as well as
  // on the plain one.
  log.WriteLogLinef("%s", std::string(300, 'b').c_str());
  const std::string all = ReadAll(path);
  // Each line is 20 bytes of stamp, 233 of message and 2 of CR LF, which makes 255.
  EXPECT_EQ(all.size(), 2 * 255u);
  EXPECT_EQ(testing::ReadLogMessages(path), (Lines{std::string(233, 'a'), std::string(233, 'b')}));
}

TEST_F(ActivityLogTest, FullStandardOutputDropsTheLineWithoutWaiting) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Fill the pipe completely (through a non-blocking write end), then hand
  // the log a blocking descriptor of the same pipe.
  const int flags = fcntl(fds[1], F_GETFL);
  // Without O_NONBLOCK the fill loops below would themselves hang on the full pipe. The flag
  // belongs to the open pipe end, so it is taken off again before the log gets the descriptor.
  ASSERT_EQ(fcntl(fds[1], F_SETFL, flags | O_NONBLOCK), 0);
  char chunk[4096] = {};
  while (write(fds[1], chunk, sizeof chunk) > 0) {
  }
  // The 4096-byte writes stop while less than a chunk may still be free. Single bytes use up that
  // rest, so not even a short line fits.
  while (write(fds[1], chunk, 1) > 0) {
  }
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
  // /dev/full opens normally and fails every write with "no space", so the open succeeds and only
  // the writes fail.
  log.Configure(false, "/dev/full");
  ASSERT_EQ(log.OpenLogFile(), 0u);
  log.WriteLogLine("one");
  log.WriteLogLine("two");
  unsetenv("GRAVELOCK_BEEP_LOG");
  // One beep for each lost line. When "two" is written there is already a loss to report, and that
  // must not add a beep of its own.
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
    // The log lives inside the loop body, so the first one is destroyed, and its hold on the file
    // released, before the second run opens the same path.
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
  // The first log is still open here. The denial has to work between two opens within one process,
  // not just between processes.
  ActivityLog second(clock_, opener_, -1);
  second.Configure(false, path.c_str());
  EXPECT_EQ(second.OpenLogFile(), 32u);  // share violation
}

// What standard output has received so far (the pipe's read end is
// non-blocking).
std::string Drain(int fd) {
  // Reads until the pipe is empty, when read returns -1 and ends the loop. On a blocking
  // descriptor this would wait for as long as a write end is open.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST_F(ActivityLogTest, BatchWritesItsLinesWhenTheLastBatchEndsOrAtFlush) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  ActivityLog log(clock_, opener_, fds[1]);
  const std::string path = dir_ + "/GraveMON.LOG";
  log.Configure(false, path.c_str());
  ASSERT_EQ(log.OpenLogFile(), 0u);
  log.WriteLogLine("before");
  {
    const ActivityLog::Batch batch(log);
    log.WriteLogLine("one");
    log.WriteLogLinef("Password Error Count %d", 2);
    {
      // The depth goes from 1 to 2 here and back to 1 at the inner brace. Only a return to 0
      // flushes, so "three" stays in memory with the others.
      const ActivityLog::Batch inner(log);
      log.WriteLogLine("three");
    }
    // Only the outer batch's end writes; standard output had each at once.
    EXPECT_EQ(testing::ReadLogMessages(path), Lines{"before"});
    EXPECT_EQ(Drain(fds[0]),
              "Wed Mar  5 09:07:02 before\nWed Mar  5 09:07:02 one\n"
              "Wed Mar  5 09:07:02 Password Error Count 2\nWed Mar  5 09:07:02 three\n");
    // Flush empties the buffer but leaves the batch open, so "four" below is held again and the
    // file stays at four lines.
    log.Flush();
    EXPECT_EQ(testing::ReadLogMessages(path),
              (Lines{"before", "one", "Password Error Count 2", "three"}));
    // 61 seconds take 09:07:02 to 09:08:03. The last line time must follow when the line is made,
    // even though the file does not have it yet.
    clock_.Advance(61);
    log.WriteLogLine("four");
    EXPECT_EQ(testing::ReadLogMessages(path).size(), 4u);
    EXPECT_EQ(log.lastLogLineTime(), clock_.Now());
  }
  EXPECT_EQ(ReadAll(path),
            "Wed Mar  5 09:07:02 before\r\nWed Mar  5 09:07:02 one\r\n"
            "Wed Mar  5 09:07:02 Password Error Count 2\r\nWed Mar  5 09:07:02 three\r\n"
            "Wed Mar  5 09:08:03 four\r\n");
  log.WriteLogLine("after");  // no batch: at once again
  EXPECT_EQ(testing::ReadLogMessages(path).back(), "after");
  close(fds[0]);
  close(fds[1]);
}

TEST_F(ActivityLogTest, BatchLongerThanItsBufferKeepsEveryLineInOrder) {
  ActivityLog log(clock_, opener_, -1);
  const std::string path = dir_ + "/x.log";
  log.Configure(false, path.c_str());
  ASSERT_EQ(log.OpenLogFile(), 0u);
  Lines expected;
  {
    const ActivityLog::Batch batch(log);
    // From 1000 on, a long line takes 20 + 154 + 2 = 176 bytes and a short one 26. About 81 such
    // pairs fill the 16384-byte buffer, so 3000 lines fill it many times over.
    for (int i = 0; i < 3000; ++i) {
      // Long lines fill the buffer by bytes, short ones by count.
      expected.push_back(i % 2 == 0 ? std::to_string(i) + std::string(150, 'x')
                                    : std::to_string(i));
      log.WriteLogLine(expected.back());
    }
    // Full buffers were written on the way, each whole and in order.
    const Lines part = testing::ReadLogMessages(path);
    EXPECT_GT(part.size(), 0u);
    EXPECT_LT(part.size(), expected.size());
    // How many lines are out by now depends on the buffer size, so the test asks only that they
    // are an unbroken start of the expected list.
    EXPECT_EQ(part, Lines(expected.begin(), expected.begin() + static_cast<long>(part.size())));
  }
  EXPECT_EQ(testing::ReadLogMessages(path), expected);
}

TEST_F(ActivityLogTest, BatchThatDoesNotFitKeepsTheLinesThatDoAndCountsTheRest) {
  const std::string beeps = dir_ + "/beeps";
  setenv("GRAVELOCK_BEEP_LOG", beeps.c_str(), 1);
  ActivityLog log(clock_, opener_, -1);
  const std::string path = dir_ + "/x.log";
  log.Configure(false, path.c_str());
  ASSERT_EQ(log.OpenLogFile(), 0u);
  log.WriteLogLine("before");  // 28 bytes, as each line here
  // The file may grow to 3 lines and 10 bytes more: the write of the
  // batch's four fails, then its first two go in one at a time.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with an error that the log can handle.
  void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 3 * 28 + 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  {
    const ActivityLog::Batch batch(log);
    for (const char* text : {"line 1", "line 2", "line 3", "line 4"}) log.WriteLogLine(text);
  }
  // The limit holds for the whole process, so it must be lifted before "room again" and before any
  // later test writes a file.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, oldHandler);
  log.WriteLogLine("room again");
  unsetenv("GRAVELOCK_BEEP_LOG");
  EXPECT_EQ(
      testing::ReadLogMessages(path),
      (Lines{"before", "line 1", "line 2", "2 Log Lines Could Not Be Written", "room again"}));
  EXPECT_EQ(ReadAll(beeps), "880 100\n880 100\n");
}

TEST_F(ActivityLogTest, ReopenWritesABatchsLinesToTheOldFile) {
  ActivityLog log(clock_, opener_, -1);
  const std::string path = dir_ + "/GraveMON.LOG";
  log.Configure(false, path.c_str());
  ASSERT_EQ(log.OpenLogFile(), 0u);
  // Declared after log, so it is destroyed first and its reference stays valid. It lasts to the
  // end of the test, hence the explicit Flush before the files are read.
  const ActivityLog::Batch batch(log);
  log.WriteLogLine("in the old file");
  // The open descriptor follows the renamed file. Reopen must flush before it changes descriptors,
  // or the held line would land in the new file.
  ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
  ASSERT_EQ(log.Reopen(), 0u);
  log.WriteLogLine("in the new file");
  log.Flush();
  EXPECT_EQ(testing::ReadLogMessages(path + ".1"), Lines{"in the old file"});
  EXPECT_EQ(testing::ReadLogMessages(path), (Lines{"Log File Reopened", "in the new file"}));
}

TEST(LogPath, DatedAndFixedNames) {
  std::string out;
  const platform::LocalDate march5{2025, 3, 5};
  ASSERT_EQ(BuildLogPath(true, "/var/log/gv", march5, &out), 0u);
  EXPECT_EQ(out, "/var/log/gv/20250305.Log");
  ASSERT_EQ(BuildLogPath(true, "/var/log/gv/", march5, &out), 0u);
  EXPECT_EQ(out, "/var/log/gv/20250305.Log");
  ASSERT_EQ(BuildLogPath(false, "GraveMON.LOG", march5, &out), 0u);
  EXPECT_EQ(out, "GraveMON.LOG");
}

TEST(LogPath, PathLongerThan255IsRefusedNeverCut) {
  std::string out = "unchanged";
  const platform::LocalDate d{2025, 12, 31};
  const std::string fits(255, 'a');
  // The limit is inclusive: 255 characters pass and 256 do not.
  EXPECT_EQ(BuildLogPath(false, fits.c_str(), d, &out), 0u);
  EXPECT_EQ(BuildLogPath(false, (fits + "a").c_str(), d, &out), ERROR_FILENAME_EXCED_RANGE);
  // Dated: the directory, "/" and the 12-character name must fit.
  const std::string dir(242, 'd');
  // 242 + 1 + 12 = 255 just fits; one more character in the directory makes 256.
  EXPECT_EQ(BuildLogPath(true, dir.c_str(), d, &out), 0u);
  EXPECT_EQ(out.size(), 255u);
  EXPECT_EQ(BuildLogPath(true, (dir + "d").c_str(), d, &out), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(out.size(), 255u);

  platform::FakeClock clock;
  testing::SwitchableOpener opener;
  ActivityLog log(clock, opener, -1);
  log.Configure(true, (dir + "d").c_str());
  // The name is checked before the opener is asked, so a refusal leaves no file behind.
  EXPECT_EQ(log.OpenLogFile(), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_TRUE(opener.opened.empty());  // nothing was opened anywhere
}

}  // namespace
}  // namespace gravelock::service
