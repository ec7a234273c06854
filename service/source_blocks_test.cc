// Source blocks: the distinct-name rule, its window and time, grouping,
// the allow list and the bounds.
#include "service/source_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gravelock::service {
namespace {

TEST(SourceBlocks, DistinctNamesFromOneSourceBlockItForEveryone) {
  SourceBlocks b(3, {});
  b.SetTimes(600, 120);
  EXPECT_FALSE(b.RecordFailure("192.0.2.7", "alice", 1000));
  EXPECT_FALSE(b.RecordFailure("192.0.2.7", "alice", 1001));  // the same name again
  EXPECT_FALSE(b.RecordFailure("192.0.2.7", "ALICE", 1002));  // names ignore case
  EXPECT_FALSE(b.RecordFailure("192.0.2.8", "bob", 1003));    // another source
  EXPECT_FALSE(b.RecordFailure("192.0.2.7", "nosuchname", 1004));
  // Two distinct names so far, one short of the limit.
  EXPECT_FALSE(b.IsBlocked("192.0.2.7", 1004));
  SourceBlocks::Block block;
  EXPECT_TRUE(b.RecordFailure("192.0.2.7", "root", 1005, &block));
  EXPECT_EQ(block.group, "192.0.2.7");
  EXPECT_EQ(block.accounts, 3u);
  EXPECT_EQ(block.until, 1125u);
  EXPECT_TRUE(b.IsBlocked("192.0.2.7", 1005));
  EXPECT_FALSE(b.IsBlocked("192.0.2.8", 1005));
  EXPECT_FALSE(b.RecordFailure("192.0.2.7", "carol", 1006));  // already blocked
  // Both sides of the end are checked: at 1124 the block still stands, at 1125 it is over.
  EXPECT_TRUE(b.Expire(1124).empty());
  const std::vector<SourceBlocks::Block> ended = b.Expire(1125);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].group, "192.0.2.7");
  EXPECT_FALSE(b.IsBlocked("192.0.2.7", 1125));
  // Counting starts afresh after a block.
  EXPECT_FALSE(b.RecordFailure("192.0.2.7", "dave", 1130));
}

// At 1101 the failure of a is too old (1000 + 100 < 1101), so b and c make two. At 1102 b still
// counts (1050 + 100 = 1150), and d is the third name.
TEST(SourceBlocks, NamesOutsideTheWindowDoNotCount) {
  SourceBlocks b(3, {});
  b.SetTimes(100, 60);
  EXPECT_FALSE(b.RecordFailure("192.0.2.7", "a", 1000));
  EXPECT_FALSE(b.RecordFailure("192.0.2.7", "b", 1050));
  EXPECT_FALSE(b.RecordFailure("192.0.2.7", "c", 1101));  // a has left the window
  EXPECT_TRUE(b.RecordFailure("192.0.2.7", "d", 1102));
}

// SetTimes is not called, so the default window of 86400 seconds applies and all these failures
// fall within it.
TEST(SourceBlocks, IPv6SourcesAreGroupedByTheir64) {
  SourceBlocks b(2, {});
  EXPECT_FALSE(b.RecordFailure("2001:db8:1:2::1", "alice", 1000));
  SourceBlocks::Block block;
  EXPECT_TRUE(b.RecordFailure("2001:db8:1:2:ffff::99", "bob", 1001, &block));
  EXPECT_EQ(block.group, "2001:db8:1:2::/64");
  EXPECT_TRUE(b.IsBlocked("2001:db8:1:2:dead:beef:0:1", 1002));
  EXPECT_FALSE(b.IsBlocked("2001:db8:1:3::1", 1002));
  // An IPv4-mapped address is its IPv4 address, not the /64 of ::.
  EXPECT_FALSE(b.RecordFailure("::ffff:192.0.2.7", "alice", 1003));
  EXPECT_FALSE(b.IsBlocked("::ffff:192.0.2.8", 1003));
  EXPECT_TRUE(b.RecordFailure("192.0.2.7", "bob", 1004));
  EXPECT_TRUE(b.IsBlocked("::ffff:192.0.2.7", 1004));
  EXPECT_FALSE(b.IsBlocked("::ffff:192.0.2.8", 1004));
}

TEST(SourceBlocks, AllowedSourcesAreNeverBlocked) {
  // With a limit of 1 the first failure blocks, so a source that stays unblocked here does so
  // because of the allow list. The entries cover an IPv4 prefix, an IPv6 prefix, a single address
  // and a local caller.
  SourceBlocks b(1, {"192.0.2.0/24", "2001:db8::/32", "198.51.100.7", "local:backup"});
  struct Case {
    const char* source;
    bool blocked;
  };
  for (const Case& c : std::vector<Case>{{"192.0.2.200", false},
                                         {"192.0.3.1", true},
                                         {"2001:db8:ffff::1", false},
                                         {"2001:db9::1", true},
                                         {"198.51.100.7", false},
                                         {"198.51.100.8", true},
                                         {"local:backup", false},
                                         {"local:mallory", true}}) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(b.RecordFailure(c.source, "root", 1000), c.blocked);
    EXPECT_EQ(b.IsBlocked(c.source, 1000), c.blocked);
  }
}

TEST(SourceBlocks, LimitZeroBlocksNothing) {
  SourceBlocks b(0, {});
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(b.RecordFailure("192.0.2.7", "u" + std::to_string(i), 1000));
  }
  // A limit of 0 returns before anything is stored, so no source is even followed.
  EXPECT_EQ(b.tracked(), 0u);
}

