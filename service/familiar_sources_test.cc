// Familiar sources: grouping, the days, the bounds, and the text form.
#include "service/familiar_sources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gravelock::service {
namespace {

// Checks the table through its public methods with made-up times, so no test waits or reads a
// clock. The cases cover how sources fall into groups, the exact second a pair lapses, which
// sources give way at the bound per account, and which lines Restore takes.
constexpr uint32_t kDay = 86400;

TEST(FamiliarSources, ALogonMakesItsSourceGroupFamiliarForTheDays) {
  FamiliarSources f(30);
  EXPECT_TRUE(f.Record("Alice", "2001:db8:1:2::7", 1000));
  EXPECT_FALSE(f.Record("alice", "2001:db8:1:2:ffff::1", 2000));  // the same /64, seen again
  EXPECT_TRUE(f.Record("alice", "192.0.2.7", 1000));
  EXPECT_EQ(f.entries(), 2u);
  // Asking in capitals finds the same account, and the repeated /64 is listed once.
  EXPECT_EQ(f.Groups("ALICE", 3000), (std::vector<std::string>{"2001:db8:1:2::/64", "192.0.2.7"}));
  EXPECT_TRUE(f.IsFamiliar("ALICE", "2001:db8:1:2:aaaa::1", 3000));
  EXPECT_TRUE(f.IsFamiliar("alice", "::ffff:192.0.2.7", 3000));
  EXPECT_FALSE(f.IsFamiliar("alice", "192.0.2.8", 3000));
  EXPECT_FALSE(f.IsFamiliar("bob", "192.0.2.7", 3000));
  // The days count from the last logon from there.
  EXPECT_TRUE(f.IsFamiliar("alice", "2001:db8:1:2::7", 2000 + 30 * kDay - 1));
  // The second logon moved the last time to 2000, so the pair lapses exactly 30 days after that,
  // not after 1000.
  EXPECT_FALSE(f.IsFamiliar("alice", "2001:db8:1:2::7", 2000 + 30 * kDay));
  EXPECT_EQ(f.Expire(2000 + 30 * kDay), 2u);
  EXPECT_EQ(f.entries(), 0u);
}

TEST(FamiliarSources, EachAccountKeepsItsNewestSources) {
  FamiliarSources f(30);
  for (uint32_t i = 0; i < kMaxFamiliarPerAccount + 4; ++i) {
    EXPECT_TRUE(f.Record("alice", "10.0.0." + std::to_string(i), 1000 + i));
  }
  EXPECT_EQ(f.entries(), kMaxFamiliarPerAccount);
  EXPECT_FALSE(f.IsFamiliar("alice", "10.0.0.3", 5000));  // the oldest went
  EXPECT_TRUE(f.IsFamiliar("alice", "10.0.0.4", 5000));
  EXPECT_TRUE(f.IsFamiliar("alice", "10.0.0.19", 5000));
}

TEST(FamiliarSources, TheTextFormOutlivesARestart) {
  FamiliarSources f(30);
  f.Record("alice", "192.0.2.7", 1000);
  f.Record("alice", "2001:db8:1:2::7", 1001);
  f.Record("bob", "local:bob", 1002);
  const std::string text = f.Serialize();
  // Accounts come in name order, and each one's groups in the order they were recorded.
  EXPECT_EQ(text, "alice 192.0.2.7 1000\nalice 2001:db8:1:2::/64 1001\nbob local:bob 1002\n");
  FamiliarSources again(30);
  EXPECT_EQ(again.Restore(text, 2000), 3u);
  EXPECT_TRUE(again.IsFamiliar("alice", "2001:db8:1:2::99", 2000));
  EXPECT_TRUE(again.IsFamiliar("bob", "local:bob", 2000));
  FamiliarSources third(30);
  // Only the first line is taken. For dave, 1 + 30 days equals the time given, which is already
  // too late.
  EXPECT_EQ(third.Restore("alice 192.0.2.7 1000\n"
                          "alice 192.0.2.7 1000\n"         // twice
                          "carol 192.0.2.9\n"              // a field short
                          "carol 192.0.2.9 5 x\n"          // a field more
                          "carol 192.0.2.9 99999999999\n"  // past 32 bits
                          "carol\x01 192.0.2.9 1000\n"     // not printable
                          "dave 192.0.2.9 1\n",            // over
                          1 + 30 * kDay),
            1u);
  EXPECT_EQ(third.entries(), 1u);
}

}  // namespace
}  // namespace gravelock::service
