// StateKeeper on its own: what reaches the file and when, an intent on top
// of the last saved state, and the resumed run's intents taken once.
#include "service/state_keeper.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/file.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/temp_dir.h"
#include "service/activity_log.h"

namespace gravelock::service {
namespace {

using platform::ReadAll;

// Builds an intent as a resumed state would carry it, with a time the test picks instead of
// NoteIntent's clock reading. computer keeps the default of StateIntent, and snprintf cuts a name
// too long for t.user but still terminates it.
StateIntent Intent(StateIntent::Kind kind, const char* user, uint32_t time) {
  StateIntent t;
  t.kind = kind;
  std::snprintf(t.user, sizeof t.user, "%s", user);
  t.time = time;
  return t;
}

// The keeper starts without a writer, so a test that wants the file calls SetWriter first.
// Declaration order matters: log needs clock and opener, and keeper needs clock and log. In
// reverse, the writer is destroyed first, while the directory it writes to still exists.
struct StateKeeperTest : ::testing::Test {
  StateKeeperTest() : log(clock, opener, -1), keeper(clock, log) {
    clock.Set(1700000000);
    writer = std::make_unique<StateWriter>(dir.Join("state"));
  }
  // Save and an enable's intent only submit their bytes, so the flush must come before the read,
  // or the file could still hold an earlier state.
  SavedState OnDisk() {
    EXPECT_EQ(writer->Flush(), 0u);
    SavedState s;
    EXPECT_EQ(DecodeState(ReadAll(dir.Join("state")), &s, nullptr), StateDecode::kOk);
    return s;
  }
  // Save compares encoded bytes, so a different failure count is what makes two of these states
  // count as different.
  static SavedState State(uint32_t failures) {
    SavedState s;
    s.identity = "store-1";
    s.counters.passwordFailures = failures;
    return s;
  }

  platform::TempDir dir;
  platform::FakeClock clock;
  PlatformLogFileOpener opener;
  ActivityLog log;
  StateKeeper keeper;
  std::unique_ptr<StateWriter> writer;
};

TEST_F(StateKeeperTest, WithoutAWriterNothingIsWritten) {
  keeper.Save(State(1));
  keeper.NoteIntent(StateIntent::kDisable, "bob", "WKS1");
  keeper.Flush();
  EXPECT_FALSE(keeper.keeping());
  EXPECT_EQ(writer->writes(), 0u);
}

TEST_F(StateKeeperTest, TheSameStateIsHandedOverOnce) {
  keeper.SetWriter(writer.get());
  keeper.Save(State(1));
  EXPECT_EQ(writer->Flush(), 0u);
  // Encodes to the same bytes as savedBytes_, so Save returns before Submit. The first write is
  // already flushed, so a second one would raise the count to 2.
  keeper.Save(State(1));
  EXPECT_EQ(writer->Flush(), 0u);
  EXPECT_EQ(writer->writes(), 1u);
  keeper.Save(State(2));
  EXPECT_EQ(OnDisk().counters.passwordFailures, 2u);
  EXPECT_EQ(writer->writes(), 2u);
}

TEST_F(StateKeeperTest, AnIntentGoesOnTopOfTheLastSavedStateUntilTheNextSave) {
  keeper.SetWriter(writer.get());
  keeper.Save(State(4));
  // Moves 50 seconds past the fixture's start, so the time checked below can only come from the
  // clock reading inside NoteIntent.
  clock.Set(1700000050);
  keeper.NoteIntent(StateIntent::kDisable, "bob", "WKS1");
  // A disable's intent is on disk when NoteIntent returns.
  SavedState s;
  // Reads the file directly: OnDisk flushes first, which would hide a NoteIntent that returned
  // before its write was done.
  ASSERT_EQ(DecodeState(ReadAll(dir.Join("state")), &s, nullptr), StateDecode::kOk);
  ASSERT_EQ(s.intents.size(), 1u);
  EXPECT_EQ(s.intents[0].kind, StateIntent::kDisable);
  EXPECT_STREQ(s.intents[0].user, "bob");
  EXPECT_STREQ(s.intents[0].computer, "WKS1");
  EXPECT_EQ(s.intents[0].time, 1700000050u);
  EXPECT_EQ(s.counters.passwordFailures, 4u);
  // No Save came in between, so bob's intent is still in intents_ and is written again with
  // alice's, which makes two. The null computer is stored as an empty name.
  keeper.NoteIntent(StateIntent::kEnable, "alice", nullptr);
  EXPECT_EQ(OnDisk().intents.size(), 2u);
  // The next state has the changes behind it: no intent is left.
  keeper.Save(State(5));
  EXPECT_TRUE(OnDisk().intents.empty());
}

TEST_F(StateKeeperTest, ResumedIntentsStayInTheStateUntilTakenAndAreSettledOnce) {
  keeper.SetWriter(writer.get());
  keeper.Resume({Intent(StateIntent::kDisable, "Bob", 10), Intent(StateIntent::kEnable, "eve", 11),
                 Intent(StateIntent::kDisable, "carol", 12)});
  keeper.Save(State(1));
  EXPECT_EQ(OnDisk().intents.size(), 3u);
  EXPECT_TRUE(keeper.HasResumedIntent(StateIntent::kDisable, "BOB"));
  // The kind must match as well as the name: bob has only a disable.
  EXPECT_FALSE(keeper.HasResumedIntent(StateIntent::kEnable, "bob"));
  uint32_t time = 0;
  EXPECT_TRUE(keeper.TakeResumedIntent(StateIntent::kDisable, "bob", &time));
  EXPECT_EQ(time, 10u);
  // The first take erased the intent, so this one finds none and leaves time as it was.
  EXPECT_FALSE(keeper.TakeResumedIntent(StateIntent::kDisable, "bob", &time));
  keeper.Save(State(2));
  EXPECT_EQ(OnDisk().intents.size(), 2u);
  const std::vector<StateIntent> left = keeper.TakeUnsettled();
  ASSERT_EQ(left.size(), 2u);
  // Erasing Bob's intent and swapping the rest out both keep the order they were resumed in, so
  // eve comes before carol.
  EXPECT_STREQ(left[0].user, "eve");
  EXPECT_STREQ(left[1].user, "carol");
  EXPECT_TRUE(keeper.TakeUnsettled().empty());
  EXPECT_TRUE(keeper.resumedIntents().empty());
  keeper.Save(State(3));
  EXPECT_TRUE(OnDisk().intents.empty());
}

// Only Resume sets settlePending_, so without it TakeUnsettled returns an empty list at once.
TEST_F(StateKeeperTest, AFreshRunHasNothingToSettle) {
  EXPECT_TRUE(keeper.TakeUnsettled().empty());
  EXPECT_FALSE(keeper.HasResumedIntent(StateIntent::kDisable, "bob"));
}

}  // namespace
}  // namespace gravelock::service
