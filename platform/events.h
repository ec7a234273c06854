// In-process event semaphores, a wait-any over several of them, and a
// repeating timer that posts an event. Built on eventfd/timerfd and poll().
//
// Every call returns an OS/2 code: 0, 95 when a blocking wait was
// interrupted by a signal (EINTR), 640 on time-out, 6 on an unusable handle.
#pragma once

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace gravelock::platform {

constexpr int32_t kWaitForever = -1;

// A manual-reset event: stays posted until Reset().
class EventSem {
 public:
  EventSem() = default;
  EventSem(const EventSem&) = delete;
  EventSem& operator=(const EventSem&) = delete;
  ~EventSem();

  [[nodiscard]] uint32_t Create();
  uint32_t Post();  // async-signal-safe
  // Clears the event; *postCount (when given) gets how often it was posted.
  uint32_t Reset(uint32_t* postCount = nullptr);
  [[nodiscard]] uint32_t Wait(int32_t timeoutMs);
  void Close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Wait-any over events, each with a user value (DosWaitMuxWaitSem).
class MuxWaitSem {
 public:
  struct Record {
    EventSem* event;
    uint32_t userValue;
  };
  [[nodiscard]] uint32_t Create(std::vector<Record> records);
  // On 0, *userValue is the value of the first posted record in order.
  [[nodiscard]] uint32_t Wait(int32_t timeoutMs, uint32_t* userValue);
  void Close();

 private:
  std::vector<Record> records_;
};

// Posts an event every periodMs until stopped (DosStartTimer/DosStopTimer).
// The timer runs on its own thread; Stop() joins it.
class RepeatingTimer {
 public:
  RepeatingTimer() = default;
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;
  ~RepeatingTimer();

  [[nodiscard]] uint32_t Start(uint32_t periodMs, EventSem* event);
  uint32_t Stop();
  bool running() const { return thread_.joinable(); }

 private:
  std::thread thread_;
  int timerFd_ = -1;
  int stopFd_ = -1;
};

}  // namespace gravelock::platform
