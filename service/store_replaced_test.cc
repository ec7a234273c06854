// The service against a real embedded store that is deleted and made
// again, or replaced by another file, while it runs: the new store is
// opened, the change logged once, and its failures are counted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "lanserver/embedded/embedded_domain.h"
#include "platform/events.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/temp_dir.h"
#include "service/activity_log.h"
#include "service/monitor.h"
#include "service/options.h"
#include "service/testing/fake_check_timer.h"
#include "service/testing/monitor_harness.h"

namespace gravelock::service {
namespace {

using lanserver::EmbeddedDomain;
using Lines = std::vector<std::string>;

// Returns null when Create fails, after recording the failure, so callers that go on to use the
// store assert on it first. bob starts with no flags set, so a later UF_ACCOUNTDISABLE comes from
// the monitor.
std::unique_ptr<EmbeddedDomain> MakeStore(const std::string& path, bool force) {
  std::unique_ptr<EmbeddedDomain> d;
  std::string message;
  EXPECT_EQ(EmbeddedDomain::Create(path, "CORP", "DC1", force, &d, &message), 0u) << message;
  if (d) {
    EXPECT_EQ(d->AddAccount("bob", lanserver::USER_PRIV_USER, 0), 0u);
  }
  return d;
}

// An account that cannot be read counts as not disabled, so a true result shows both that the
// store answered and that the flag is set.
bool Disabled(EmbeddedDomain& d, const char* user) {
  EmbeddedDomain::Account a;
  return d.GetAccount(user, &a) == 0 && (a.flags & lanserver::UF_ACCOUNTDISABLE) != 0;
}

// Two connections to one file: tests write failures through store while the monitor works through
// service. The monitor holds references to service, timer, log and the events, so it is declared
// after them and destroyed before them. The directory is declared first and goes last.
struct StoreHarness {
  StoreHarness() : log(clock, opener, -1) {
    store = MakeStore(path, false);
    std::string message;
    EXPECT_EQ(EmbeddedDomain::Open(path, &service, &message), 0u) << message;
    EXPECT_EQ(hevCheck.Create(), 0u);
    EXPECT_EQ(hevCommand.Create(), 0u);
    monitor = std::make_unique<Monitor>(clock, *service, timer, log, hevCheck, hevCommand);
    std::string location = "/L=" + dir.Join("GraveMON.LOG");
    // The tests append three failures to a new store before they expect bob to be disabled.
    const char* argv[] = {"gravemon", "/E=3", location.c_str()};
    ServiceSettings s;
    EXPECT_EQ(ParseOptions(3, argv, &s), OptionsResult::kOk);
    monitor->SetSettings(s);
    monitor->StartClock();
    EXPECT_EQ(monitor->InitAuditMarker(), 0u);
    EXPECT_EQ(monitor->OpenLogFile(), 0u);
  }
  ~StoreHarness() { log.Close(); }
  // The audit time runs apart from the fake clock and rises with every entry, across stores too:
  // the first entry is 1001, and the next is 1002 even if it goes to a new file.
  void Fail(EmbeddedDomain& d) {
    EXPECT_EQ(d.AppendAudit(++auditTime, lanserver::AE_BADPW, "bob", "WKS1"), 0u);
  }
  // Runs one check on the test's own thread by handing the monitor its wakeup directly, since the
  // fake timer posts nothing.
  void Check() {
    clock.Advance(5);
    ASSERT_EQ(monitor->HandleWakeup(0, kCheckUserValue), LoopOutcome::kContinue);
  }
  // Returns the lines past the first seen ones and moves seen to the end. A call whose result is
  // dropped skips what was logged so far.
  Lines NewMessages() {
    Lines all = testing::ReadLogMessages(log.path());
    Lines fresh(all.begin() + static_cast<long>(seen), all.end());
    seen = all.size();
    return fresh;
  }

