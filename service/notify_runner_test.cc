// The notification program run for real: the event reaches it in its
// environment and on its input, no shell comes between, a run past its
// time is killed with what it started, runs never overlap, a full queue
// drops and counts, and failures are said.
#include "service/notify_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "platform/testing/wait_for.h"

namespace gravelock::service {
namespace {

using platform::ReadAll;

// Runs real shell scripts through NotifyRunner and checks the files they write, the lines logged
// and the figures. A test queues events with AccountChanged and then calls WaitIdle before it
// looks at results, because the runs happen on the runner's own thread. That thread also delivers
// the log lines, so mu guards them.
struct RunnerTest : ::testing::Test {
  // A program of its own: a shell script with body.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir.Join(name);
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is run; Linux refuses to execute a file that is still open
    // for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    return path;
  }
  // The callback holds this fixture, so the runner must be gone before the fixture is. A local in
  // the test body is, and its destructor joins the thread.
  std::unique_ptr<NotifyRunner> Runner(const std::string& command, uint32_t timeout = 10,
                                       uint32_t queue = 8) {
    return std::make_unique<NotifyRunner>(NotifyRunner::Config{command, timeout, queue, "HOST1"},
                                          [this](std::string line) {
                                            std::lock_guard<std::mutex> lock(mu);
                                            lines.push_back(std::move(line));
                                          });
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
  static AccountEvent Event(const std::string& user, const std::string& computer) {
    AccountEvent e;
    e.user = user;
    e.computer = computer;
    e.failures = 3;
    e.time = 1700000000;
    return e;
  }

  platform::TempDir dir;
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(RunnerTest, TheEventReachesTheProgramWithoutAShell) {
  const std::string out = dir.Join("out");
  // $(...) in a name stays text: nothing runs it.
  const std::string script =
      Script("notify", "env | grep '^GRAVELOCK_' | sort > " + out + "\ncat > " + out + ".json\n");
  // The script sorts the variables because env promises no order. Its cat reads until end of
  // input, so it finishes only once RunOne has closed its end of the socket.
  auto runner = Runner(script);
  ASSERT_TRUE(runner->AccountChanged(Event("bob", "$(touch " + dir.Join("pwned") + ")")));
  ASSERT_TRUE(runner->WaitIdle(10000));
  // The event has no address, yet the variable is present and empty. The time 1700000000 appears
  // both as the number and as UTC text.
  EXPECT_EQ(ReadAll(out),
            "GRAVELOCK_ADDRESS=\nGRAVELOCK_COMPUTER=$(touch " + dir.Join("pwned") +
                ")\nGRAVELOCK_EVENT=disable\nGRAVELOCK_FAILURES=3\nGRAVELOCK_HOST=HOST1\n"
                "GRAVELOCK_TIME=1700000000\nGRAVELOCK_TIME_TEXT=2023-11-14T22:13:20Z\n"
                "GRAVELOCK_USER=bob\n");
  EXPECT_EQ(ReadAll(out + ".json"),
            EventJson(Event("bob", "$(touch " + dir.Join("pwned") + ")"), "HOST1"));
  EXPECT_NE(access(dir.Join("pwned").c_str(), F_OK), 0);
  NotifyFigures f;
  ASSERT_TRUE(runner->Figures(&f));
  EXPECT_EQ(f.runs, 1u);
  EXPECT_EQ(f.failed, 0u);
  // A run that ends with code 0 logs nothing.
  EXPECT_TRUE(Lines().empty());
}

TEST_F(RunnerTest, ARunPastItsTimeIsKilledWithWhatItStarted) {
  const std::string pid = dir.Join("pid");
  // The shell starts sleep in its own process group and records its pid, then waits. Killing the
  // shell alone would leave the sleep running for its 60 seconds.
  const std::string script = Script("slow", "sleep 60 &\necho $! > " + pid + "\nwait\n");
  auto runner = Runner(script, 1);
  ASSERT_TRUE(runner->AccountChanged(Event("bob", "WKS1")));
  ASSERT_TRUE(runner->WaitIdle(10000));
  // Exactly one line: Await returns after reporting the time-out and does not report the signal as
  // well.
  EXPECT_EQ(Lines(), std::vector<std::string>{"Notify: " + script + " Killed After 1 Seconds"});
  const pid_t child = static_cast<pid_t>(std::stol(ReadAll(pid)));
  // The group's sleep is gone too (reaped by init, or a zombie no more).
  EXPECT_TRUE(platform::WaitFor([&] { return kill(child, 0) != 0; }));
  NotifyFigures f;
  ASSERT_TRUE(runner->Figures(&f));
  // A killed run counts as failed.
  EXPECT_EQ(f.failed, 1u);
}

TEST_F(RunnerTest, RunsNeverOverlapAndAFullQueueDropsAndCounts) {
  const std::string lock = dir.Join("lock");
  const std::string log = dir.Join("log");
  // mkdir fails when the directory exists, so it serves as a lock: a second run started within the
  // 0.2 seconds would write "overlap" to the log.
  const std::string script =
      Script("one", "mkdir " + lock + " || echo overlap >> " + log + "\nsleep 0.2\nrmdir " + lock +
                        "\necho run >> " + log + "\n");
  auto runner = Runner(script, 10, 2);
  int accepted = 0;
  // Queuing six events takes far less than one run. If the thread takes the first in time, three
  // are accepted and three dropped; if not, two and four.
  for (int i = 0; i < 6; ++i) accepted += runner->AccountChanged(Event("bob", "WKS1")) ? 1 : 0;
  // Two wait; a third may have been taken already.
  EXPECT_GE(accepted, 2);
  EXPECT_LE(accepted, 3);
  ASSERT_TRUE(runner->WaitIdle(20000));
  NotifyFigures f;
  ASSERT_TRUE(runner->Figures(&f));
  // Each event is either accepted or counted as dropped, so the two add up to 6.
  EXPECT_EQ(f.dropped, static_cast<uint64_t>(6 - accepted));
  EXPECT_EQ(f.runs, static_cast<uint64_t>(accepted));
  std::string expected;
  for (int i = 0; i < accepted; ++i) expected += "run\n";
  EXPECT_EQ(ReadAll(log), expected);  // no "overlap"
}

TEST_F(RunnerTest, FailuresAreSaid) {
  struct Case {
    std::string command;
    std::string line;
  };
  const std::string failing = Script("failing", "exit 3\n");
  const std::string missing = dir.Join("missing");
  // The first program starts and its exit code is reported by Await; the second fails in Spawn, so
  // RunOne reports the error text and has nothing to wait for.
  const Case cases[] = {
      {failing, "Notify: " + failing + " Ended With Code 3"},
      {missing, "Notify: Unable To Run " + missing + " (No such file or directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    {
      std::lock_guard<std::mutex> guard(mu);
      // Both cases share the fixture's lines; the runner of the case before has already been
      // destroyed, so none of its lines can arrive after this.
      lines.clear();
    }
    auto runner = Runner(c.command);
    ASSERT_TRUE(runner->AccountChanged(Event("bob", "WKS1")));
    ASSERT_TRUE(runner->WaitIdle(10000));
    EXPECT_EQ(Lines(), std::vector<std::string>{c.line});
    NotifyFigures f;
    ASSERT_TRUE(runner->Figures(&f));
    // Each case has a new runner, so the count starts from zero.
    EXPECT_EQ(f.failed, 1u);
  }
}

}  // namespace
}  // namespace gravelock::service
