// System-wide names: held once, refused to a second holder, freed when the
// holding process dies.
#include "platform/named_sem.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/errors.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::platform {
namespace {

TEST(NamedSem, Os2NamesBecomePaths) {
  EXPECT_EQ(Os2NameToPath("/run/gravelock", "\\SEM32\\GRVKDB"), "/run/gravelock/SEM32/GRVKDB");
  EXPECT_EQ(Os2NameToPath("/run/gravelock/", "\\PIPE\\GMANAGE"), "/run/gravelock/PIPE/GMANAGE");
  EXPECT_EQ(Os2NameToPath("/tmp/x", "\\SEM32\\GrvkPip"), "/tmp/x/SEM32/GrvkPip");
}

TEST(NamedSem, SecondHolderInSameProcessGetsDuplicateName) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  NamedLock first;
  ASSERT_EQ(first.Create(dir.path(), "\\SEM32\\GRVKDB"), NO_ERROR);
  EXPECT_TRUE(first.held());
  NamedLock second;
  EXPECT_EQ(second.Create(dir.path(), "\\SEM32\\GRVKDB"), ERROR_DUPLICATE_NAME);
  EXPECT_FALSE(second.held());
  // Another name is independent.
  NamedLock other;
  EXPECT_EQ(other.Create(dir.path(), "\\SEM32\\GRVKDM"), NO_ERROR);
  first.Close();
  EXPECT_EQ(second.Create(dir.path(), "\\SEM32\\GRVKDB"), NO_ERROR);
}

TEST(NamedSem, PlantedLinksAndDirectoriesOthersCanWriteAreRefused) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string sem = dir.Join("SEM32");
  const std::string target = dir.Join("chosen-by-attacker");
  ASSERT_EQ(mkdir(sem.c_str(), 0755), 0);
  // A link at the name, dangling or not, is never followed.
  ASSERT_EQ(symlink(target.c_str(), (sem + "/GRVKDB").c_str()), 0);
  NamedLock lock;
  EXPECT_EQ(lock.Create(dir.path(), "\\SEM32\\GRVKDB"), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(lock.held());
  EXPECT_NE(access(target.c_str(), F_OK), 0);
  std::ofstream(target) << "precious";
  EXPECT_EQ(lock.Create(dir.path(), "\\SEM32\\GRVKDB"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadAll(target), "precious");
  // A name directory that other users can write: they could plant one.
  ASSERT_EQ(chmod(sem.c_str(), 0777), 0);
  EXPECT_EQ(lock.Create(dir.path(), "\\SEM32\\GRVKDM"), ERROR_ACCESS_DENIED);
  EXPECT_NE(access((sem + "/GRVKDM").c_str(), F_OK), 0);
  ASSERT_EQ(chmod(sem.c_str(), 0755), 0);
  EXPECT_EQ(lock.Create(dir.path(), "\\SEM32\\GRVKDM"), NO_ERROR);
  // A run directory made here is private, as a per-user one must be.
  NamedLock fresh;
  const std::string made = dir.Join("made");
  EXPECT_EQ(fresh.Create(made, "\\SEM32\\GRVKPIP"), NO_ERROR);
  struct stat st;
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // So is a run directory of somebody else.
  if (geteuid() == 0) {
    TempDir foreign;
    ASSERT_EQ(chown(foreign.path().c_str(), 65534, 65534), 0);
    NamedLock other;
    EXPECT_EQ(other.Create(foreign.path(), "\\SEM32\\GRVKDB"), ERROR_ACCESS_DENIED);
  }
}

TEST(NamedSem, NameIsFreeAgainOnceTheHolderProcessIsKilled) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    NamedLock lock;
    const char rc = static_cast<char>(lock.Create(dir.path(), "\\SEM32\\GRVKDB"));
    if (write(ready[1], &rc, 1) != 1) _exit(1);
    for (;;) pause();  // hold the name until killed
  }
  close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "child did not report";
  char childRc = -1;
  ASSERT_EQ(read(ready[0], &childRc, 1), 1);
  close(ready[0]);
  EXPECT_EQ(childRc, 0);

  NamedLock mine;
  EXPECT_EQ(mine.Create(dir.path(), "\\SEM32\\GRVKDB"), ERROR_DUPLICATE_NAME);

  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(mine.Create(dir.path(), "\\SEM32\\GRVKDB"), NO_ERROR);
}

TEST(NamedSem, UnusableDirectoryIsReported) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // A plain file where the SEM32 directory should be.
  {
    FILE* f = fopen(dir.Join("SEM32").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  NamedLock lock;
  EXPECT_EQ(lock.Create(dir.path(), "\\SEM32\\GRVKDB"), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(lock.held());
}

}  // namespace
}  // namespace gravelock::platform
