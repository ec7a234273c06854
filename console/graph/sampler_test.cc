/*
 * Runs a real LiveGraphSampler on its own thread against a scripted reader, a recording host and a
 * hand-ticked timer, so no test waits for real minutes. A test queues the reader's answers, starts
 * the sampler, and takes posted messages and the repaint count as its signal that the sampler
 * thread has got far enough for the sample block to be checked. The first answer is the baseline;
 * a later one becomes a bar by subtraction, or a new baseline after a settings change. Test and
 * sampler threads both call the fakes, so each fake keeps its state under its own mutex.
 */
#include "console/graph/sampler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "console/graph/sample_rule.h"
#include "platform/errors.h"
#include "platform/named_sem.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::console {
namespace {

using namespace std::chrono_literals;

// Totals answered in order; a reply may hold the reader until released.
class FakeReader final : public GraphTotalsReader {
 public:
  // The totals are running counts, not amounts per bar: replies of 100 and then 104 make a bar of
  // 4.
  struct Reply {
    uint32_t rc;
    uint32_t valid;
    uint32_t failed;
    bool hold = false;  // wait for Release() before answering
  };
  void Push(Reply r) {
    std::lock_guard<std::mutex> l(m_);
    replies_.push_back(r);
  }
  uint32_t ReadTotals(uint32_t* valid, uint32_t* failed) override {
    std::unique_lock<std::mutex> l(m_);
    ++calls_;
    // A script that has run out answers as a broken pipe instead of blocking, so a reading the
    // test did not plan for shows up as a failure.
    if (replies_.empty()) return platform::ERROR_BROKEN_PIPE;
    const Reply r = replies_.front();
    replies_.pop_front();
    // The wait gives up m_, so the test can still call WaitHolding, Push, calls and Release while
    // the sampler thread is parked here. Clearing released_ afterwards makes one Release free one
    // held reply; a Release that comes before the hold is remembered and lets the next held reply
    // through at once.
    if (r.hold) {
      holding_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return released_; });
      released_ = false;
      holding_ = false;
    }
    *valid = r.valid;
    *failed = r.failed;
    return r.rc;
  }
  // True once the sampler thread is parked inside ReadTotals, which gives the test a fixed point
  // to act from; false after 5 s.
  bool WaitHolding() {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, 5s, [&] { return holding_; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(m_);
    released_ = true;
    cv_.notify_all();
  }
  int calls() {
    std::lock_guard<std::mutex> l(m_);
    return calls_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Reply> replies_;
  int calls_ = 0;
  bool holding_ = false;
  bool released_ = false;
};

// Records what the sampler posts, as the main window's queue would.
class FakeHost final : public GraphSamplerHost {
 public:
  void PostGraphStarted() override { Add("started"); }
  void PostGraphStopped(uint32_t code) override { Add("stopped " + std::to_string(code)); }
  void PostGraphFailed(uint32_t code) override { Add("failed " + std::to_string(code)); }
  void InvalidateClient() override {
    std::lock_guard<std::mutex> l(m_);
    ++invalidations_;
    cv_.notify_all();
  }

  // The next posted message, or "" after 5 s.
  std::string Next() {
    std::unique_lock<std::mutex> l(m_);
    // Messages are taken out in the order they were posted, so successive calls check the order as
    // well. The "" of a timeout matches no message the tests expect, so a silent sampler fails the
    // test instead of hanging it.
    if (!cv_.wait_for(l, 5s, [&] { return !posted_.empty(); })) return "";
    std::string s = posted_.front();
    posted_.pop_front();
    return s;
  }
  bool NothingPosted() {
    std::lock_guard<std::mutex> l(m_);
    return posted_.empty();
  }
  // Waits until at least n repaints were asked for.
  bool WaitInvalidations(int n) {
    std::unique_lock<std::mutex> l(m_);
    // The count is never reset, so a repaint that came before this call still satisfies it.
    // Callers therefore read the count first and wait for one more.
    return cv_.wait_for(l, 5s, [&] { return invalidations_ >= n; });
  }
  int invalidations() {
    std::lock_guard<std::mutex> l(m_);
    return invalidations_;
  }

 private:
  void Add(std::string s) {
    std::lock_guard<std::mutex> l(m_);
    posted_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> posted_;
  int invalidations_ = 0;
};

// A timer the test ticks by hand.
class FakeTimer final : public GraphTimer {
 public:
  uint32_t Start(uint32_t periodMs, platform::EventSem* event) override {
    std::lock_guard<std::mutex> l(m_);
    // Recorded before the failure check, so a start that fails appears in periods() too.
    periods_.push_back(periodMs);
    if (failNext_ != 0) {
      const uint32_t rc = failNext_;
      // The failure is used up by one start, and event_ keeps its former value on that path.
      failNext_ = 0;
      return rc;
    }
    event_ = event;
    return platform::NO_ERROR;
  }
  void Stop() override {
    std::lock_guard<std::mutex> l(m_);
    event_ = nullptr;
    ++stops_;
  }
  // Posts under the same lock that Stop takes to clear event_, so no tick can reach the sampler's
  // event once Stop has returned. False means the timer is not armed.
  bool Tick() {
    std::lock_guard<std::mutex> l(m_);
    if (event_ == nullptr) return false;
    (void)event_->Post();
    return true;
  }
  void FailNext(uint32_t rc) {
    std::lock_guard<std::mutex> l(m_);
    failNext_ = rc;
  }
  std::vector<uint32_t> periods() {
    std::lock_guard<std::mutex> l(m_);
    return periods_;
  }
  bool armed() {
    std::lock_guard<std::mutex> l(m_);
    return event_ != nullptr;
  }

 private:
  std::mutex m_;
  platform::EventSem* event_ = nullptr;
  std::vector<uint32_t> periods_;
  uint32_t failNext_ = 0;
  int stops_ = 0;
};

class SamplerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  // One tick, and the update it causes.
  void TickAndWait() {
    // Read before the tick; read afterwards, it could already include the update and the wait
    // would need a second one. Waiting out each update also keeps two ticks from merging. The
    // ASSERTs leave only this helper, so the calling test carries on after a failure.
    const int before = host_.invalidations();
    ASSERT_TRUE(timer_.Tick());
    ASSERT_TRUE(host_.WaitInvalidations(before + 1));
  }
  void WaitThreadEnd() {
    // The sampler thread itself posts the stop message, so receiving it does not show that the
    // thread has ended. This polls for up to 500 x 10 ms, which is 5 s.
    for (int i = 0; i < 500 && sampler_.threadActive(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(sampler_.threadActive());
  }

  // The sampler's machine-wide name is created in this directory, so tests do not meet each
  // other's names.
  platform::TempDir dir_;
  SharedSampleBlock samples_;
  FakeReader reader_;
  FakeHost host_;
  FakeTimer timer_;
  // Declared last so that it is destroyed first: its destructor waits for the thread, which still
  // uses the block and the fakes above.
  LiveGraphSampler sampler_{samples_, reader_, host_, timer_, dir_.path()};
};

TEST_F(SamplerTest, StartsSamplesAndStopsOnCommand) {
  reader_.Push({0, 100, 10});
  reader_.Push({0, 104, 11});
  reader_.Push({0, 110, 11});
  ASSERT_EQ(sampler_.Start({}), 0u);
  EXPECT_EQ(host_.Next(), "started");
  EXPECT_TRUE(sampler_.running());
  // The default graph time of 10 minutes at 60000 ms each.
  EXPECT_EQ(timer_.periods(), std::vector<uint32_t>{600000});

  TickAndWait();
  TickAndWait();
  SampleBlock b = samples_.Snapshot();
  ASSERT_EQ(b.sampleCount, 2u);
  // Slot 0 holds the baseline totals and bars begin at slot 1. Here 104 - 100 = 4 and 11 - 10 = 1,
  // then 110 - 104 = 6, which is also the largest value.
  EXPECT_EQ(b.samples[1].valid, 4u);
  EXPECT_EQ(b.samples[1].failed, 1u);
  EXPECT_EQ(b.samples[2].valid, 6u);
  EXPECT_EQ(b.sampleMax, 6u);

  ASSERT_EQ(sampler_.Command(kGraphCommandStop), 0u);
  EXPECT_EQ(host_.Next(), "stopped 0");
  WaitThreadEnd();
  EXPECT_FALSE(sampler_.running());
  EXPECT_FALSE(timer_.armed());
  EXPECT_EQ(samples_.Snapshot().sampleCount, 0u);
  // The name is free again for the next sampler.
  platform::NamedLock name;
  EXPECT_EQ(name.Create(dir_.path(), kGraphTimerSemName), 0u);
}

TEST_F(SamplerTest, BaselineFailureReportsTheCodeAndStaysIdle) {
  reader_.Push({platform::ERROR_PATH_NOT_FOUND, 0, 0});
  ASSERT_EQ(sampler_.Start({}), 0u);
  // Start itself returned 0 because the thread was created; the reader's code, 3, arrives only
  // through the stop message. The empty period list shows that the timer is not tried after a
  // failed baseline.
  EXPECT_EQ(host_.Next(), "stopped 3");
  WaitThreadEnd();
  EXPECT_TRUE(timer_.periods().empty());
  EXPECT_FALSE(sampler_.running());
  EXPECT_EQ(sampler_.Command(kGraphCommandStop), platform::ERROR_INVALID_HANDLE);
  EXPECT_GE(host_.invalidations(), 1);
}

TEST_F(SamplerTest, ASecondConsoleGraphingGetsDuplicateNameAndStaysIdle) {
  platform::NamedLock other;  // another console on this machine graphs
  ASSERT_EQ(other.Create(dir_.path(), kGraphTimerSemName), 0u);
  // A good baseline is queued so that the name already held is the only thing that can make this
  // start fail.
  reader_.Push({0, 1, 1});
  ASSERT_EQ(sampler_.Start({}), 0u);
  EXPECT_EQ(host_.Next(), "stopped 285");
  WaitThreadEnd();
  EXPECT_FALSE(sampler_.running());
  EXPECT_TRUE(timer_.periods().empty());
}

TEST_F(SamplerTest, TimerStartFailureReleasesTheNameAndReports) {
  // The timer refuses after the baseline has been read. Creating the name again at the end shows
  // that this failure path gives it up.
  timer_.FailNext(platform::ERROR_NOT_ENOUGH_MEMORY);
  reader_.Push({0, 1, 1});
  ASSERT_EQ(sampler_.Start({}), 0u);
  EXPECT_EQ(host_.Next(), "stopped 8");
  WaitThreadEnd();
  platform::NamedLock name;
  EXPECT_EQ(name.Create(dir_.path(), kGraphTimerSemName), 0u);
}

TEST_F(SamplerTest, SettingsChangeRestartsTheTimerAndEmptiesTheGraph) {
  reader_.Push({0, 10, 0});
  reader_.Push({0, 15, 1});
  reader_.Push({0, 20, 1});  // the new baseline
  reader_.Push({0, 27, 1});
  reader_.Push({0, 28, 1});
  reader_.Push({0, 30, 1});
  ASSERT_EQ(sampler_.Start({}), 0u);
  ASSERT_EQ(host_.Next(), "started");
  TickAndWait();
  ASSERT_EQ(samples_.Snapshot().sampleCount, 1u);

  const int before = host_.invalidations();
  // One minute per bar and two bars kept. The repaint waited for next follows the new baseline of
  // 20, so the old bar of 5 is gone when the block is read.
  ASSERT_EQ(sampler_.Command(kGraphCommandSettingsChanged, {1, 2}), 0u);
  ASSERT_TRUE(host_.WaitInvalidations(before + 1));
  EXPECT_EQ(timer_.periods(), (std::vector<uint32_t>{600000, 60000}));
  SampleBlock b = samples_.Snapshot();
  EXPECT_EQ(b.sampleCount, 0u);
  EXPECT_EQ(b.samples[0].valid, 20u);

  TickAndWait();
  b = samples_.Snapshot();
  ASSERT_EQ(b.sampleCount, 1u);
  EXPECT_EQ(b.samples[1].valid, 7u);
  // Two divisions now: the third interval scrolls.
  TickAndWait();
  TickAndWait();
  b = samples_.Snapshot();
  ASSERT_EQ(b.sampleCount, 2u);
  // The bars after the new baseline are 27 - 20 = 7, 28 - 27 = 1 and 30 - 28 = 2. With room for
  // two, the 7 drops out and the others move down one slot.
  EXPECT_EQ(b.samples[1].valid, 1u);
  EXPECT_EQ(b.samples[2].valid, 2u);
  EXPECT_TRUE(sampler_.running());
  // A settings change restarts the timer without reporting another start or a stop.
  EXPECT_TRUE(host_.NothingPosted());
}

// A failure while running is told once, with its code, before the stop
// (which itself carries no code, as after End Graphing).
TEST_F(SamplerTest, FailuresWhileRunningAreToldOnceThenStopWithoutACode) {
  const struct {
    const char* name;
    bool viaSettings;  // the failure comes in the re-baseline, else in an update
    bool timerFails;
    uint32_t code;
  } cases[] = {
      {"update fails", false, false, platform::ERROR_BROKEN_PIPE},
      {"re-baseline fails", true, false, platform::ERROR_BROKEN_PIPE},
      {"timer restart fails", true, true, platform::ERROR_GEN_FAILURE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own objects, because the repaint count, the messages and the name must
    // start out unused.
    platform::TempDir dir;
    SharedSampleBlock samples;
    FakeReader reader;
    FakeHost host;
    FakeTimer timer;
    LiveGraphSampler sampler(samples, reader, host, timer, dir.path());
    reader.Push({0, 1, 1});
    reader.Push({0, 2, 1});
    reader.Push({platform::ERROR_BROKEN_PIPE, 0, 0});
    ASSERT_EQ(sampler.Start({}), 0u);
    ASSERT_EQ(host.Next(), "started");
    ASSERT_TRUE(timer.Tick());
    // One repaint belongs to the start and one to the first bar.
    ASSERT_TRUE(host.WaitInvalidations(2));
    ASSERT_EQ(samples.Snapshot().sampleCount, 1u);
    // The reader's next answer is a broken pipe in this case too, so expecting the timer's code
    // shows that the timer's failure ends the graph before that reading can.
    if (c.timerFails) timer.FailNext(platform::ERROR_GEN_FAILURE);
    if (c.viaSettings) {
      ASSERT_EQ(sampler.Command(kGraphCommandSettingsChanged), 0u);
    } else {
      ASSERT_TRUE(timer.Tick());
    }
    EXPECT_EQ(host.Next(), "failed " + std::to_string(c.code));
    EXPECT_EQ(host.Next(), "stopped 0");
    // Waits for the thread to end, so the check that follows covers everything it could still have
    // posted.
    sampler.Shutdown();
    EXPECT_TRUE(host.NothingPosted());
    EXPECT_FALSE(sampler.running());
    EXPECT_FALSE(timer.armed());
    EXPECT_EQ(samples.Snapshot().sampleCount, 0u);
    EXPECT_EQ(samples.Snapshot().sampleMax, 0u);
  }
}

TEST_F(SamplerTest, ProgramEndingCommandEndsTheThread) {
  reader_.Push({0, 1, 1});
  ASSERT_EQ(sampler_.Start({}), 0u);
  ASSERT_EQ(host_.Next(), "started");
  ASSERT_EQ(sampler_.Command(kGraphCommandEnding), 0u);
  // An end is reported just like a stop, with code 0.
  EXPECT_EQ(host_.Next(), "stopped 0");
  WaitThreadEnd();
}

TEST_F(SamplerTest, StopPostedDuringARebaselineIsNotLost) {
  reader_.Push({0, 1, 1});
  reader_.Push({0, 5, 5, /*hold=*/true});
  ASSERT_EQ(sampler_.Start({}), 0u);
  ASSERT_EQ(host_.Next(), "started");
  ASSERT_EQ(sampler_.Command(kGraphCommandSettingsChanged), 0u);
  // The sampler is now inside the second reading and not waiting on its events, so both commands
  // below arrive while it is busy.
  ASSERT_TRUE(reader_.WaitHolding());
  ASSERT_EQ(sampler_.Command(kGraphCommandStop), 0u);
  // A settings change after the stop does not cancel it.
  ASSERT_EQ(sampler_.Command(kGraphCommandSettingsChanged), 0u);
  reader_.Release();
  EXPECT_EQ(host_.Next(), "stopped 0");
  WaitThreadEnd();
  // The first baseline and the held one. Had the later settings change replaced the stop, a third
  // reading would have followed.
  EXPECT_EQ(reader_.calls(), 2);
}

TEST_F(SamplerTest, ShutdownDuringTheFirstBaselineWaitsAndEnds) {
  reader_.Push({0, 1, 1, /*hold=*/true});
  ASSERT_EQ(sampler_.Start({}), 0u);
  ASSERT_TRUE(reader_.WaitHolding());
  // No wake-up event yet: a command cannot be taken.
  EXPECT_EQ(sampler_.Command(kGraphCommandStop), platform::ERROR_INVALID_HANDLE);
  // Shutdown blocks until the sampler thread ends, and that thread is held in the reader, so the
  // release has to come from another thread. The delay makes it likely that Shutdown is already
  // waiting by then.
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    reader_.Release();
  });
  sampler_.Shutdown();
  release.join();
  EXPECT_FALSE(sampler_.threadActive());
  EXPECT_FALSE(sampler_.running());
  EXPECT_FALSE(timer_.armed());
}

// Settings changed while the first baseline is still being read reach the
// sampler: its timer starts with the new period and it keeps the new number
// of bars.
TEST_F(SamplerTest, SettingsChangedWhileStartingAreTaken) {
  reader_.Push({0, 10, 0, /*hold=*/true});
  for (uint32_t v = 11; v <= 20; ++v) reader_.Push({0, v, 0});
  ASSERT_EQ(sampler_.Start({10, 8}), 0u);
  ASSERT_TRUE(reader_.WaitHolding());
  EXPECT_EQ(sampler_.Command(kGraphCommandSettingsChanged, {1, 5}), 0u);
  reader_.Release();
  ASSERT_EQ(host_.Next(), "started");
  EXPECT_EQ(timer_.periods(), std::vector<uint32_t>{60000});
  // Seven intervals tell the two settings apart: with the 8 divisions given to Start there would
  // be seven bars, with the 5 sent later only five remain.
  for (int i = 0; i < 7; ++i) TickAndWait();
  const SampleBlock b = samples_.Snapshot();
  EXPECT_EQ(b.sampleCount, 5u);
  EXPECT_EQ(b.samples[5].valid, 1u);
  EXPECT_TRUE(host_.NothingPosted());
}

TEST_F(SamplerTest, TicksDuringAnUpdateMergeIntoIt) {
  reader_.Push({0, 0, 0});
  reader_.Push({0, 3, 0, /*hold=*/true});
  reader_.Push({0, 4, 0});
  ASSERT_EQ(sampler_.Start({}), 0u);
  ASSERT_EQ(host_.Next(), "started");
  ASSERT_TRUE(timer_.Tick());
  ASSERT_TRUE(reader_.WaitHolding());
  ASSERT_TRUE(timer_.Tick());
  ASSERT_TRUE(timer_.Tick());
  // Taken while the reader is still held, so the update's own repaint cannot be counted yet.
  const int before = host_.invalidations();
  reader_.Release();
  ASSERT_TRUE(host_.WaitInvalidations(before + 1));
  // Leaves time for a wrongly kept tick to cause another reading. The third reply is there so that
  // such a reading would succeed and show as a second bar.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(reader_.calls(), 2);
  EXPECT_EQ(samples_.Snapshot().sampleCount, 1u);
}

TEST_F(SamplerTest, StartAfterAStopWaitsForTheOldThreadAndRunsAgain) {
  reader_.Push({0, 1, 1});
  reader_.Push({0, 50, 50});
  ASSERT_EQ(sampler_.Start({}), 0u);
  ASSERT_EQ(host_.Next(), "started");
  ASSERT_EQ(sampler_.Command(kGraphCommandStop), 0u);
  // Start waits for the old thread before creating the new one, so the old stop is posted ahead of
  // the new start, and slot 0 ends up with the second baseline.
  ASSERT_EQ(sampler_.Start({}), 0u);  // at once, as a quick second click does
  EXPECT_EQ(host_.Next(), "stopped 0");
  EXPECT_EQ(host_.Next(), "started");
  EXPECT_EQ(samples_.Snapshot().samples[0].valid, 50u);
}

TEST_F(SamplerTest, ReadersNeverSeeAHalfDoneUpdate) {
  reader_.Push({0, 0, 0});
  // The squares make each bar larger than the one before (i * i less the previous square is 2i -
  // 1, so 7 for i = 4). The maximum thus changes with every update, and a snapshot taken between
  // the new bar and the new maximum would not agree with itself.
  for (uint32_t i = 1; i <= 200; ++i) reader_.Push({0, i * i, i});
  ASSERT_EQ(sampler_.Start({10, 7}), 0u);
  ASSERT_EQ(host_.Next(), "started");
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread painter([&] {
    while (!done) {
      const SampleBlock b = samples_.Snapshot();
      if (b.sampleMax != ComputeSampleMax(b) || b.sampleCount > 7) ++bad;
    }
  });
  for (int i = 0; i < 200; ++i) TickAndWait();
  done = true;
  painter.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(samples_.Snapshot().sampleCount, 7u);
}

TEST(GraphPeriod, MinutesToMillisecondsHeldToTheLimits) {
  EXPECT_EQ(GraphPeriodMs(1), 60000u);
  EXPECT_EQ(GraphPeriodMs(10), 600000u);
  EXPECT_EQ(GraphPeriodMs(120), 7200000u);
  // Zero is raised to 1 minute and 100000 lowered to 120. In the last case the product does not
  // fit in 32 bits, and the result is held at the largest value instead of wrapping.
  EXPECT_EQ(GraphPeriodMs(0), 60000u);
  EXPECT_EQ(GraphPeriodMs(100000), 7200000u);
  EXPECT_EQ(GraphPeriodMs(3, 500), 1500u);  // a demo's short minute
  EXPECT_EQ(GraphPeriodMs(120, UINT32_MAX), UINT32_MAX);
}

}  // namespace
}  // namespace gravelock::console