TEST(SourceBlocks, AFloodOfSourcesStaysBounded) {
  SourceBlocks b(2, {});
  for (uint32_t i = 0; i < kMaxTrackedSources + 100; ++i) {
    const std::string source = "10." + std::to_string(i >> 16) + "." +
                               std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
    // One name per source stays below the limit of 2, so the table fills without a block.
    EXPECT_FALSE(b.RecordFailure(source, "alice", 1000 + i));
  }
  EXPECT_EQ(b.tracked(), kMaxTrackedSources);
  // The newest are still followed; the oldest gave way.
  EXPECT_TRUE(b.RecordFailure("10.0.32.99", "bob", 10000));
  EXPECT_FALSE(b.RecordFailure("10.0.0.0", "bob", 10001));
}

TEST(SourceBlocks, ClearEndsOneBlockOrAll) {
  SourceBlocks b(1, {});
  EXPECT_TRUE(b.RecordFailure("192.0.2.7", "a", 1000));
  EXPECT_TRUE(b.RecordFailure("192.0.2.8", "a", 1000));
  EXPECT_EQ(b.Blocks().size(), 2u);
  EXPECT_TRUE(b.Clear("192.0.2.7"));
  // The second clear finds no block left and says so.
  EXPECT_FALSE(b.Clear("192.0.2.7"));
  EXPECT_FALSE(b.IsBlocked("192.0.2.7", 1001));
  EXPECT_TRUE(b.IsBlocked("192.0.2.8", 1001));
  b.ClearAll();
  EXPECT_TRUE(b.Blocks().empty());
}

// A clear names the group as listed, or an address in it; a cleared
// source starts from no failures, so its next one does not block it again.
TEST(SourceBlocks, ClearSourceTakesTheGroupOrAnAddressOfIt) {
  struct Case {
    const char* blocked;
    const char* asked;
    const char* group;  // nullptr: nothing cleared
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2::9", "2001:db8:1:2::/64", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::9", "2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"local:alice", "local:alice", "local:alice"},
      {"192.0.2.7", "192.0.2.8", nullptr},
      {"2001:db8:1:2::9", "2001:db8:1:3::9", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    SourceBlocks b(2, {});
    ASSERT_FALSE(b.RecordFailure(c.blocked, "a", 1000));
    ASSERT_TRUE(b.RecordFailure(c.blocked, "b", 1000));
    // The marker text shows that a clear that finds nothing leaves *group untouched.
    std::string group = "unchanged";
    EXPECT_EQ(c.group != nullptr, b.ClearSource(c.asked, &group));
    EXPECT_EQ(c.group != nullptr ? c.group : "unchanged", group);
    // The block must be gone after a hit and still stand after a miss, such as a neighbouring
    // address or another /64.
    EXPECT_EQ(c.group == nullptr, b.IsBlocked(c.blocked, 1001));
    if (c.group != nullptr) {
      EXPECT_FALSE(b.RecordFailure(c.blocked, "c", 1002));
    }
  }
}

TEST(SourceBlocks, BlocksOutliveARestartThroughTheirText) {
  SourceBlocks b(1, {});
  // A block time of 100 puts the ends at 1100 and 1150, so the restored blocks can be told apart
  // by when they end.
  b.SetTimes(600, 100);
  ASSERT_TRUE(b.RecordFailure("192.0.2.7", "a", 1000));
  ASSERT_TRUE(b.RecordFailure("2001:db8:1:2::9", "a", 1050));
  const std::string text = b.Serialize();
  // The exact text is pinned because Restore must read it back in the next run. Lines come in the
  // order of the group text, not of the block times.
  EXPECT_EQ(text, "192.0.2.7 1000 1100 1\n2001:db8:1:2::/64 1050 1150 1\n");
  SourceBlocks again(1, {});
  // At 1099 the first block has one second left, so both lines are taken. The new object never had
  // SetTimes called: the ends come from the text.
  EXPECT_EQ(again.Restore(text, 1099), 2u);
  EXPECT_TRUE(again.IsBlocked("192.0.2.7", 1099));
  EXPECT_TRUE(again.IsBlocked("2001:db8:1:2::1", 1099));
  // Only the block that ends at 1100 is returned, which also shows that Restore set the time from
  // which Expire starts to look.
  ASSERT_EQ(again.Expire(1100).size(), 1u);
  // Over, damaged or doubled lines are passed over.
  SourceBlocks third(1, {});
  EXPECT_EQ(third.Restore("192.0.2.7 1000 1100 1\n"    // over at 1100
                          "192.0.2.8 1000 9999\n"      // a field short
                          "192.0.2.9 1000 9999 1 x\n"  // a field more
                          "192.0.2.10 2000 1500 1\n"   // ends before it began
                          "bad\x01name 1000 9999 1\n"
                          "192.0.2.11 1000 99999999999 1\n"
                          "192.0.2.12 1000 9999 3\n"
                          "192.0.2.12 1000 9999 3\n",
                          1100),
            1u);
  EXPECT_TRUE(third.IsBlocked("192.0.2.12", 1100));
  EXPECT_FALSE(third.IsBlocked("192.0.2.8", 1100));
}

}  // namespace
}  // namespace gravelock::service