  platform::TempDir dir;
  const std::string path = dir.Join("domain.db");
  std::unique_ptr<EmbeddedDomain> store;    // as domainctl would write it
  std::unique_ptr<EmbeddedDomain> service;  // the service's connection
  platform::FakeClock clock{1700000000};
  testing::FakeCheckTimer timer;
  testing::SwitchableOpener opener;
  ActivityLog log;
  platform::EventSem hevCheck;
  platform::EventSem hevCommand;
  std::unique_ptr<Monitor> monitor;
  uint32_t auditTime = 1000;
  size_t seen = 0;
};

TEST(StoreReplaced, DeletedAndMadeAgainIsOpenedAndProtected) {
  StoreHarness h;
  h.Fail(*h.store);
  h.Check();
  ASSERT_EQ(h.monitor->data().counters.passwordFailures, 1u);
  // rm, then domainctl init: the service still holds the deleted file.
  ASSERT_EQ(unlink(h.path.c_str()), 0);
  // Closes the test's connection, so of the harness's two only the service's still holds the
  // unlinked file, which stays readable while it is open.
  h.store.reset();
  h.NewMessages();
  h.Check();
  // The second check finds the same missing file and must add no line.
  h.Check();
  EXPECT_EQ(h.NewMessages(), Lines{"Domain Store Missing, Old Store Still Read"});
  h.store = MakeStore(h.path, false);
  ASSERT_NE(h.store, nullptr);
  for (int i = 0; i < 3; ++i) h.Fail(*h.store);
  h.Check();
  // Only the first and last lines are pinned: the store is reopened before its entries are read,
  // and what is logged between them is left open.
  const Lines lines = h.NewMessages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Domain Store Replaced, New Store Opened");
  EXPECT_EQ(lines.back(), "Audit Log Changed, 3 Entries Read As New");
  // Read through the new store's connection, so the disable went to the new file and not to the
  // deleted one.
  EXPECT_TRUE(Disabled(*h.store, "bob"));
  h.Check();
  EXPECT_EQ(h.NewMessages(), Lines{});
}

TEST(StoreReplaced, AnotherFileMovedInIsOpened) {
  StoreHarness h;
  const std::string other = h.dir.Join("other.db");
  std::unique_ptr<EmbeddedDomain> next = MakeStore(other, false);
  ASSERT_NE(next, nullptr);
  for (int i = 0; i < 3; ++i) h.Fail(*next);
  // Closed before the move, so no connection of the test's is using these files under their old
  // names.
  next.reset();
  ASSERT_EQ(rename(other.c_str(), h.path.c_str()), 0);
  // In SQLite's write-ahead mode, committed rows can still be in the -wal file, so moving only the
  // main file could leave the three failures behind.
  ASSERT_EQ(rename((other + "-wal").c_str(), (h.path + "-wal").c_str()), 0);
  ASSERT_EQ(rename((other + "-shm").c_str(), (h.path + "-shm").c_str()), 0);
  h.NewMessages();
  h.Check();
  EXPECT_EQ(h.NewMessages().front(), "Domain Store Replaced, New Store Opened");
  std::string message;
  // h.store still has the file that was replaced, so bob is looked up through a fresh connection
  // to the path.
  ASSERT_EQ(EmbeddedDomain::Open(h.path, &next, &message), 0u) << message;
  EXPECT_TRUE(Disabled(*next, "bob"));
}

TEST(StoreReplaced, ReplacementThatCannotBeOpenedIsLoggedOnceAndTriedAgain) {
  StoreHarness h;
  h.store.reset();
  // rm domain.db*, and something else in its place.
  for (const char* suffix : {"", "-wal", "-shm"}) ASSERT_EQ(unlink((h.path + suffix).c_str()), 0);
  {
    FILE* f = fopen(h.path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("not a store", f);
    fclose(f);
  }
  h.NewMessages();
  h.Check();
  // Still the same unusable file: the failure must not be logged a second time.
  h.Check();
  EXPECT_EQ(h.NewMessages(), Lines{"Domain Store Replaced, New Store Not Opened (Code 2247)"});
  ASSERT_EQ(unlink(h.path.c_str()), 0);
  h.store = MakeStore(h.path, false);
  // One check is enough, so the earlier failure did not end the attempts. The new store has no
  // failures, so no audit line follows.
  h.Check();
  EXPECT_EQ(h.NewMessages(), Lines{"Domain Store Replaced, New Store Opened"});
}

}  // namespace
}  // namespace gravelock::service
