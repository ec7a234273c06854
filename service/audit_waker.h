// Acting at once: a thread that watches the LAN Server's readiness
// descriptor and posts an event when new audit entries may be waiting, so
// the main loop runs an audit pass without waiting for the check timer.
// Rate-limited to one pass per gap (100 ms) on average: after a post it
// waits until the main thread says the pass is done before it looks at the
// descriptor again, and passes come from a bucket of kActAtOnceBurst that
// refills at one per gap, so the first failures of an attack are each met
// at once while a storm costs at most ten passes a second. A wake the
// backend says brings nothing (another program's message in the journal)
// costs no pass and nothing of the bucket, so a busy host's other
// messages never make a real failure wait for its pass. The timer's
// checks, sweeps and log lines are not touched.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

#include "platform/events.h"

namespace gravelock::service {

// What the main loop tells the one who woke it for an audit pass.
class AuditWake {
 public:
  virtual ~AuditWake() = default;
  virtual void PassStarting() = 0;  // before the pass: the event is reset
  virtual void PassDone() = 0;      // after it: the next post may come
};

constexpr uint32_t kActAtOnceGapMs = 100;
constexpr uint32_t kActAtOnceBurst = 10;
// The least time between two askings of a descriptor that stays readable
// with no news.
constexpr int kNoNewsGapMs = 1;

class AuditWaker final : public AuditWake {
 public:
  explicit AuditWaker(uint32_t minGapMs = kActAtOnceGapMs) : gapMs_(minGapMs) {}
  ~AuditWaker() override { Stop(); }
  AuditWaker(const AuditWaker&) = delete;
  AuditWaker& operator=(const AuditWaker&) = delete;

  // Watches readyFd (poll only) and posts *post. Each time readyFd polls
  // readable, news (when given; on this thread) says whether there is
  // anything for a pass: false waits on without a post (asking again at
  // most every kNoNewsGapMs while readyFd stays readable). 0, or an OS/2
  // code.
  // askEveryMs >= 0 (with news): news is also asked that often while
  // readyFd stays quiet, for a backend whose descriptor turns readable
  // late (LanServer::AuditAskEveryMs).
  [[nodiscard]] uint32_t Start(int readyFd, platform::EventSem* post,
                               std::function<bool()> news = {}, int askEveryMs = -1);
  // Ends and joins the thread; no post after it returns.
  void Stop();
  void PassStarting() override;
  void PassDone() override;

 private:
  void Run();

  uint32_t gapMs_;
  int readyFd_ = -1;
  int stopFd_ = -1;
  int doneFd_ = -1;
  platform::EventSem* post_ = nullptr;
  std::function<bool()> news_;
  int askEveryMs_ = -1;
  std::thread thread_;
};

}  // namespace gravelock::service
