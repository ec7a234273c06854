// The state file: its bytes (every torn length, every changed byte and
// every field out of range refused), its store check and its writer; and a
// monitor going on from it: failures written while no service ran counted
// once, a kill between an account change and the next saved state, the
// forgive time counted from the disable.
#include "service/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/testing/temp_dir.h"
#include "service/testing/monitor_harness.h"

namespace gravelock::service {
namespace {

using platform::ReadAll;
using testing::MonitorHarness;

SavedState SampleState() {
  SavedState s;
  s.identity = "0123456789abcdef0123456789abcdef";
  s.counters.startTime = 1700000000;
  s.counters.accountsTracked = 3;
  s.counters.passwordFailures = 9;
  s.counters.totalDisabled = 1;
  s.counters.currentlyDisabled = 1;
  s.marker = AuditMarker{1234, 3, "bob", "WKS07", 2};
  s.fastSince = 1700000100;
  SavedRecord bob{0, WatchEntry{"bob", 3, 1700000100, 1700000100, "2001:d~370:7334"},
                  "2001:db8:85a3::8a2e:370:7334"};
  SavedRecord alice{7, WatchEntry{"alice", 1, 1700000050, 0, "WKS03"}};
  s.records = {bob, alice};
  StateIntent t;
  t.kind = StateIntent::kEnable;
  std::snprintf(t.user, sizeof t.user, "carol");
  t.time = 1700000200;
  s.intents = {t};
  s.place = std::string("cursor\0with a NUL", 17);
  return s;
}

void ExpectSame(const SavedState& a, const SavedState& b) {
  EXPECT_EQ(a.identity, b.identity);
  EXPECT_EQ(0, std::memcmp(&a.counters, &b.counters, sizeof a.counters));
  EXPECT_EQ(a.marker.markerTime, b.marker.markerTime);
  EXPECT_EQ(a.marker.markerType, b.marker.markerType);
  EXPECT_STREQ(a.marker.markerUser, b.marker.markerUser);
  EXPECT_STREQ(a.marker.markerComputer, b.marker.markerComputer);
  EXPECT_EQ(a.marker.markerCount, b.marker.markerCount);
  EXPECT_EQ(a.fastSince, b.fastSince);
  ASSERT_EQ(a.records.size(), b.records.size());
  for (size_t i = 0; i < a.records.size(); ++i) {
    EXPECT_EQ(a.records[i].slot, b.records[i].slot);
    EXPECT_EQ(0, std::memcmp(&a.records[i].entry, &b.records[i].entry, sizeof(WatchEntry)));
    EXPECT_STREQ(a.records[i].address, b.records[i].address);
  }
  ASSERT_EQ(a.intents.size(), b.intents.size());
  for (size_t i = 0; i < a.intents.size(); ++i) {
    EXPECT_EQ(a.intents[i].kind, b.intents[i].kind);
    EXPECT_STREQ(a.intents[i].user, b.intents[i].user);
    EXPECT_EQ(a.intents[i].time, b.intents[i].time);
  }
  EXPECT_EQ(a.place, b.place);
}

// The sample's place has a NUL inside, so this also shows that place is carried by its length and
// not as a C string.
TEST(StateFile, ReadsBackWhatWasWritten) {
  const SavedState s = SampleState();
  SavedState back;
  ASSERT_EQ(DecodeState(EncodeState(s), &back, nullptr), StateDecode::kOk);
  ExpectSame(s, back);
}

// What the earlier version wrote (format 1, no addresses) is read, its
// addresses empty; a format not yet known is damaged.
TEST(StateFile, TheEarlierFormatIsReadAndAnUnknownOneRefused) {
  const SavedState s = SampleState();
  SavedState back;
  std::string why;
  ASSERT_EQ(DecodeState(EncodeStateAs(s, 1), &back, &why), StateDecode::kOk) << why;
  EXPECT_EQ(back.format, 1u);
  SavedState expected = s;
  for (SavedRecord& r : expected.records) r.address[0] = '\0';
  ExpectSame(expected, back);
  ASSERT_EQ(DecodeState(EncodeState(s), &back, nullptr), StateDecode::kOk);
  EXPECT_EQ(back.format, kStateFormat);
  EXPECT_EQ(DecodeState(EncodeStateAs(s, kStateFormat + 1), &back, &why), StateDecode::kDamaged);
  EXPECT_EQ(why, "unknown format");
  EXPECT_EQ(DecodeState(EncodeStateAs(s, 0), &back, &why), StateDecode::kDamaged);
}

TEST(StateFile, TornAtEveryLengthIsRefused) {
  platform::TempDir dir;
  const std::string path = dir.Join("state");
  const std::string bytes = EncodeState(SampleState());
  // The sample encodes to 325 bytes, so lengths 0 to 324 are tried. Below 20 the header check
  // refuses the file, from 20 on the length field does. An empty file is damaged, not absent.
  for (size_t n = 0; n < bytes.size(); ++n) {
    ASSERT_EQ(platform::ReplaceFileAtomically(path, bytes.substr(0, n)), 0u);
    SavedState out;
    out.identity = "untouched";
    std::string why;
    ASSERT_EQ(LoadStateFile(path, SampleState().identity, &out, &why), StateLoad::kDamaged)
        << "length " << n;
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(out.identity, "untouched");  // nothing taken from a damaged file
  }
  // One byte too many is refused as well, and the exact bytes are then accepted, so the refusals
  // above come from the length and not from the path or the identity.
  ASSERT_EQ(platform::ReplaceFileAtomically(path, bytes + "x"), 0u);
  SavedState out;
  EXPECT_EQ(LoadStateFile(path, SampleState().identity, &out, nullptr), StateLoad::kDamaged);
  ASSERT_EQ(platform::ReplaceFileAtomically(path, bytes), 0u);
  EXPECT_EQ(LoadStateFile(path, SampleState().identity, &out, nullptr), StateLoad::kResumed);
}

TEST(StateFile, AnyChangedByteIsRefused) {
  const std::string bytes = EncodeState(SampleState());
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The lowest and the highest bit of the byte. In the first 20 bytes the magic, format, length
    // or checksum comparison refuses the change; from byte 20 on the checksum of the body does.
    for (uint8_t flip : {0x01, 0x80}) {
      std::string bad = bytes;
      bad[i] = static_cast<char>(bad[i] ^ flip);
      SavedState out;
      EXPECT_EQ(DecodeState(bad, &out, nullptr), StateDecode::kDamaged) << "byte " << i;
    }
  }
}

// The state is spoiled before encoding, so length and checksum are right and nothing but the
// decoder's field checks can refuse it. This relies on EncodeState writing bad values as they
// stand.
TEST(StateFile, FieldsOutOfTheirRangeAreRefused) {
  struct Case {
    const char* what;
    void (*spoil)(SavedState*);
  };
  // Slot 500 is the first one past the table. Kind(9) can be written because the enum has a fixed
  // underlying type.
  const Case cases[] = {
      {"slot past the table", [](SavedState* s) { s->records[1].slot = kWatchTableSize; }},
      {"slot twice", [](SavedState* s) { s->records[1].slot = s->records[0].slot; }},
      {"record without a name", [](SavedState* s) { s->records[0].entry.userName[0] = '\0'; }},
      {"intent without a name", [](SavedState* s) { s->intents[0].user[0] = '\0'; }},
      {"unknown intent", [](SavedState* s) { s->intents[0].kind = StateIntent::Kind(9); }},
  };
  for (const Case& c : cases) {
    SavedState s = SampleState();
    c.spoil(&s);
    SavedState out;
    EXPECT_EQ(DecodeState(EncodeState(s), &out, nullptr), StateDecode::kDamaged) << c.what;
  }
}

TEST(StateFile, AnotherStoresStateIsRefused) {
  platform::TempDir dir;
  const std::string path = dir.Join("state");
  ASSERT_EQ(platform::ReplaceFileAtomically(path, EncodeState(SampleState())), 0u);
  SavedState out;
  std::string why;
  EXPECT_EQ(LoadStateFile(path, "fedcba9876543210fedcba9876543210", &out, &why),
            StateLoad::kOtherStore);
  EXPECT_EQ(why, "it belongs to another store");
  // The file was sound and fully decoded, yet its two records must not reach the caller.
  EXPECT_TRUE(out.records.empty());
  // A store without an identity takes no state at all.
  EXPECT_EQ(LoadStateFile(path, "", &out, nullptr), StateLoad::kOtherStore);
  // A missing file is reported before the identity matters.
  EXPECT_EQ(LoadStateFile(dir.Join("none"), "x", &out, nullptr), StateLoad::kNone);
}

// A state another user could have written is never taken, even a sound one
// of this very store, and *why names the path and what is wrong with it.
TEST(StateFile, AStateOthersCouldHaveWrittenIsRefused) {
  struct Case {
    const char* what;
    bool needsRoot;  // chown to another user
    void (*spoil)(const std::string& dir, const std::string& file);
    const char* why;  // the end of *why
  };
  const Case cases[] = {
      {"file others can write", false,
       [](const std::string&, const std::string& file) { ASSERT_EQ(chmod(file.c_str(), 0666), 0); },
       "has mode 0666, so other users can write it"},
      {"file its group can write", false,
       [](const std::string&, const std::string& file) { ASSERT_EQ(chmod(file.c_str(), 0620), 0); },
       "has mode 0620, so other users can write it"},
      {"directory others can write", false,
       [](const std::string& dir, const std::string&) { ASSERT_EQ(chmod(dir.c_str(), 0777), 0); },
       "has mode 0777, so other users can write in it"},
      {"directory others can write, sticky", false,
       [](const std::string& dir, const std::string&) { ASSERT_EQ(chmod(dir.c_str(), 01777), 0); },
       "has mode 1777, so other users can write in it"},
      {"file of another user", true,
       [](const std::string&, const std::string& file) {
         ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
       },
       ", not to uid 0"},
      {"directory of another user", true,
       [](const std::string& dir, const std::string&) {
         ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
       },
       ", not to uid 0 or root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && geteuid() != 0) continue;
    platform::TempDir temp;
    const std::string dir = temp.Join("state");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string path = dir + "/gravemon.state";
    ASSERT_EQ(platform::ReplaceFileAtomically(path, EncodeState(SampleState())), 0u);
    SavedState out;
    std::string why;
    ASSERT_EQ(LoadStateFile(path, SampleState().identity, &out, &why), StateLoad::kResumed);
    c.spoil(dir, path);
    out = SavedState{};
    EXPECT_EQ(LoadStateFile(path, SampleState().identity, &out, &why), StateLoad::kUntrusted);
    EXPECT_EQ(why.rfind(dir, 0), 0u) << why;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_TRUE(out.records.empty());
  }
  // No file yet in a directory others can write: refused too, since the
  // file written there next could be replaced.
  platform::TempDir temp;
  ASSERT_EQ(chmod(temp.path().c_str(), 0777), 0);
  std::string why;
  SavedState out;
  EXPECT_EQ(LoadStateFile(temp.Join("none"), "x", &out, &why), StateLoad::kUntrusted);
  EXPECT_NE(why.find("has mode 0777"), std::string::npos) << why;
}

TEST(StateFile, WriterLeavesTheNewestStateAndNoTemporaryFiles) {
  platform::TempDir dir;
  const std::string path = dir.Join("state");
  // What writers killed mid-write left behind, and files that only look so.
  std::ofstream(path + ".Ab12Cd") << EncodeState(SampleState()).substr(0, 30);
  // An empty leftover, as from a writer killed before its first byte.
  std::ofstream(path + ".Ef34Gh") << "";
  // "backup" has six letters, so this name passes the writer's name test and the file survives by
  // its content alone. "keep" below is already too short.
  std::ofstream(path + ".backup") << "a user's notes";
  std::ofstream(path + ".keep") << "not ours";
  {
    StateWriter writer(path);
    // The writer does not look at the bytes, so plain text will do. States may be passed over
    // while a write is running, hence anything from 1 to 50 writes, but the last one must be on
    // disk after Flush.
    for (int i = 0; i < 50; ++i) writer.Submit("state " + std::to_string(i));
    EXPECT_EQ(writer.Flush(), 0u);
    EXPECT_EQ(ReadAll(path), "state 49");
    EXPECT_GE(writer.writes(), 1u);
    EXPECT_LE(writer.writes(), 50u);
    EXPECT_EQ(writer.SubmitAndWait("last"), 0u);
    EXPECT_EQ(ReadAll(path), "last");
  }
  // The clean-up happened in the constructor; the files are looked at here, after the writer has
  // ended.
  EXPECT_FALSE(std::ifstream(path + ".Ab12Cd").good());
  EXPECT_FALSE(std::ifstream(path + ".Ef34Gh").good());
  EXPECT_TRUE(std::ifstream(path + ".backup").good());
  EXPECT_TRUE(std::ifstream(path + ".keep").good());
}

// ---- a monitor going on from its state ----

struct ResumeTest : ::testing::Test {
  // With these settings the third failure disables an account and ten minutes forgive it; the
  // counts and clock steps below rest on both. The save at the end gives every test a base state
  // with no failures in it.
  ResumeTest() : h({"/E=3", "/F=10"}) {
    h.lan.AddUser("bob");
    h.lan.AddUser("alice");
    writer = std::make_unique<StateWriter>(h.dir + "/state");
    h.monitor->SetStateWriter(writer.get());
    h.monitor->SaveState();
  }
  // The state on disk as a killed service leaves it.
  SavedState Killed() {
    // Without the wait the file could still hold an older state than the last one handed over.
    EXPECT_EQ(writer->Flush(), 0u);
    SavedState s;
    EXPECT_EQ(DecodeState(ReadAll(h.dir + "/state"), &s, nullptr), StateDecode::kOk);
    // From here on the old monitor hands nothing more to the writer, as if its process were gone.
    h.monitor->SetStateWriter(nullptr);
    return s;
  }
  // A new service on the same domain, log and clock, going on from s.
  std::unique_ptr<Monitor> Restart(const SavedState& s) {
    // The new monitor gets no writer, so the state it resumes from stays as the test took it.
    auto m = std::make_unique<Monitor>(h.clock, h.lan, h.timer, h.log, h.hevCheck, h.hevCommand);
    m->SetSettings(h.settings());
    m->StartClock();
    // Called after StartClock; the first test below expects the saved start time to be in force
    // once both have run.
    EXPECT_EQ(m->Resume(s), static_cast<uint32_t>(s.records.size()));
    return m;
  }
  // One wake-up of the main loop for an audit check. The ASSERT ends this helper, not the calling
  // test.
  void Check(Monitor& m) { ASSERT_EQ(m.HandleWakeup(0, kCheckUserValue), LoopOutcome::kContinue); }

  MonitorHarness h;
  std::unique_ptr<StateWriter> writer;
};

TEST_F(ResumeTest, FailuresWrittenWhileNoServiceRanAreCountedOnce) {
  h.Fail("bob");
  h.Fail("alice");
  Check(*h.monitor);
  const uint32_t startTime = h.counters().startTime;
  const SavedState s = Killed();
  h.Fail("bob");  // while no service runs
  h.Fail("bob");
  h.clock.Advance(60);
  // Bob has one failure in the saved state and two in the trail since: the first pass must bring
  // him to 3 and disable him, and the second must add nothing. With alice's one that makes 4
  // failures for 2 tracked accounts.
  auto m = Restart(s);
  EXPECT_EQ(m->data().counters.startTime, startTime);
  Check(*m);
  Check(*m);
  const ServiceCounters& c = m->data().counters;
  EXPECT_EQ(c.passwordFailures, 4u);
  EXPECT_EQ(c.accountsTracked, 2u);
  EXPECT_EQ(c.totalDisabled, 1u);
  EXPECT_TRUE(h.lan.IsDisabled("bob"));
  EXPECT_EQ(m->data().table[m->FindExact("bob")].failureCount, 3u);
}

TEST_F(ResumeTest, KillBetweenDisableAndSavedStateCountsTheDisableOnce) {
  h.Fail("bob");
  h.Fail("bob");
  h.Fail("bob");
  // The pass disables bob; the service dies before its state moves on.
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  ASSERT_TRUE(h.lan.IsDisabled("bob"));
  const uint32_t disabledAt = h.data().table[h.monitor->FindExact("bob")].disabledTime;
  const SavedState s = Killed();
  EXPECT_EQ(s.counters.passwordFailures, 0u);
  ASSERT_EQ(s.intents.size(), 1u);
  EXPECT_STREQ(s.intents[0].user, "bob");
  h.clock.Advance(30);
  auto m = Restart(s);
  // The saved marker is older than the three failures, so the pass reads them again and reaches
  // the limit again. The saved intent is what tells it that the account is disabled already by
  // this service.
  Check(*m);
  const ServiceCounters& c = m->data().counters;
  EXPECT_EQ(c.passwordFailures, 3u);
  EXPECT_EQ(c.totalDisabled, 1u);
  EXPECT_EQ(c.currentlyDisabled, 1u);
  const int slot = m->FindExact("bob");
  ASSERT_GE(slot, 0);
  // Not taken for somebody else's disable, and forgiven from the real one.
  EXPECT_EQ(m->data().table[slot].disabledTime, disabledAt);
  // One second past the ten minutes, counted from the real disable. Had the restart set the time
  // 30 seconds later, bob would still be disabled here.
  h.clock.Set(disabledAt + 10 * 60 + 1);
  Check(*m);
  EXPECT_FALSE(h.lan.IsDisabled("bob"));
  EXPECT_EQ(m->data().counters.forgiveTimeouts, 1u);
  EXPECT_EQ(m->data().counters.currentlyDisabled, 0u);
}

// What the state file holds when the LAN Server is asked to change an
// account: a disable's intent is already on disk; an account the backend
// never changes (root under a flood of its failures) gets none, so none
// of its failures waits for a state write, and its refusal is still
// logged at each one.
TEST_F(ResumeTest, AnIntentIsOnDiskBeforeEachDisableAndNoneForAnAccountNeverChanged) {
  h.lan.AddUser("root");
  ASSERT_TRUE(h.lan.NeverChange("root"));
  ASSERT_EQ(writer->Flush(), 0u);
  std::vector<std::vector<std::string>> intentsAtChange;
  h.lan.SetHook([&](lanserver::FakeLanServer::Op op) {
    if (op != lanserver::FakeLanServer::Op::kUserSetInfo) return;
    SavedState on;
    std::vector<std::string> names;
    EXPECT_EQ(DecodeState(ReadAll(h.dir + "/state"), &on, nullptr), StateDecode::kOk);
    for (const StateIntent& t : on.intents) names.emplace_back(t.user);
    intentsAtChange.push_back(names);
  });
  const uint64_t writesBefore = writer->writes();
  for (int i = 0; i < 3; ++i) h.Fail("root");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  h.Fail("root");  // and again in the next pass: asked, still no intent
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(writer->writes(), writesBefore);
  for (int i = 0; i < 3; ++i) h.Fail("bob");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  EXPECT_EQ(intentsAtChange, (std::vector<std::vector<std::string>>{{}, {}, {"bob"}}));
  EXPECT_FALSE(h.lan.IsDisabled("root"));
  EXPECT_TRUE(h.lan.IsDisabled("bob"));
  const std::vector<std::string> lines = h.NewMessages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Unable to disable User root"), 2);
  h.lan.SetHook({});
}

TEST_F(ResumeTest, DisableTheTrailDoesNotMakeAgainKeepsItsRecord) {
  h.Fail("bob");
  h.Fail("bob");
  h.Fail("bob");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  const SavedState s = Killed();
  h.lan.ClearAudit();  // the entries are gone: the pass cannot make it again
  // Drops the lines logged so far. It stands before Restart, so a line logged by Resume would
  // count in the comparison below.
  h.NewMessages();
  auto m = Restart(s);
  Check(*m);
  EXPECT_EQ(h.NewMessages(), std::vector<std::string>{"User Account bob Disabled Before Restart"});
  const int slot = m->FindExact("bob");
  ASSERT_GE(slot, 0);
  // Neither free of a disable nor marked INACTIVE: the record must keep a real time for the
  // forgive sweep to count from, as the step of 601 seconds below shows.
  EXPECT_NE(m->data().table[slot].disabledTime, 0u);
  EXPECT_NE(m->data().table[slot].disabledTime, INACTIVE);
  EXPECT_EQ(m->data().counters.currentlyDisabled, 1u);
  h.clock.Advance(10 * 60 + 1);
  Check(*m);
  EXPECT_FALSE(h.lan.IsDisabled("bob"));
}

TEST_F(ResumeTest, KillBetweenEnableAndSavedStateCountsTheEnableOnce) {
  h.Fail("bob");
  h.Fail("bob");
  h.Fail("bob");
  Check(*h.monitor);
  ASSERT_TRUE(h.lan.IsDisabled("bob"));
  h.clock.Advance(10 * 60 + 1);
  // The sweep is called directly as well: on disk bob is still disabled, with the begun enable as
  // an intent beside him.
  h.monitor->ForgiveSweep();  // enables bob; no state saved after it
  ASSERT_FALSE(h.lan.IsDisabled("bob"));
  const SavedState s = Killed();
  auto m = Restart(s);
  h.NewMessages();
  Check(*m);
  // Exactly one line: the enable is reported as the service's own, counted as a forgive and not as
  // an external reset, and bob's record is released.
  EXPECT_EQ(h.NewMessages(), std::vector<std::string>{"User Account bob Enabled"});
  EXPECT_EQ(m->data().counters.forgiveTimeouts, 1u);
  EXPECT_EQ(m->data().counters.clearedExternally, 0u);
  EXPECT_EQ(m->data().counters.currentlyDisabled, 0u);
  EXPECT_LT(m->FindExact("bob"), 0);
}

TEST_F(ResumeTest, AccountEnabledMeanwhileIsResetExternallyAtItsNextFailure) {
  h.Fail("bob");
  h.Fail("bob");
  h.Fail("bob");
  Check(*h.monitor);
  const SavedState s = Killed();
  ASSERT_TRUE(h.lan.SetUserFlags("bob", 0));  // an administrator enables bob
  // More than kExternalResetGraceSeconds (5), since an earlier failure would be taken for the
  // disable still settling.
  h.clock.Advance(30);
  auto m = Restart(s);
  h.Fail("bob");
  h.NewMessages();
  Check(*m);
  const std::vector<std::string> lines = h.NewMessages();
  // Searched for rather than compared whole, because the pass may log other lines for the same
  // failure.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "User Account bob Was Reset Externally"),
            lines.end());
  EXPECT_EQ(m->data().counters.clearedExternally, 1u);
}

TEST_F(ResumeTest, RecentFailuresKeepTheFastPeriod) {
  h.Fail("alice");
  Check(*h.monitor);
  const SavedState s = Killed();
  // The shared timer is put back to the normal 30000 ms, so a period of 5000 afterwards can come
  // from Restart alone.
  h.timer.Stop();
  ASSERT_EQ(h.timer.Start(30000), 0u);
  h.clock.Advance(100);
  auto m = Restart(s);
  EXPECT_EQ(h.timer.period, 5000u);
  EXPECT_EQ(m->FastCheck(), 1u);
  // An old fast period is not taken up again.
  h.timer.Stop();
  ASSERT_EQ(h.timer.Start(30000), 0u);
  // Together with the 100 seconds above, 700 have passed since the failure in the same saved
  // state, more than the 600 that fast checking lasts.
  h.clock.Advance(kFastCheckSeconds);
  auto late = Restart(s);
  EXPECT_EQ(h.timer.period, 30000u);
  EXPECT_EQ(late->FastCheck(), 0u);
}

TEST_F(ResumeTest, NothingChangedWritesNothing) {
  h.Fail("alice");
  Check(*h.monitor);
  ASSERT_EQ(writer->Flush(), 0u);
  // Taken after Flush, so the write for alice's failure is already counted and cannot show up
  // later as a false change.
  const uint64_t before = writer->writes();
  for (int i = 0; i < 10; ++i) Check(*h.monitor);
  ASSERT_EQ(writer->Flush(), 0u);
  EXPECT_EQ(writer->writes(), before);
}

TEST(StateKeeping, AStateThatCannotBeWrittenIsLoggedOnceAndTheServiceGoesOn) {
  MonitorHarness h({"/E=3"});
  h.lan.AddUser("bob");
  // The directory does not exist, so the writer's clean-up finds nothing to open and its writes
  // fail until mkdir below.
  const std::string dir = h.dir + "/missing";
  StateWriter writer(dir + "/state");
  h.monitor->SetStateWriter(&writer);
  h.NewMessages();
  // Three failures reach the limit while no state can be saved. Flush lets each write end before
  // the next wake-up, so the monitor has several failed writes to notice but may log just one
  // line.
  for (int i = 0; i < 3; ++i) {
    h.Fail("bob");
    ASSERT_EQ(h.monitor->HandleWakeup(0, kCheckUserValue), LoopOutcome::kContinue);
    (void)writer.Flush();
  }
  EXPECT_TRUE(h.lan.IsDisabled("bob"));  // protection went on
  std::vector<std::string> lines = h.NewMessages();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.rfind("Error ", 0) == 0 &&
                                   l.find(" Writing State File ") != std::string::npos;
                          }),
            1);
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  h.clock.Advance(1);
  h.Fail("bob");
  ASSERT_EQ(h.monitor->HandleWakeup(0, kCheckUserValue), LoopOutcome::kContinue);
  (void)writer.Flush();
  // Writing runs on another thread, so its success can be noticed at a later wake-up than the one
  // that handed the state over. The Flush above makes sure it has ended by this one.
  h.Fail("bob");
  ASSERT_EQ(h.monitor->HandleWakeup(0, kCheckUserValue), LoopOutcome::kContinue);
  lines = h.NewMessages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "State File Written Again"), lines.end());
  SavedState s;
  EXPECT_EQ(DecodeState(ReadAll(dir + "/state"), &s, nullptr), StateDecode::kOk);
  // The writer is declared after the harness and so destroyed before it; the monitor must not keep
  // a pointer to it.
  h.monitor->SetStateWriter(nullptr);
}

}  // namespace
}  // namespace gravelock::service

