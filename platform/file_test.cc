// Share modes, whole writes and atomic replacement of files.
#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/errors.h"
#include "platform/testing/child_process.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::platform {
namespace {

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
  CloseFile(first);
  ASSERT_EQ(OpenForAppend(path, ShareMode::kDenyWrite, &second), NO_ERROR);
  CloseFile(second);
}

TEST(File, AppendKeepsEarlierContent) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.Join("log");
  for (const char* line : {"one\r\n", "two\r\n"}) {
    int fd = -1;
    ASSERT_EQ(OpenForAppend(path, ShareMode::kDenyWrite, &fd), NO_ERROR);
    EXPECT_EQ(WriteAll(fd, line, 5), NO_ERROR);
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
  ASSERT_EQ(ReplaceFileAtomically(path, std::string("new\0data", 8), 0600), NO_ERROR);
  EXPECT_EQ(ReadAll(path), std::string("new\0data", 8));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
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
  const int rc = RunInChild([&] { return static_cast<int>(ReplaceFileAtomically(path, "new")); },
                            geteuid() == 0);
  chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(rc, static_cast<int>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(ReadAll(path), "old");
}

}  // namespace
}  // namespace gravelock::platform
