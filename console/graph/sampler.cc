// The sampler thread: start-up, the wait loop, and the orderly stop.
#include "console/graph/sampler.h"

#include <algorithm>
#include <system_error>

#include "console/graph/sample_rule.h"
#include "platform/errors.h"
#include "platform/named_sem.h"

namespace gravelock::console {

namespace {
constexpr uint32_t kWakeUser = 1;
constexpr uint32_t kTickUser = 2;
}  // namespace

uint32_t GraphPeriodMs(uint32_t graphTime, uint32_t minuteMs) {
  const uint64_t ms = uint64_t{std::clamp(graphTime, kMinGraphTime, kMaxGraphTime)} *
                      std::max<uint32_t>(minuteMs, 1);
  return static_cast<uint32_t>(std::min<uint64_t>(ms, UINT32_MAX));
}

LiveGraphSampler::LiveGraphSampler(SharedSampleBlock& samples, GraphTotalsReader& reader,
                                   GraphSamplerHost& host, GraphTimer& timer, std::string nameDir,
                                   uint32_t minuteMs)
    : samples_(samples),
      reader_(reader),
      host_(host),
      timer_(timer),
      nameDir_(std::move(nameDir)),
      minuteMs_(minuteMs) {}

LiveGraphSampler::~LiveGraphSampler() { Shutdown(); }

uint32_t LiveGraphSampler::Start(GraphSettings settings) {
  if (thread_.joinable()) thread_.join();  // told to stop already; ends shortly
  {
    std::lock_guard<std::mutex> hold(commandLock_);
    command_ = 0;
    ending_ = false;
    pendingSettings_ = settings;
  }
  threadActive_ = true;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    threadActive_ = false;
    return e.code().value() == EAGAIN ? platform::ERROR_NOT_ENOUGH_MEMORY
                                      : platform::ERROR_GEN_FAILURE;
  }
  return platform::NO_ERROR;
}

uint32_t LiveGraphSampler::Command(int32_t command, GraphSettings settings) {
  std::lock_guard<std::mutex> hold(commandLock_);
  if (wake_ == nullptr) {
    // Still reading the first baseline: the settings are taken once the
    // wake-up event exists; nothing else can be.
    if (command != kGraphCommandSettingsChanged || !threadActive_ || ending_) {
      return platform::ERROR_INVALID_HANDLE;
    }
    pendingSettings_ = settings;
    return platform::NO_ERROR;
  }
  const bool stopPending = command_ == kGraphCommandStop || command_ == kGraphCommandEnding;
  if (!(stopPending && command == kGraphCommandSettingsChanged)) command_ = command;
  if (command == kGraphCommandSettingsChanged) pendingSettings_ = settings;
  return wake_->Post();
}

void LiveGraphSampler::Shutdown() {
  {
    std::lock_guard<std::mutex> hold(commandLock_);
    ending_ = true;
    command_ = kGraphCommandEnding;
    if (wake_ != nullptr) (void)wake_->Post();
  }
  if (thread_.joinable()) thread_.join();
}

uint32_t LiveGraphSampler::Baseline() {
  samples_.Update(ClearSamples);  // empty even when the reading fails
  uint32_t valid = 0;
  uint32_t failed = 0;
  const uint32_t rc = reader_.ReadTotals(&valid, &failed);
  if (rc != platform::NO_ERROR) return rc;
  samples_.Update([&](SampleBlock& b) { ApplyBaseline(b, valid, failed); });
  return platform::NO_ERROR;
}

void LiveGraphSampler::Finish(uint32_t code) {
  {
    std::lock_guard<std::mutex> hold(commandLock_);
    wake_ = nullptr;
  }
  running_ = false;
  samples_.Update(ClearSamples);
  host_.InvalidateClient();
  host_.PostGraphStopped(code);
  threadActive_ = false;  // the sampler's last write
}

void LiveGraphSampler::Run() {
  uint32_t rc = Baseline();
  if (rc != platform::NO_ERROR) {
    Finish(rc);
    return;
  }

  platform::EventSem wake;
  platform::EventSem tick;
  platform::NamedLock name;
  platform::MuxWaitSem mux;
  bool timerStarted = false;
  rc = wake.Create();
  if (rc == platform::NO_ERROR) {
    std::lock_guard<std::mutex> hold(commandLock_);
    wake_ = &wake;
    running_ = true;
    // The settings of the start, or of a change made during the baseline.
    settings_ = pendingSettings_;
    // The program began to end during the baseline reading: take that as
    // the first command.
    if (ending_) (void)wake.Post();
  }
  if (rc == platform::NO_ERROR) rc = name.Create(nameDir_, kGraphTimerSemName);
  if (rc == platform::NO_ERROR) rc = tick.Create();
  if (rc == platform::NO_ERROR) {
    rc = timer_.Start(GraphPeriodMs(settings_.graphTime, minuteMs_), &tick);
    timerStarted = rc == platform::NO_ERROR;
  }
  if (rc == platform::NO_ERROR) rc = mux.Create({{&wake, kWakeUser}, {&tick, kTickUser}});
  if (rc != platform::NO_ERROR) {
    if (timerStarted) timer_.Stop();
    // The name is free again before the end is told (Finish's last write
    // says the thread is done): a new start may take it at once.
    name.Close();
    Finish(rc);
    return;  // the events close as they go out of scope
  }

  host_.InvalidateClient();
  host_.PostGraphStarted();
  const uint32_t failed = Loop(wake, tick, mux);

  timer_.Stop();
  name.Close();
  bool ending;
  {
    std::lock_guard<std::mutex> hold(commandLock_);
    ending = ending_;
  }
  // A reading cut short because the program ends is no failure to tell.
  if (failed != platform::NO_ERROR && !ending) host_.PostGraphFailed(failed);
  Finish(platform::NO_ERROR);
}

uint32_t LiveGraphSampler::Loop(platform::EventSem& wake, platform::EventSem& tick,
                                platform::MuxWaitSem& mux) {
  for (;;) {
    uint32_t which = 0;
    uint32_t rc = mux.Wait(platform::kWaitForever, &which);
    if (rc == platform::ERROR_INTERRUPT) continue;
    if (rc != platform::NO_ERROR) return rc;

    if (which == kWakeUser) {
      // Reset before the word is read, so a command posted while this one
      // is carried out wakes the loop again instead of being lost.
      (void)wake.Reset();
      int32_t command;
      {
        std::lock_guard<std::mutex> hold(commandLock_);
        command = command_;
        if (command == kGraphCommandStop || command == kGraphCommandEnding) {
          command_ = 0;
          return platform::NO_ERROR;
        }
        settings_ = pendingSettings_;
      }
      timer_.Stop();
      rc = timer_.Start(GraphPeriodMs(settings_.graphTime, minuteMs_), &tick);
      if (rc != platform::NO_ERROR) return rc;
      (void)tick.Reset();  // a tick of the old period is not an interval of the new one
      rc = Baseline();
      if (rc != platform::NO_ERROR) return rc;
      host_.InvalidateClient();
      continue;
    }

    // One interval has passed.
    uint32_t valid = 0;
    uint32_t failed = 0;
    rc = reader_.ReadTotals(&valid, &failed);
    if (rc != platform::NO_ERROR) return rc;
    const GraphSettings taken = settings_;
    samples_.Update([&](SampleBlock& b) {
      ApplySample(b, taken.graphDivisions, valid, failed);
      b.graphTime = taken.graphTime;
      b.graphDivisions = taken.graphDivisions;
    });
    (void)tick.Reset();  // ticks that came during the update count as this one
    host_.InvalidateClient();
  }
}

}  // namespace gravelock::console