namespace gravelock::service {
namespace {

// A failure's whole source address is kept in the record, goes to the
// state file and comes back with it; a state of the earlier format is
// taken (without addresses) and the next save writes the current one.
TEST_F(ResumeTest, TheWholeSourceAddressIsKeptAndTheEarlierFormatTakenOver) {
  const std::string whole = "2001:db8:85a3::8a2e:370:7334";
  ASSERT_TRUE(h.lan.AppendAudit(++h.auditTime, lanserver::AE_BADPW, "bob", "2001:d~370:7334",
                                whole.c_str()));
  Check(*h.monitor);
  WatchEntry e;
  std::string address;
  ASSERT_TRUE(h.monitor->CopyEntry(h.monitor->FindExact("bob"), &e, &address));
  EXPECT_STREQ(e.computerName, "2001:d~370:7334");
  EXPECT_EQ(address, whole);
  SavedState s = Killed();
  ASSERT_EQ(s.records.size(), 1u);
  EXPECT_STREQ(s.records[0].address, whole.c_str());
  auto m = Restart(s);
  ASSERT_TRUE(m->CopyEntry(m->FindExact("bob"), &e, &address));
  EXPECT_EQ(address, whole);

  // The earlier version's file: resumed, then written in the current format.
  ASSERT_EQ(platform::ReplaceFileAtomically(h.dir + "/state", EncodeStateAs(s, 1)), 0u);
  SavedState old;
  ASSERT_EQ(DecodeState(ReadAll(h.dir + "/state"), &old, nullptr), StateDecode::kOk);
  EXPECT_EQ(old.format, 1u);
  auto again = Restart(old);
  StateWriter next(h.dir + "/state");
  again->SetStateWriter(&next);
  again->SaveState();
  ASSERT_EQ(next.Flush(), 0u);
  SavedState now;
  ASSERT_EQ(DecodeState(ReadAll(h.dir + "/state"), &now, nullptr), StateDecode::kOk);
  EXPECT_EQ(now.format, kStateFormat);
  ASSERT_EQ(now.records.size(), 1u);
  EXPECT_STREQ(now.records[0].entry.userName, "bob");
  EXPECT_STREQ(now.records[0].address, "");
  again->SetStateWriter(nullptr);
}

}  // namespace
}  // namespace gravelock::service
