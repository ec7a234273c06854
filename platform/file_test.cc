// Share modes, whole writes and atomic replacement of files.
#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::platform {
namespace {

// The lock is an flock, which belongs to the open file and not to the process, so a second open in
// the same process meets it like a stranger's. LockHolder then finds this process's own pid in
// /proc/locks, and the matching uid gives 32.
TEST(File, DenyWriteRefusesASecondWriter) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.Join("GraveMON.LOG");
  int first = -1;
  ASSERT_EQ(OpenForAppend(path, ShareMode::kDenyWrite, &first), NO_ERROR);
  int second = -1;
  EXPECT_EQ(OpenForAppend(path, ShareMode::kDenyWrite, &second), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(second, -1);
  // Readers are not stopped.
  EXPECT_TRUE(std::ifstream(path).good());
  // Closing the only descriptor drops the lock, so the same open now succeeds.
  CloseFile(first);
  ASSERT_EQ(OpenForAppend(path, ShareMode::kDenyWrite, &second), NO_ERROR);
  CloseFile(second);
}

// /proc/locks, which names a lock's holder, is read a page at a time; while
// other processes take and drop locks, a line can be passed over between
// two pages. The service's own lock must be seen all the same.
TEST(File, DenyWriteHoldsWhileOtherLocksComeAndGo) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.Join("GraveMON.LOG");
  int first = -1;
  ASSERT_EQ(OpenForAppend(path, ShareMode::kDenyWrite, &first), NO_ERROR);
  // Enough held locks for several pages, and others taken and dropped.
  std::vector<int> held;
  for (int i = 0; i < 150; ++i) {
    const int fd = open(dir.Join("held" + std::to_string(i)).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    // The descriptors stay open until the end, since closing one would drop its lock and shorten
    // the list.
    held.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    churn.emplace_back([&, t] {
      std::vector<int> fds;
      for (int i = 0; i < 20; ++i) {
        fds.push_back(open(dir.Join("churn" + std::to_string(t) + "-" + std::to_string(i)).c_str(),
                           O_RDWR | O_CREAT, 0600));
      }
      while (!stop.load()) {
        // Each thread locks only files of its own, so these blocking calls never wait for another
        // thread.
        for (int fd : fds) flock(fd, LOCK_EX);
        for (int fd : fds) flock(fd, LOCK_UN);
      }
      for (int fd : fds) close(fd);
    });
  }
  int opened = 0;
  for (int i = 0; i < 2000; ++i) {
    int second = -1;
    // Any result but 32 counts as a miss, also an open that went on without the lock.
    if (OpenForAppend(path, ShareMode::kDenyWrite, &second) != ERROR_SHARING_VIOLATION) {
      ++opened;
      CloseFile(second);
    }
  }
  stop = true;
  for (std::thread& t : churn) t.join();
  for (int fd : held) close(fd);
  CloseFile(first);
  EXPECT_EQ(opened, 0) << "of 2000 second writers";
}

TEST(File, ALinkAtTheNameIsNeverFollowed) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string target = dir.Join("root-only");
  const std::string absent = dir.Join("absent");
  std::ofstream(target) << "keep\n";
  // One link leads to an existing file, the other to a missing one, which O_CREAT would create if
  // the link were followed.
  for (const std::string& to : {target, absent}) {
    SCOPED_TRACE(to);
    const std::string path = dir.Join("GraveMON.LOG");
    // Clears the link of the previous round, or symlink would fail with EEXIST; in the first round
    // there is nothing to remove.
    unlink(path.c_str());
    ASSERT_EQ(symlink(to.c_str(), path.c_str()), 0);
    int fd = -1;
    EXPECT_EQ(OpenForAppend(path, ShareMode::kDenyWrite, &fd), ERROR_ACCESS_DENIED);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(DescribeOpenFailure(path, ERROR_ACCESS_DENIED),
              "it is a symbolic link, and a link is never followed");
  }
  EXPECT_EQ(ReadAll(target), "keep\n");
  EXPECT_NE(access(absent.c_str(), F_OK), 0);
}

