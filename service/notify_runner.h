// The notification program (settings notify_command): run with no shell
// for each account event, one run at a time on a thread of its own, the
// event as GRAVELOCK_* environment variables (beside the service's own
// environment) and as one JSON line on its standard input; its output goes
// nowhere. A run that takes longer than its time limit is killed with its
// process group. Events wait in a bounded queue; one more is dropped and
// counted, so the main thread never waits for the program.
//
// Post is for the main thread; figures for any thread. Lines about runs
// (a program that failed, was killed or could not start) go through
// logLine from the runner's thread (Monitor::PostLogLine).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "service/account_event.h"

namespace gravelock::service {

class NotifyRunner final : public AccountEventSink {
 public:
  struct Config {
    std::string command;  // absolute path of the program
    uint32_t timeoutSeconds = 30;
    uint32_t queueLimit = 64;
    std::string host;  // this computer's name, for the events
  };

  NotifyRunner(Config config, std::function<void(std::string)> logLine);
  // Ends a run still going (killed) and drops the events still waiting.
  ~NotifyRunner() override;
  NotifyRunner(const NotifyRunner&) = delete;
  NotifyRunner& operator=(const NotifyRunner&) = delete;

  // Queues the event (returns at once); false when the queue was full and
  // the event was dropped.
  bool AccountChanged(const AccountEvent& event) override;
  bool Figures(NotifyFigures* out) override;
  // Waits until no event waits and no run goes on, at most timeoutMs; for
  // tests. True when idle.
  bool WaitIdle(int timeoutMs);

 private:
  struct Job {
    std::string json;
    std::vector<std::string> environment;
  };
  void Loop();
  // One run; true when it ended with exit code 0.
  bool RunOne(const Job& job);
  // Starts the program with job's environment and its input on *input
  // (the write end); 0 or the spawn's errno.
  int Spawn(const Job& job, pid_t* pid, int* input);
  // Waits for pid until it ends or its time is up (then kills its group);
  // true when it ended with exit code 0.
  bool Await(pid_t pid);

  const Config config_;
  const std::function<void(std::string)> logLine_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> queue_;  // guarded by mu_
  bool running_ = false;   // guarded by mu_: a run goes on
  bool stop_ = false;      // guarded by mu_
  NotifyFigures figures_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace gravelock::service
