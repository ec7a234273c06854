// A monitor on a fake clock and a fake LAN Server, a thread playing the
// service's main loop, and the real management pipe server on a real
// socket in a private run directory. Used by the pipe server's tests and
// its benchmark.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lanserver/testing/fake_lanserver.h"
#include "platform/events.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/temp_dir.h"
#include "service/activity_log.h"
#include "service/monitor.h"
#include "service/management_pipe_server.h"
#include "service/testing/fake_check_timer.h"

namespace gravelock::service::testing {

// Plays the service's main thread: handles every post of hevCommand as the
// main loop does (Monitor::HandleCommand), and runs tasks handed to it, so
// that tests change the monitor only on this thread.
class MainLoopThread {
 public:
  MainLoopThread(Monitor& monitor, platform::EventSem& hevCommand)
      : monitor_(monitor), hevCommand_(hevCommand) {}
  ~MainLoopThread() { Stop(); }

  [[nodiscard]] uint32_t Start() {
    if (uint32_t rc = wake_.Create(); rc != 0) return rc;
    if (uint32_t rc = mux_.Create({{&hevCommand_, kCommandUserValue}, {&wake_, kWakeUserValue}});
        rc != 0) {
      return rc;
    }
    thread_ = std::thread([this] { Loop(); });
    return 0;
  }

  void Stop() {
    if (!thread_.joinable()) return;
    Release();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.Post();
    thread_.join();
    mux_.Close();
    wake_.Close();
  }

  // Runs task on the loop thread and returns once it has run.
  void Run(std::function<void()> task) {
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    Post([&] {
      task();
      std::lock_guard<std::mutex> lock(doneMutex);
      done = true;
      doneCv.notify_all();
    });
    std::unique_lock<std::mutex> lock(doneMutex);
    doneCv.wait(lock, [&] { return done; });
  }

  // Keeps the loop thread busy (as a slow LAN Server call would) until
  // Release; returns once it is held.
  void Hold() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = true;
    }
    std::mutex startedMutex;
    std::condition_variable startedCv;
    bool started = false;
    Post([&, this] {
      {
        std::lock_guard<std::mutex> lock(startedMutex);
        started = true;
        startedCv.notify_all();
      }
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return !held_; });
    });
    std::unique_lock<std::mutex> lock(startedMutex);
    startedCv.wait(lock, [&] { return started; });
  }

  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    cv_.notify_all();
  }

  // True once a command wake-up asked for the end (terminate request).
  bool shutDown() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shutDown_;
  }

 private:
  static constexpr uint32_t kWakeUserValue = 3;

  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.Post();
  }

  void Loop() {
    for (;;) {
      uint32_t userValue = 0;
      uint32_t rc = mux_.Wait(platform::kWaitForever, &userValue);
      if (rc == 0 && userValue == kCommandUserValue) {
        bool ended;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ended = shutDown_;
        }
        if (ended || monitor_.HandleCommand() == LoopOutcome::kShutDown) {
          std::lock_guard<std::mutex> lock(mutex_);
          shutDown_ = true;
          hevCommand_.Reset();
        }
        continue;
      }
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        wake_.Reset();
        tasks.swap(tasks_);
        if (stop_ && tasks.empty()) return;
      }
      for (auto& task : tasks) task();
    }
  }

  Monitor& monitor_;
  platform::EventSem& hevCommand_;
  platform::EventSem wake_;
  platform::MuxWaitSem mux_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  bool stop_ = false;                        // guarded by mutex_
  bool held_ = false;                        // guarded by mutex_
  bool shutDown_ = false;                    // guarded by mutex_
};

// Settings as the command line's defaults give them, with the log in dir.
inline ServiceSettings DefaultSettings(const std::string& logPath) {
  ServiceSettings s;
  s.failureLimit = 5;
  s.watchPeriod = 30000;
  s.forgiveTime = 120;
  s.fastPeriod = kFastPeriodMs;
  s.resetTime = 86400;
  snprintf(s.logLocation, sizeof(s.logLocation), "%s", logPath.c_str());
  return s;
}

class PipeHarness {
 public:
  // adjust (when given) changes the default settings before they are set.
  explicit PipeHarness(const std::function<void(ServiceSettings*)>& adjust = nullptr) {
    // Other users (a client run as nobody) must reach the socket.
    chmod(dir_.path().c_str(), 0755);
    ServiceSettings s = DefaultSettings(dir_.Join("GraveMON.LOG"));
    if (adjust) adjust(&s);
    monitor_.SetSettings(s);
    monitor_.StartClock();
    ok_ = dir_.ok() && hevCheck_.Create() == 0 && hevCommand_.Create() == 0 &&
          monitor_.OpenLogFile() == 0 && loop_.Start() == 0;
  }
  ~PipeHarness() {
    server_.Stop();
    loop_.Stop();
    log_.Close();
  }
  PipeHarness(const PipeHarness&) = delete;
  PipeHarness& operator=(const PipeHarness&) = delete;

  bool ok() const { return ok_; }
  // StartPipeServer as start-up calls it (under GRAVELOCK_RUNDIR = dir).
  [[nodiscard]] uint32_t StartServer() {
    uint32_t rc = 0;
    loop_.Run([&] { rc = StartPipeServer(&server_); });
    return rc;
  }

  Monitor& monitor() { return monitor_; }
  lanserver::FakeLanServer& lan() { return lan_; }
  platform::FakeClock& clock() { return clock_; }
  FakeCheckTimer& timer() { return timer_; }
  MainLoopThread& loop() { return loop_; }
  ManagementPipeServer& server() { return server_; }
  const platform::TempDir& dir() const { return dir_; }
  std::string pipePath() const { return dir_.Join("PIPE/GMANAGE"); }

  std::string ReadFile(const std::string& path) const { return platform::ReadAll(path); }
  std::string Log() const { return ReadFile(dir_.Join("GraveMON.LOG")); }
  std::string Beeps() const { return ReadFile(dir_.Join("beeps")); }

  // Puts a record straight into slot (the loop thread, under tableLock).
  void SetEntry(int slot, const char* user, uint32_t count, uint32_t lastFailure,
                uint32_t disabledTime, const char* computer = "WKS1") {
    loop_.Run([&] {
      std::lock_guard<std::mutex> lock(monitor_.data().tableLock);
      WatchEntry& e = monitor_.data().table[slot];
      e = WatchEntry{};
      snprintf(e.userName, sizeof(e.userName), "%s", user);
      e.failureCount = count;
      e.lastFailure = lastFailure;
      e.disabledTime = disabledTime;
      snprintf(e.computerName, sizeof(e.computerName), "%s", computer);
    });
  }

 private:
  platform::TempDir dir_;
  platform::ScopedEnv rundir_{"GRAVELOCK_RUNDIR", dir_.path()};
  platform::ScopedEnv domain_{"GRAVELOCK_DOMAIN", dir_.Join("domain.db")};
  platform::ScopedEnv beeps_{"GRAVELOCK_BEEP_LOG", dir_.Join("beeps")};
  platform::FakeClock clock_;
  lanserver::FakeLanServer lan_;
  FakeCheckTimer timer_;
  PlatformLogFileOpener opener_;
  ActivityLog log_{clock_, opener_, -1};
  platform::EventSem hevCheck_;
  platform::EventSem hevCommand_;
  Monitor monitor_{clock_, lan_, timer_, log_, hevCheck_, hevCommand_};
  MainLoopThread loop_{monitor_, hevCommand_};
  ManagementPipeServer server_{monitor_};
  bool ok_ = false;
};

}  // namespace gravelock::service::testing
