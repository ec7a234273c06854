// The live graph's sampler: one background thread that, once per interval,
// reads the service's two running totals and turns them into the graph's
// next bar. It never draws and never touches a window: it reports through
// GraphSamplerHost, whose implementation only posts to the GUI thread.
//
// Threads: Start, Command, Wait and the destructor belong to the main
// window's thread; the host's and the reader's methods run on the sampler
// thread. The sample block is changed only under its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "console/graph/graph_sample.h"
#include "platform/events.h"

namespace gravelock::console {

// Words of graphCommand.
constexpr int32_t kGraphCommandStop = 4100;
constexpr int32_t kGraphCommandSettingsChanged = 0;
constexpr int32_t kGraphCommandEnding = -1;

// The machine-wide name that keeps a second console from graphing.
constexpr char kGraphTimerSemName[] = "\\SEM32\\GRVKGPH";

// One pipe connection that asks CMD_GET_VALID_LOGONS, then
// CMD_GET_PASSWORD_FAILURES. 0 with both totals set, or the code of the
// first failing step.
class GraphTotalsReader {
 public:
  virtual ~GraphTotalsReader() = default;
  [[nodiscard]] virtual uint32_t ReadTotals(uint32_t* validLogons, uint32_t* passwordFailures) = 0;
};

// The main window as the sampler sees it. Called on the sampler thread.
class GraphSamplerHost {
 public:
  virtual ~GraphSamplerHost() = default;
  virtual void PostGraphStarted() = 0;               // WMU_GRAPH_STARTED, mp1 0
  virtual void PostGraphStopped(uint32_t code) = 0;  // WMU_GRAPH_STOPPED, mp1 = code
  // WMU_GRAPH_FAILED, mp1 = code: a reading, the timer or the wait failed
  // while running; posted once, before the stop's WMU_GRAPH_STOPPED 0.
  virtual void PostGraphFailed(uint32_t code) = 0;
  virtual void InvalidateClient() = 0;  // ask for a repaint
};

// The graph settings the sampler works with; handed over with the start and
// with each settings change, so the sampler never reads the window's copy.
struct GraphSettings {
  uint32_t graphTime = 10;       // minutes per bar, 1..120
  uint32_t graphDivisions = 30;  // bars kept, 1..60
};

// A repeating timer that posts an event every period (DosStartTimer).
class GraphTimer {
 public:
  virtual ~GraphTimer() = default;
  [[nodiscard]] virtual uint32_t Start(uint32_t periodMs, platform::EventSem* event) = 0;
  virtual void Stop() = 0;
};

// The real timer.
class SystemGraphTimer final : public GraphTimer {
 public:
  uint32_t Start(uint32_t periodMs, platform::EventSem* event) override {
    return timer_.Start(periodMs, event);
  }
  void Stop() override { (void)timer_.Stop(); }

 private:
  platform::RepeatingTimer timer_;
};

constexpr uint32_t kGraphMinuteMs = 60000;

// The timer period for a graph time, which is held to 1..120 minutes of
// minuteMs each.
uint32_t GraphPeriodMs(uint32_t graphTime, uint32_t minuteMs = kGraphMinuteMs);

class LiveGraphSampler {
 public:
  // nameDir: where the machine-wide names live (the user's run directory).
  // minuteMs: the length of one graph minute (shorter only for demos).
  LiveGraphSampler(SharedSampleBlock& samples, GraphTotalsReader& reader, GraphSamplerHost& host,
                   GraphTimer& timer, std::string nameDir, uint32_t minuteMs = kGraphMinuteMs);
  LiveGraphSampler(const LiveGraphSampler&) = delete;
  LiveGraphSampler& operator=(const LiveGraphSampler&) = delete;
  // Ends a running sampler as at program exit and waits for its thread.
  ~LiveGraphSampler();

  // Creates the sampler thread; 0 when it runs. The thread then reports
  // PostGraphStarted, or PostGraphStopped with the code of a failed start.
  // A previous thread that is still ending is waited for first.
  [[nodiscard]] uint32_t Start(GraphSettings settings);

  // Sets the command word and wakes the sampler. 0 when posted; 6 while
  // no sampler can take a command (none runs, or it is still reading its
  // first baseline). A settings change never replaces a stop or an end
  // that the sampler has not yet taken; settings go with command 0. A
  // sampler still reading its first baseline takes a settings change too
  // (0): it starts its timer and keeps its bars with the new settings.
  [[nodiscard]] uint32_t Command(int32_t command, GraphSettings settings = {});

  // Program exit: the sampler is told to end, at whatever stage it is, and
  // this returns once its thread has ended.
  void Shutdown();

  // The sampler's wake-up event exists (hevGraph != 0): from the creation
  // of that event during start-up until the sampler stops.
  bool running() const { return running_.load(); }
  // The sampler thread exists (tidGraph != 0).
  bool threadActive() const { return threadActive_.load(); }

 private:
  void Run();
  // 0 after a stop or an end, else the code of what failed.
  [[nodiscard]] uint32_t Loop(platform::EventSem& wake, platform::EventSem& tick,
                              platform::MuxWaitSem& mux);
  [[nodiscard]] uint32_t Baseline();
  void Finish(uint32_t code);

  SharedSampleBlock& samples_;
  GraphTotalsReader& reader_;
  GraphSamplerHost& host_;
  GraphTimer& timer_;
  const std::string nameDir_;
  const uint32_t minuteMs_;

  std::thread thread_;  // main window thread only
  std::atomic<bool> running_{false};
  std::atomic<bool> threadActive_{false};

  std::mutex commandLock_;
  platform::EventSem* wake_ = nullptr;  // guarded by commandLock_: hevGraph
  int32_t command_ = 0;                 // guarded by commandLock_: graphCommand
  bool ending_ = false;                 // guarded by commandLock_: Shutdown was called
  GraphSettings pendingSettings_;       // guarded by commandLock_
  GraphSettings settings_;              // sampler thread only, from its wake-up event on
};

}  // namespace gravelock::console
