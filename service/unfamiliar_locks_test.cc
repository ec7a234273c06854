// The unfamiliar scope's locks and their file: the limit, the reset and
// forgive times, the bound, and a file that is damaged or another user's
// work.
#include "service/unfamiliar_locks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/testing/temp_dir.h"
#include "service/scope_file.h"

namespace gravelock::service {
namespace {

constexpr uint32_t kNow = 1'700'000'000;

TEST(UnfamiliarLocks, LockAtTheLimitCountAnewAfterTheResetTime) {
  UnfamiliarLocks u;
  EXPECT_EQ(u.Fail("alice", kNow, 3, 600).count, 1u);
  // Past the reset time the count starts again.
  EXPECT_EQ(u.Fail("alice", kNow + 601, 3, 600).count, 1u);
  EXPECT_EQ(u.Fail("Alice", kNow + 602, 3, 600).count, 2u);
  const UnfamiliarLocks::Failure at = u.Fail("alice", kNow + 603, 3, 600);
  EXPECT_TRUE(at.lockedNow);
  EXPECT_FALSE(at.alreadyLocked);
  EXPECT_TRUE(u.IsLocked("ALICE"));
  EXPECT_EQ(u.LockedCount(), 1u);
  const UnfamiliarLocks::Failure after = u.Fail("alice", kNow + 2000, 3, 600);
  EXPECT_TRUE(after.alreadyLocked);
  EXPECT_FALSE(after.lockedNow);
  EXPECT_EQ(after.count, 4u);  // a lock does not count anew
  // The forgive time from the lock ends it; a count alone goes at the reset time.
  (void)u.Fail("bob", kNow + 603, 3, 600);
  EXPECT_TRUE(u.Expire(kNow + 603 + 599, 7200, 600).empty());
  EXPECT_EQ(u.Snapshot().size(), 2u);
  EXPECT_TRUE(u.Expire(kNow + 603 + 600, 7200, 600).empty());
  EXPECT_EQ(u.Snapshot().size(), 1u);  // bob's count went
  EXPECT_TRUE(u.Expire(kNow + 603 + 7199, 7200, 600).empty());
  const std::vector<UnfamiliarLocks::Record> ended = u.Expire(kNow + 603 + 7200, 7200, 600);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].user, "alice");
  EXPECT_FALSE(u.IsLocked("alice"));
}

TEST(UnfamiliarLocks, BoundedAnUnlockedOneGivesWayFirst) {
  UnfamiliarLocks u;
  (void)u.Fail("locked", kNow, 1, 600);  // the oldest, but locked
  for (uint32_t i = 1; i <= kMaxUnfamiliarAccounts; ++i) {
    (void)u.Fail("user" + std::to_string(i), kNow + i, 5, 600);
  }
  EXPECT_EQ(u.Snapshot().size(), kMaxUnfamiliarAccounts);
  EXPECT_TRUE(u.IsLocked("locked"));
  const std::vector<UnfamiliarLocks::Record> all = u.Snapshot();
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const UnfamiliarLocks::Record& r) { return r.user == "user1"; }),
            0);
}

// A clear forgets the account's count whether or not it is locked (any
// spelling of its name); a clear of all says which ones were locked.
TEST(UnfamiliarLocks, AClearForgetsTheCountAndEndsTheLock) {
  UnfamiliarLocks u;
  (void)u.Fail("alice", kNow, 1, 600);
  (void)u.Fail("bob", kNow, 5, 600);
  (void)u.Fail("carol", kNow + 1, 1, 600);
  const uint64_t before = u.generation();
  UnfamiliarLocks::Record r;
  EXPECT_FALSE(u.Clear("dave", &r));
  EXPECT_EQ(u.generation(), before);
  ASSERT_TRUE(u.Clear("ALICE", &r));
  EXPECT_EQ(r.user, "alice");
  EXPECT_EQ(r.lockedAt, kNow);
  EXPECT_FALSE(u.IsLocked("alice"));
  EXPECT_NE(u.generation(), before);
  EXPECT_EQ(u.Fail("alice", kNow + 2, 2, 600).count, 1u);  // counted anew

  const std::vector<UnfamiliarLocks::Record> locked = u.ClearAll();
  ASSERT_EQ(locked.size(), 1u);
  EXPECT_EQ(locked[0].user, "carol");
  EXPECT_TRUE(u.Snapshot().empty());
  EXPECT_EQ(u.LockedCount(), 0u);
}

TEST(ScopeFile, KeepsWhatItHeldAndRefusesDamage) {
  ScopeContents c;
  c.locks.push_back({"bob", 5, kNow + 2, kNow + 3});
  c.locks.push_back({"carol", 2, kNow + 4, 0});
  const std::string bytes = EncodeScope(c);
  ScopeContents back;
  std::string why;
  ASSERT_TRUE(DecodeScope(bytes, &back, &why)) << why;
  ASSERT_EQ(back.locks.size(), 2u);
  EXPECT_EQ(back.locks[0].user, "bob");
  EXPECT_EQ(back.locks[0].count, 5u);
  EXPECT_EQ(back.locks[0].lockedAt, kNow + 3);
  EXPECT_EQ(back.locks[1].lockedAt, 0u);
  std::string flipped = bytes;
  flipped[24] ^= 1;
  ScopeContents noName;
  noName.locks.push_back({"", 1, kNow, 0});
  for (const std::string& bad : {bytes.substr(0, bytes.size() - 1), bytes + "x", flipped,
                                 bytes.substr(0, 19), EncodeScope(noName), std::string(40, 'G')}) {
    ScopeContents out;
    EXPECT_FALSE(DecodeScope(bad, &out, nullptr));
  }
  platform::TempDir dir;
  const std::string path = dir.Join(kScopeFileName);
  EXPECT_EQ(LoadScopeFile(path, &back, &why), ScopeLoad::kNone);
  ASSERT_EQ(platform::ReplaceFileAtomically(path, bytes, 0600), 0u);
  EXPECT_EQ(LoadScopeFile(path, &back, &why), ScopeLoad::kLoaded) << why;
  ASSERT_EQ(platform::ReplaceFileAtomically(path, flipped, 0600), 0u);
  EXPECT_EQ(LoadScopeFile(path, &back, &why), ScopeLoad::kDamaged);
  ASSERT_EQ(platform::ReplaceFileAtomically(path, bytes, 0600), 0u);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);  // anybody could have written it
  EXPECT_EQ(LoadScopeFile(path, &back, &why), ScopeLoad::kUntrusted);
  EXPECT_NE(why.find("other users can write it"), std::string::npos) << why;
}

}  // namespace
}  // namespace gravelock::service
