// The local account files as the host backend reads them: each look-up
// answers from the files as they are now, while a file is read again only
// when it changed.
#include "lanserver/host/account_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "lanserver/host/host_accounts.h"
#include "lanserver/lanserver.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::lanserver {
namespace {

constexpr const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/bash\n"
    "gvkalice:x:41000:41000::/home/a:/bin/bash\n"
    "gvkcarol:x:41002:41002::/home/c:/bin/bash\n"
    "gvkdave:x:41003:41003::/home/d:/bin/bash\n"
    "gvkerin:x:41004:42000::/home/e:/bin/bash\n"
    "Gvkbob:x:41005:41005::/home/b:/bin/bash\n"
    "GVKBOB:x:41006:41006::/home/b:/bin/bash\n";
constexpr const char kShadow[] =
    "root:*:19000:0:99999:7:::\n"
    "gvkalice:$6$x$y:19000:0:99999:7:::\n"
    "gvkcarol:!$6$x$y:19000:0:99999:7::5:\n";
constexpr const char kGroup[] = "root:x:0:\ngvkadm:x:42000:gvkdave,gvkzed\n";

class AccountFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.passwd = dir_.Join("passwd");
    paths_.shadow = dir_.Join("shadow");
    paths_.group = dir_.Join("group");
    std::ofstream(paths_.passwd) << kPasswd;
    std::ofstream(paths_.shadow) << kShadow;
    std::ofstream(paths_.group) << kGroup;
    accounts_ = MakeSystemHostAccounts("gvkadm", paths_);
  }
  // Rewrites a file in place, keeping its size, with a later modification
  // time (an edit within one tick of the clock keeps the time; the
  // shadow tools replace the file, which changes the inode).
  static void EditInPlace(const std::string& path, const std::string& text) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_EQ(static_cast<size_t>(st.st_size), text.size());
    std::fstream(path, std::ios::in | std::ios::out) << text;
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_sec += 1;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  platform::TempDir dir_;
  AccountFilePaths paths_;
  std::unique_ptr<HostAccounts> accounts_;
};

TEST_F(AccountFilesTest, FindAnswersFromTheLocalFiles) {
  struct Case {
    const char* asked;
    uint32_t rc;
    const char* name;
    bool locked;
    int64_t expire;
    bool admin;
  } cases[] = {
      {"gvkalice", NERR_Success, "gvkalice", false, kNoExpiry, false},
      {"GVKALICE", NERR_Success, "gvkalice", false, kNoExpiry, false},  // the one case-folded match
      {"gvkcarol", NERR_Success, "gvkcarol", true, 5, false},
      {"root", NERR_Success, "root", false, kNoExpiry, true},
      {"gvkdave", NERR_Success, "gvkdave", false, kNoExpiry, true},  // a member
      {"gvkerin", NERR_Success, "gvkerin", false, kNoExpiry, true},  // its primary group
      {"GVKBOB", NERR_Success, "GVKBOB", false, kNoExpiry, false},   // exact beats folded
      {"gvkbob", NERR_UserNotFound, "", false, kNoExpiry, false},    // two fold to it
      {"gvknobody", NERR_UserNotFound, "", false, kNoExpiry, false},
      {"", NERR_UserNotFound, "", false, kNoExpiry, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    HostAccount a;
    ASSERT_EQ(accounts_->Find(c.asked, &a), c.rc);
    if (c.rc != NERR_Success) continue;
    EXPECT_EQ(a.name, c.name);
    EXPECT_TRUE(a.local);
    EXPECT_EQ(a.locked, c.locked);
    EXPECT_EQ(a.expire, c.expire);
    EXPECT_EQ(a.admin, c.admin);
  }
  const std::vector<std::string> names = accounts_->LocalNames();
  EXPECT_EQ(names.size(), 7u);
}

TEST_F(AccountFilesTest, AChangeByHandIsSeenAtTheNextLookUp) {
  HostAccount a;
  ASSERT_EQ(accounts_->Find("gvkalice", &a), NERR_Success);
  // Added at the end.
  std::ofstream(paths_.passwd, std::ios::app) << "gvkfrank:x:41007:41007::/:/bin/sh\n";
  ASSERT_EQ(accounts_->Find("gvkfrank", &a), NERR_Success);
  // Removed: the file replaced, as the shadow tools do.
  const std::string fresh = paths_.passwd + "+";
  std::ofstream(fresh) << "root:x:0:0:root:/root:/bin/bash\ngvkfrank:x:41007:41007::/:/bin/sh\n";
  ASSERT_EQ(std::rename(fresh.c_str(), paths_.passwd.c_str()), 0);
  EXPECT_EQ(accounts_->Find("gvkalice", &a), NERR_UserNotFound);
  // Locked in place, the size kept.
  std::string shadow = kShadow;
  shadow.replace(shadow.find("gvkalice:$6$x$y:"), 16, "gvkalice:!6$x$y:");
  EditInPlace(paths_.shadow, shadow);
  std::ofstream(paths_.passwd, std::ios::app) << "gvkalice:x:41000:41000::/home/a:/bin/bash\n";
  ASSERT_EQ(accounts_->Find("gvkalice", &a), NERR_Success);
  EXPECT_TRUE(a.locked);
}

TEST_F(AccountFilesTest, FilesAreReadOnlyWhenTheyChanged) {
  AccountFiles files(paths_, "gvkadm");
  files.Refresh();
  const int first = files.reads();
  EXPECT_EQ(first, 3);
  for (int i = 0; i < 100; ++i) files.Refresh();
  EXPECT_EQ(files.reads(), first);
  std::ofstream(paths_.group, std::ios::app) << "other:x:42001:\n";
  files.Refresh();
  EXPECT_EQ(files.reads(), first + 1);
  // A change that keeps the size and puts the times back is still seen
  // (the directories are watched).
  struct stat st {};
  ASSERT_EQ(stat(paths_.shadow.c_str(), &st), 0);
  std::string shadow = kShadow;
  shadow.replace(shadow.find("7::5:"), 5, "7::6:");
  std::fstream(paths_.shadow, std::ios::in | std::ios::out) << shadow;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, paths_.shadow.c_str(), times, 0), 0);
  files.Refresh();
  EXPECT_EQ(files.reads(), first + 2);
  ASSERT_TRUE(files.Shadow("gvkcarol").has_value());
  EXPECT_EQ(files.Shadow("gvkcarol")->expire, 6);
}

// What a disable saves to restore comes from the shadow file as it is at
// that moment, even when a change kept the file's size and times.
TEST_F(AccountFilesTest, TheShadowStateBeforeAChangeIsReadAfresh) {
  AccountFiles files(paths_, "gvkadm");
  files.Refresh();
  ASSERT_TRUE(files.Shadow("gvkcarol").has_value());
  EXPECT_EQ(files.Shadow("gvkcarol")->expire, 5);
  std::string shadow = kShadow;
  shadow.replace(shadow.find("7::5:"), 5, "7::9:");
  std::fstream(paths_.shadow, std::ios::in | std::ios::out) << shadow;
  const std::optional<ShadowState> now = files.ShadowAfresh("gvkcarol");
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->expire, 9);
  EXPECT_TRUE(now->locked);
  EXPECT_FALSE(files.ShadowAfresh("gvknobody").has_value());
  HostAccount a;
  ASSERT_EQ(accounts_->FindFresh("gvkcarol", &a), NERR_Success);
  EXPECT_EQ(a.expire, 9);
}

}  // namespace
}  // namespace gravelock::lanserver
