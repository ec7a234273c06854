// The main loop's handlers with the fake clock: the fast period, the timed
// sweeps, the daily "waiting" line, the dated roll-over and the ends.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "platform/errors.h"
#include "service/testing/monitor_harness.h"

namespace gravelock::service {
namespace {

using lanserver::FakeLanServer;
using testing::MonitorHarness;
using Lines = std::vector<std::string>;

// Runs checks every `step` seconds of fake time for `seconds`.
void RunChecks(MonitorHarness& h, int seconds, int step) {
  for (int t = 0; t < seconds; t += step) {
    h.clock.Advance(step);
    ASSERT_EQ(h.monitor->HandleWakeup(0, kCheckUserValue), LoopOutcome::kContinue);
  }
}

TEST(MainLoop, FastPeriodEndsTenMinutesAfterTheLastFailure) {
  MonitorHarness h;
  h.lan.AddUser("ALICE");
  h.Fail("ALICE");
  ASSERT_EQ(h.monitor->HandleWakeup(0, kCheckUserValue), LoopOutcome::kContinue);
  EXPECT_EQ(h.timer.period, 5000u);
  EXPECT_EQ(h.monitor->FastCheck(), 1u);
  RunChecks(h, 300, 5);
  h.Fail("ALICE");       // extends the fast period
  RunChecks(h, 605, 5);  // seen at the first of these checks; now exactly 600 s later
  EXPECT_EQ(h.timer.period, 5000u);
  h.NewMessages();
  RunChecks(h, 5, 5);
  EXPECT_EQ(h.NewMessages(), Lines{"Normal Check Period Resumed"});
  EXPECT_EQ(h.timer.period, 30000u);
  EXPECT_EQ(h.monitor->FastCheck(), 0u);
  EXPECT_EQ(h.data().fastSince, 0u);
  RunChecks(h, 3600, 30);
  EXPECT_EQ(h.NewMessages(), Lines{});
}

TEST(MainLoop, FailedTimerStartKeepsTheOldPeriodAndRetries) {
  MonitorHarness h;
  h.lan.AddUser("ALICE");
  h.Fail("ALICE");
  ASSERT_EQ(h.monitor->HandleWakeup(0, kCheckUserValue), LoopOutcome::kContinue);
  h.timer.failStarts = 1;  // the start with the normal period fails
  RunChecks(h, 605, 5);
  EXPECT_TRUE(h.timer.running);
  EXPECT_EQ(h.timer.period, 5000u);  // the fast period started again
  EXPECT_NE(h.data().fastSince, 0u);
  RunChecks(h, 5, 5);
  EXPECT_EQ(h.timer.period, 30000u);
  EXPECT_EQ(h.data().fastSince, 0u);
  EXPECT_EQ(h.Messages().end()[-1], "Normal Check Period Resumed");
  EXPECT_EQ(h.Messages().end()[-2], "Normal Check Period Resumed");
}

// Every stop of the check timer is followed by a start; when the start
// with the new period fails, the period that ran before is started again.
TEST(MainLoop, FailedTimerStartRestartsThePreviousPeriod) {
  {
    SCOPED_TRACE("entering the fast period");
    MonitorHarness h;
    h.lan.AddUser("ALICE");
    h.Fail("ALICE");
    h.timer.failStarts = 1;
    ASSERT_EQ(h.monitor->HandleWakeup(0, kCheckUserValue), LoopOutcome::kContinue);
    EXPECT_EQ(h.timer.starts.end()[-2], 5000u);
    EXPECT_TRUE(h.timer.running);
    EXPECT_EQ(h.timer.period, 30000u);
    EXPECT_EQ(h.monitor->FastCheck(), 0u);  // the fast period does not run
  }
  {
    SCOPED_TRACE("a watch period change");
    MonitorHarness h;
    h.timer.failStarts = 1;
    ASSERT_EQ(h.monitor->HandOffCommand(264, 20000, nullptr), 0u);
    h.monitor->RunPendingCommand();
    EXPECT_EQ(h.timer.starts.end()[-2], 20000u);
    EXPECT_TRUE(h.timer.running);
    EXPECT_EQ(h.timer.period, 30000u);
    EXPECT_EQ(h.settings().watchPeriod, 20000u);
  }
}

TEST(MainLoop, SweepsRunEveryTwoMinutes) {
  MonitorHarness h({"/E=2", "/F=1", "/R=5"});
  h.lan.AddUser("ALICE");
  h.lan.AddUser("BOB");
  h.Fail("ALICE");
  h.Fail("ALICE");  // disabled at t0
  h.Fail("BOB");    // watching, expires after 300 s
  ASSERT_EQ(h.monitor->HandleWakeup(0, kCheckUserValue), LoopOutcome::kContinue);
  EXPECT_EQ(h.data().lastSweepTime, h.clock.Now());  // first check sweeps at once
  h.NewMessages();
  h.lan.ResetCalls();
  RunChecks(h, 115, 5);  // 115 s: no sweep yet
  EXPECT_EQ(h.lan.Calls(FakeLanServer::Op::kUserGetInfo), 0);
  RunChecks(h, 5, 5);  // 120 s: sweep; ALICE's forgive time (60 s) has passed
  EXPECT_EQ(h.NewMessages(), Lines{"User Account ALICE Enabled"});
  EXPECT_FALSE(h.lan.IsDisabled("ALICE"));
  EXPECT_NE(h.monitor->FindExact("BOB"), -1);
  RunChecks(h, 240, 5);  // 360 s: BOB's failure is older than 300 s
  EXPECT_EQ(h.monitor->FindExact("BOB"), -1);
  EXPECT_EQ(h.counters().clearedByReset, 1u);
  // With nothing disabled the forgive sweep does not run at all.
  h.lan.ResetCalls();
  RunChecks(h, 600, 30);
  EXPECT_EQ(h.lan.Calls(FakeLanServer::Op::kUserGetInfo), 0);
}

TEST(MainLoop, ResetSweepKeepsDisabledAndAtLimitRecords) {
  MonitorHarness h({"/E=2", "/R=1"});
  h.lan.AddUser("ALICE");
  h.Fail("ALICE");
  h.Fail("ALICE");
  h.Fail("NOBODY");
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
  h.clock.Advance(61);
  h.monitor->ResetSweep();
  EXPECT_NE(h.monitor->FindExact("ALICE"), -1);                    // disabled
  EXPECT_EQ(h.monitor->FindExact("NOBODY"), -1);                   // inactive: dropped
  h.data().table[h.monitor->FindExact("ALICE")].disabledTime = 0;  // at the limit, watching
  h.monitor->ResetSweep();
  EXPECT_NE(h.monitor->FindExact("ALICE"), -1);
}

// A clear-all whose enabling failed leaves a released record while every
// counter reads 0: the timed sweep must still take it up again.
TEST(MainLoop, ReleaseLeftByAFailedClearAllIsRetried) {
  MonitorHarness h({"/E=2"});
  h.lan.AddUser("ALICE");
  h.Fail("ALICE");
  h.Fail("ALICE");
  ASSERT_EQ(h.monitor->HandleWakeup(0, kCheckUserValue), LoopOutcome::kContinue);
  ASSERT_TRUE(h.lan.IsDisabled("ALICE"));
  h.lan.FailAlways(FakeLanServer::Op::kUserSetInfo, lanserver::ERROR_ACCESS_DENIED);
  ASSERT_EQ(h.monitor->HandOffCommand(263, 0, nullptr), 0u);
  h.monitor->RunPendingCommand();
  EXPECT_EQ(h.counters().currentlyDisabled, 0u);
  EXPECT_EQ(h.data().table[0].disabledTime, RELEASE_PENDING);
  h.lan.ClearFailures();
  h.NewMessages();
  RunChecks(h, 120, 5);
  EXPECT_EQ(h.NewMessages(), Lines{"User Account ALICE Enabled"});
  EXPECT_FALSE(h.lan.IsDisabled("ALICE"));
  EXPECT_EQ(h.monitor->RecordsInUse(), 0u);
  EXPECT_EQ(h.counters().currentlyDisabled, 0u);
}

// The clock stepped back a day: the sweeps go on, the disabled account is
// enabled and the expired record dropped about their times after the step,
// and the fast period still ends; nothing waits for the clock to catch up.
TEST(MainLoop, ClockSteppedBackKeepsSweepsAndTimesGoing) {
  MonitorHarness h({"/E=2", "/F=1", "/R=5"});
  h.lan.AddUser("ALICE");
  h.lan.AddUser("BOB");
  h.Fail("ALICE");
  h.Fail("ALICE");  // disabled now
  h.Fail("BOB");    // watching
  ASSERT_EQ(h.monitor->HandleWakeup(0, kCheckUserValue), LoopOutcome::kContinue);
  ASSERT_TRUE(h.lan.IsDisabled("ALICE"));
  h.clock.Advance(-86400);
  h.NewMessages();
  RunChecks(h, 300, 5);
  EXPECT_FALSE(h.lan.IsDisabled("ALICE"));
  EXPECT_EQ(h.monitor->FindExact("ALICE"), -1);
  EXPECT_EQ(h.counters().currentlyDisabled, 0u);
  RunChecks(h, 300, 5);
  EXPECT_EQ(h.monitor->FindExact("BOB"), -1);  // 5 minutes after the step, plus a sweep
  RunChecks(h, 300, 5);
  EXPECT_EQ(h.data().fastSince, 0u);
  EXPECT_EQ(h.timer.period, 30000u);
  EXPECT_EQ(h.NewMessages(), (Lines{"User Account ALICE Enabled", "Normal Check Period Resumed"}));
}

TEST(MainLoop, WaitingLineAfterEachSilentDay) {
  MonitorHarness h({"/W=60"});
  h.NewMessages();
  RunChecks(h, 86400, 60);
  EXPECT_EQ(h.NewMessages(), Lines{});
  RunChecks(h, 60, 60);
  EXPECT_EQ(h.NewMessages(), Lines{"Gravelock Waiting"});
  RunChecks(h, 86400, 60);
  EXPECT_EQ(h.NewMessages(), Lines{});
  RunChecks(h, 60, 60);
  EXPECT_EQ(h.NewMessages(), Lines{"Gravelock Waiting"});
  // Stepped back a day: still a line after one silent day, not two.
  h.clock.Advance(-86400);
  RunChecks(h, 86400 + 120, 60);
  EXPECT_EQ(h.NewMessages(), Lines{"Gravelock Waiting"});
}

class DatedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    if (tz != nullptr) savedTz_ = tz;
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", savedTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string savedTz_;
  bool hadTz_ = false;
};

TEST_F(DatedLog, RollsOverAtMidnight) {
  platform::TempDir tempDir;
  const std::string dir = tempDir.path();
  MonitorHarness h({"/M", "/L=" + dir}, false);
  h.clock.Set(1741219190);  // 2025-03-05 23:59:50 UTC
  h.monitor->StartClock();
  ASSERT_EQ(h.monitor->OpenLogFile(), 0u);
  EXPECT_EQ(h.log.path(), dir + "/20250305.Log");
  h.monitor->WriteLogLine("before midnight");
  RunChecks(h, 10, 5);  // 00:00:00: the first check after midnight
  EXPECT_EQ(h.log.path(), dir + "/20250306.Log");
  EXPECT_EQ(testing::ReadLogMessages(dir + "/20250305.Log"), Lines{"before midnight"});
  h.monitor->WriteLogLine("after midnight");
  EXPECT_EQ(testing::ReadLogMessages(dir + "/20250306.Log"),
            (Lines{"New Log File Created", "after midnight"}));
  EXPECT_EQ(h.log.logDay(), 6);
  RunChecks(h, 60, 5);
  EXPECT_EQ(h.opener.opened.size(), 2u);  // no further opens on the same day
}

// A clock that moves one second on every reading.
class TickingClock final : public platform::Clock {
 public:
  uint32_t Now() override { return t++; }
  uint32_t t = 0;
};

// The log opened in the last second of a day takes that day as its day,
// even when midnight passes before the open returns: the next check must
// change to the new day's file.
TEST_F(DatedLog, OpenedJustBeforeMidnightStillRollsOver) {
  platform::TempDir tempDir;
  const std::string dir = tempDir.path();
  TickingClock clock;
  testing::SwitchableOpener opener;
  ActivityLog log(clock, opener, -1);
  FakeLanServer lan;
  testing::FakeCheckTimer timer;
  platform::EventSem hevCheck;
  platform::EventSem hevCommand;
  Monitor monitor(clock, lan, timer, log, hevCheck, hevCommand);
  const std::string location = "/L=" + dir;
  const char* argv[] = {"gravemon", "/M", location.c_str()};
  ServiceSettings s;
  ASSERT_EQ(ParseOptions(3, argv, &s), OptionsResult::kOk);
  monitor.SetSettings(s);
  clock.t = 1741219199;  // 2025-03-05 23:59:59 UTC
  ASSERT_EQ(monitor.OpenLogFile(), 0u);
  EXPECT_EQ(log.path(), dir + "/20250305.Log");
  EXPECT_EQ(log.logDay(), 5);
  log.RollOver();
  EXPECT_EQ(log.path(), dir + "/20250306.Log");
  EXPECT_EQ(log.logDay(), 6);
  log.Close();
}

TEST_F(DatedLog, FailedRollOverLogsIntoTheOldFileAfterEveryPass) {
  platform::TempDir tempDir;
  const std::string dir = tempDir.path();
  MonitorHarness h({"/M", "/L=" + dir + "/"}, false);
  h.clock.Set(1741219190);
  h.monitor->StartClock();
  ASSERT_EQ(h.monitor->OpenLogFile(), 0u);
  EXPECT_EQ(h.log.path(), dir + "/20250305.Log");  // a single slash
  h.opener.failWith = platform::ERROR_ACCESS_DENIED;
  RunChecks(h, 15, 5);  // 00:00:00, 00:00:05
  const std::string old = dir + "/20250305.Log";
  EXPECT_EQ(testing::ReadLogMessages(old), Lines(2, "Unable To Open New Log File"));
  h.opener.failWith = 0;
  RunChecks(h, 5, 5);
  EXPECT_EQ(testing::ReadLogMessages(old), Lines(2, "Unable To Open New Log File"));
  EXPECT_EQ(testing::ReadLogMessages(dir + "/20250306.Log"), Lines{"New Log File Created"});
}

TEST_F(DatedLog, EachLineLandsInItsLocalDaysFileAcrossDaylightSavingChanges) {
  setenv("TZ", "Europe/Zurich", 1);
  tzset();
  struct Night {
    uint32_t before;  // 23:59:55 local time
    const char* oldName;
    const char* newName;
  };
  const Night nights[] = {
      {1743289195, "20250329.Log", "20250330.Log"},  // into the 23-hour day
      {1743371995, "20250330.Log", "20250331.Log"},  // out of it
      {1761429595, "20251025.Log", "20251026.Log"},  // into the 25-hour day
      {1761519595, "20251026.Log", "20251027.Log"},  // out of it
  };
  for (const Night& n : nights) {
    SCOPED_TRACE(n.newName);
    platform::TempDir tempDir;
    const std::string dir = tempDir.path();
    MonitorHarness h({"/M", "/L=" + dir}, false);
    h.clock.Set(n.before);
    h.monitor->StartClock();
    ASSERT_EQ(h.monitor->OpenLogFile(), 0u);
    RunChecks(h, 4, 4);  // 23:59:59
    h.monitor->WriteLogLine("late");
    RunChecks(h, 1, 1);  // 00:00:00
    h.monitor->WriteLogLine("early");
    EXPECT_EQ(testing::ReadLogMessages(dir + "/" + n.oldName), Lines{"late"});
    EXPECT_EQ(testing::ReadLogMessages(dir + "/" + n.newName),
              (Lines{"New Log File Created", "early"}));
  }
}

TEST(MainLoop, TerminateRequestEndsThroughShutDown) {
  MonitorHarness h;
  h.NewMessages();
  h.monitor->RequestTerminate();
  ASSERT_EQ(h.hevCommand.Wait(0), 0u);
  EXPECT_EQ(h.monitor->HandleWakeup(0, kCommandUserValue), LoopOutcome::kShutDown);
  int released = 0;
  h.monitor->ShutDown([](void* n) { ++*static_cast<int*>(n); }, &released);
  EXPECT_EQ(h.NewMessages(), (Lines{"Termination Command Received", "Gravelock Terminated"}));
  EXPECT_EQ(released, 1);
  EXPECT_FALSE(h.timer.running);
  EXPECT_FALSE(h.log.isOpen());
}

TEST(MainLoop, LinesPostedBeforeTheEndAreWrittenBeforeTerminated) {
  MonitorHarness h;
  h.NewMessages();
  h.monitor->PostLogLine("Logon Of alice From 192.0.2.7 By sshd Refused While Locked");
  h.data().handOff.signalShutDown = 1;
  h.monitor->ShutDown();
  EXPECT_EQ(h.NewMessages(),
            (Lines{"Logon Of alice From 192.0.2.7 By sshd Refused While Locked",
                   "Gravelock Terminated"}));
}

TEST(MainLoop, InterruptedWait) {
  {
    MonitorHarness h;
    // Not during a terminate request: the loop just waits again.
    EXPECT_EQ(h.monitor->HandleWakeup(platform::ERROR_INTERRUPT, 0), LoopOutcome::kContinue);
    EXPECT_EQ(h.Messages(), Lines{});
    h.data().handOff.terminateRequested = 1;
    EXPECT_EQ(h.monitor->HandleWakeup(platform::ERROR_INTERRUPT, 0), LoopOutcome::kShutDown);
    EXPECT_EQ(h.Messages(), Lines{"Semaphore Error, Exiting"});
  }
  {
    MonitorHarness h;
    // SIGTERM: the handler sets the flag and posts the command event.
    h.data().handOff.signalShutDown = 1;
    EXPECT_EQ(h.monitor->HandleWakeup(0, kCommandUserValue), LoopOutcome::kShutDown);
    h.monitor->ShutDown();
    EXPECT_EQ(h.Messages(), Lines{"Gravelock Terminated"});
  }
}

// A trail that cannot be read does not end protection: the account the
// service disabled is enabled on time, and the failures written meanwhile
// count once the trail can be read again.
TEST(MainLoop, UnreadableTrailKeepsTheSweepsRunning) {
  MonitorHarness h({"/E=2", "/F=1"});
  h.lan.AddUser("ALICE");
  h.lan.AddUser("BOB");
  h.Fail("ALICE");
  h.Fail("ALICE");
  ASSERT_EQ(h.monitor->HandleWakeup(0, kCheckUserValue), LoopOutcome::kContinue);
  ASSERT_TRUE(h.lan.IsDisabled("ALICE"));
  h.NewMessages();
  h.Fail("BOB");
  h.lan.FailAlways(FakeLanServer::Op::kAuditRead, lanserver::NERR_InvalidDatabase);
  RunChecks(h, 120, 5);
  EXPECT_EQ(h.NewMessages(), (Lines{"Error Reading Audit Log", "User Account ALICE Enabled"}));
  EXPECT_FALSE(h.lan.IsDisabled("ALICE"));
  h.lan.ClearFailures();
  ASSERT_EQ(h.monitor->HandleWakeup(0, kCheckUserValue), LoopOutcome::kContinue);
  EXPECT_EQ(h.NewMessages(), (Lines{"Password Error By BOB on WKS1", "Password Error Count 1",
                                    "Audit Log Read Again"}));
}

TEST(MainLoop, CheckResetsTheCheckEvent) {
  MonitorHarness h;
  h.hevCheck.Post();
  ASSERT_EQ(h.monitor->HandleWakeup(0, kCheckUserValue), LoopOutcome::kContinue);
  EXPECT_EQ(h.hevCheck.Wait(0), platform::ERROR_TIMEOUT);
}

TEST(MainLoop, StartLines) {
  MonitorHarness h({"/E=3", "/W=20", "/F=9", "/R=60", "/N", "/V", "/Q", "/I", "/S", "/H"});
  EXPECT_FALSE(h.monitor->WriteStartLines());
  EXPECT_EQ(
      h.Messages(),
      (Lines{"Start: Errors  = 3 Password Failures", "Start: Watch   = 20 Seconds",
             "Start: Forgive = 9 Minutes", "Start: Reset   = 60 Minutes",
             "Start: LogFile = " + h.dir + "/GraveMON.LOG",
             "Start: Not Clearing Failures On Successfull Access", "Start: Logging All Logons",
             "Start: Admin Alerts Will Not Be Sent", "Start: Remote Termination Disabled",
             "Start: Remote Commands Disabled", "Start: Remote Communication Disabled"}));

  platform::TempDir tempDir;

  const std::string dir = tempDir.path();
  MonitorHarness d({"/M", "/L=" + dir}, false);
  ASSERT_EQ(d.monitor->OpenLogFile(), 0u);
  EXPECT_TRUE(d.monitor->WriteStartLines());
  EXPECT_EQ(d.Messages(),
            (Lines{"Start: Errors  = 5 Password Failures", "Start: Watch   = 30 Seconds",
                   "Start: Forgive = 120 Minutes", "Start: Reset   = 1440 Minutes",
                   "Start: Using Dated Log Files", "Start: LogFile Location = " + dir}));
}

// Records what the supervisor hears, with the number of log lines written
// by then.
struct RecordingNotifier final : ServiceNotifier {
  explicit RecordingNotifier(MonitorHarness& harness) : h(harness) {}
  void Ready() override { events.push_back("ready@" + std::to_string(h.Messages().size())); }
  void Alive() override { events.push_back("alive@" + std::to_string(h.Messages().size())); }
  void Stopping() override { events.push_back("stopping@" + std::to_string(h.Messages().size())); }
  MonitorHarness& h;
  std::vector<std::string> events;
};

TEST(MainLoop, EveryWakeUpIsAliveAndShutDownSaysStoppingFirst) {
  MonitorHarness h;
  RecordingNotifier notifier(h);
  h.monitor->SetNotifier(&notifier);
  h.lan.AddUser("ALICE");
  h.Fail("ALICE");
  ASSERT_EQ(h.monitor->HandleWakeup(0, kCheckUserValue), LoopOutcome::kContinue);
  ASSERT_EQ(h.monitor->HandleWakeup(0, kCommandUserValue), LoopOutcome::kContinue);
  // An interrupted wait that is not for the service is a wake-up too.
  ASSERT_EQ(h.monitor->HandleWakeup(platform::ERROR_INTERRUPT, 0), LoopOutcome::kContinue);
  h.monitor->RequestTerminate();
  ASSERT_EQ(h.monitor->HandleWakeup(0, kCommandUserValue), LoopOutcome::kShutDown);
  h.monitor->ShutDown();
  // Two lines for the failure, one for the terminate request; "Gravelock
  // Terminated" comes after STOPPING.
  EXPECT_EQ(notifier.events, (Lines{"alive@0", "alive@2", "alive@2", "alive@2", "stopping@3"}));
  EXPECT_EQ(h.Messages().back(), "Gravelock Terminated");
}

}  // namespace
}  // namespace gravelock::service