TEST(File, ALockHeldOnlyByAnotherUserDoesNotStopTheOpen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // The other user needs search permission on the directory to reach the log.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.Join("GraveMON.LOG");
  std::ofstream(path) << "";
  // The child writes to ready once it holds the lock, and keeps the lock until release reaches end
  // of file.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t reader = fork();
  if (reader == 0) {
    // nobody opens the log for reading and locks it.
    close(ready[0]);
    // With its own copy of the write end open, the child's read would never see end of file.
    close(release[1]);
    // The group goes first: after setuid the process may no longer change it.
    if (setgid(kNobodyGid) != 0 || setuid(kNobodyUid) != 0) _exit(1);
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(2);
    char c = 'k';
    if (write(ready[1], &c, 1) != 1) _exit(3);
    [[maybe_unused]] ssize_t n = read(release[0], &c, 1);
    _exit(0);
  }
  close(release[0]);
  // With the parent's copy closed, a child that exits early makes the read below return 0 instead
  // of blocking.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  int fd = -1;
  // The holder's effective uid differs from root's, so LockHolder answers kOtherUser and the open
  // succeeds without the lock.
  EXPECT_EQ(OpenForAppend(path, ShareMode::kDenyWrite, &fd), NO_ERROR);
  CloseFile(fd);
  close(release[1]);
  int status = 0;
  waitpid(reader, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(File, AWriteCutShortIsCutOffSoNoRecordRunsIntoTheNext) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.Join("log");
  // In a child: a file size limit stands in for a disk that fills up.
  const int code = RunInChild([&] {
    // By default SIGXFSZ ends the process when a write starts at or beyond the limit; ignored,
    // that write fails with EFBIG.
    signal(SIGXFSZ, SIG_IGN);
    int fd = -1;
    if (OpenForAppend(path, ShareMode::kDenyWrite, &fd) != NO_ERROR) return 1;
    bool torn = false;
    if (AppendWhole(fd, "first line\r\n", 12, &torn) != NO_ERROR) return 2;
    // Only the soft limit is lowered, so it can be raised again below.
    rlimit limit{20, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    // 12 + 14 > 20: the write stops after 8 bytes and is cut off again.
    if (AppendWhole(fd, "second line!\r\n", 14, &torn) == NO_ERROR) return 4;
    // The file grew from 12 to 20 bytes and was truncated back to 12, so no torn piece is left to
    // end with a line break.
    if (torn) return 5;
    limit.rlim_cur = RLIM_INFINITY;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 6;
    if (AppendWhole(fd, "third line\r\n", 12, &torn) != NO_ERROR) return 7;
    CloseFile(fd);
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadAll(path), "first line\r\nthird line\r\n");
}

TEST(File, AppendKeepsEarlierContent) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.Join("log");
  for (const char* line : {"one\r\n", "two\r\n"}) {
    int fd = -1;
    ASSERT_EQ(OpenForAppend(path, ShareMode::kDenyWrite, &fd), NO_ERROR);
    EXPECT_EQ(WriteAll(fd, line, 5), NO_ERROR);
    // Without this close the second round would be refused with 32.
    CloseFile(fd);
  }
  EXPECT_EQ(ReadAll(path), "one\r\ntwo\r\n");
}

TEST(File, OpenErrors) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  int fd = -1;
  EXPECT_EQ(OpenForAppend(dir.Join("no/such/dir/log"), ShareMode::kDenyNone, &fd),
            ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(fd, -1);
}

TEST(File, WriteOnFullDiskIsDiskFull) {
  int fd = -1;
  // Writes to /dev/full fail with ENOSPC, while opening it and seeking in it succeed.
  ASSERT_EQ(OpenForAppend("/dev/full", ShareMode::kDenyNone, &fd), NO_ERROR);
  EXPECT_EQ(WriteAll(fd, "line\r\n", 6), ERROR_DISK_FULL);
  CloseFile(fd);
  EXPECT_EQ(WriteAll(-1, "x", 1), ERROR_INVALID_HANDLE);
}

TEST(File, ReplaceAtomicallySwapsContentAndLeavesNoTemporary) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.Join("store.INI");
  ASSERT_EQ(ReplaceFileAtomically(path, "old"), NO_ERROR);
  // The explicit length, 3 + 1 + 4 bytes, carries the text past its embedded NUL.
  ASSERT_EQ(ReplaceFileAtomically(path, std::string("new\0data", 8), 0600), NO_ERROR);
  EXPECT_EQ(ReadAll(path), std::string("new\0data", 8));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mode comes from this call's fchmod, not from the 0644 file being replaced.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(File, FailedReplaceKeepsOldFile) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.Join("store.INI");
  ASSERT_EQ(ReplaceFileAtomically(path, "old"), NO_ERROR);
  EXPECT_EQ(ReplaceFileAtomically(dir.Join("missing/store.INI"), "x"), ERROR_PATH_NOT_FOUND);
  // A directory the writer may not change: as root, the attempt runs as
  // nobody, since root writes into read-only directories.
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  // Creating the temporary file already fails here, before anything touches the old file.
  const int rc = RunInChild([&] { return static_cast<int>(ReplaceFileAtomically(path, "new")); },
                            geteuid() == 0);
  chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(rc, static_cast<int>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(ReadAll(path), "old");
}

}  // namespace
}  // namespace gravelock::platform
