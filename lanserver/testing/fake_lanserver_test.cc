// What the fake adds for other folders' tests: failure injection, the hook,
// call counters, raw hostile entries, and reads that allocate nothing.
#include "lanserver/testing/fake_lanserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "lanserver/records.h"

namespace {
// Both replaced operator new forms add to this and nothing lowers it, so a check must take the
// difference between two readings. It is constant-initialized, so allocations made before main by
// other static initializers are counted correctly too.
std::atomic<long> g_allocations{0};
}  // namespace

// Counts every allocation of this test program, for the steady-state check.
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion here, so a zero size asks for one
  // byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  std::abort();
}
// The nothrow forms too, which libraries use (simdjson's parser): left to
// a sanitizer's own allocator, their blocks would come back through the
// delete above and be taken for a mismatch.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
// Blocks from the operators above come from malloc, so each delete form must hand them to free.
// The default array forms forward to these, so new[] is counted as well.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace gravelock::lanserver {
namespace {

using Op = FakeLanServer::Op;

// Accounts are found by name ignoring case, also after another account
// was removed (the ones after it moved up).
TEST(FakeLanServer, AccountsAreFoundIgnoringCaseAcrossAddsAndRemoves) {
  FakeLanServer fake;
  ASSERT_TRUE(fake.AddUser("Alice"));
  ASSERT_TRUE(fake.AddUser("BOB"));
  ASSERT_TRUE(fake.AddUser("carol", USER_PRIV_USER, UF_ACCOUNTDISABLE));
  EXPECT_FALSE(fake.AddUser("ALICE"));  // the same account
  // BOB is the second of three accounts, so removing it shifts carol from place 2 to place 1, and
  // the look-ups below fail if her index entry still says 2.
  ASSERT_TRUE(fake.RemoveUser("bob"));
  EXPECT_FALSE(fake.RemoveUser("BOB"));
  struct Case {
    const char* name;
    bool found;
    bool disabled;
  };
  // The misses cover a removed name, an empty one, one that extends a stored name, and one longer
  // than AddUser accepts.
  const Case cases[] = {{"aLiCe", true, false},   {"CAROL", true, true},
                        {"Bob", false, false},    {"", false, false},
                        {"carol2", false, false}, {"aliceeeeeeeeeeeeeeeeeeeee", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fake.UserFlags(c.name).has_value(), c.found);
    EXPECT_EQ(fake.IsDisabled(c.name), c.disabled);
    uint32_t size = 0;
    // A null buffer of size 0 turns the call into an existence check: a known account ends in
    // NERR_BufTooSmall, an unknown one in NERR_UserNotFound.
    EXPECT_EQ(fake.NetUserGetInfo(nullptr, c.name, 2, nullptr, 0, &size),
              c.found ? NERR_BufTooSmall : NERR_UserNotFound);
  }
  // Bob can come back, and Carol is still the one changed.
  ASSERT_TRUE(fake.AddUser("bob"));
  // Carol was added disabled, so writing zero flags must visibly change her; had the write landed
  // on another account, she would stay disabled.
  uint8_t enabled[2] = {0, 0};
  EXPECT_EQ(fake.NetUserSetInfo(nullptr, "CaRoL", 2, enabled, 2, PARMNUM_FLAGS), 0u);
  EXPECT_FALSE(fake.IsDisabled("carol"));
  EXPECT_TRUE(fake.UserFlags("BOB").has_value());
}

TEST(FakeLanServer, InjectedFailureHitsTheNextCallsOnlyAndChangesNothing) {
  FakeLanServer fake;
  ASSERT_TRUE(fake.AddUser("alice"));
  fake.FailNext(Op::kUserSetInfo, 5, 2);
  uint8_t flags[2] = {UF_ACCOUNTDISABLE, 0};
  EXPECT_EQ(fake.NetUserSetInfo(nullptr, "alice", 2, flags, 2, PARMNUM_FLAGS), 5u);
  EXPECT_EQ(fake.NetUserSetInfo(nullptr, "alice", 2, flags, 2, PARMNUM_FLAGS), 5u);
  EXPECT_FALSE(fake.IsDisabled("alice"));
  EXPECT_EQ(fake.NetUserSetInfo(nullptr, "alice", 2, flags, 2, PARMNUM_FLAGS), 0u);
  EXPECT_TRUE(fake.IsDisabled("ALICE"));
  // Injected failures count as calls: two refused plus one that went through.
  EXPECT_EQ(fake.Calls(Op::kUserSetInfo), 3);
  EXPECT_EQ(fake.Calls(Op::kUserGetInfo), 0);

  fake.FailAlways(Op::kUserGetInfo, NERR_NetworkBusy);
  // Starts at a nonzero value so that the 0 expected after the first failing call must have been
  // written by it.
  uint32_t size = 9;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fake.NetUserGetInfo(nullptr, "alice", 2, nullptr, 0, &size), NERR_NetworkBusy);
    EXPECT_EQ(size, 0u);
  }
  fake.ClearFailures();
  EXPECT_EQ(fake.NetUserGetInfo(nullptr, "alice", 2, nullptr, 0, &size), NERR_BufTooSmall);
}

TEST(FakeLanServer, HookCanHoldOneCallerWhileOthersRun) {
  FakeLanServer fake;
  ASSERT_TRUE(fake.AddUser("alice"));
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  fake.SetHook([&](Op op) {
    // The main thread's NetUserGetInfo runs this same hook; without this return it would wait for
    // a release that only the main thread can give.
    if (op != Op::kAuditRead) return;
    std::unique_lock<std::mutex> lock(m);
    entered = true;
    cv.notify_all();
    // Waiting gives up m, which lets the main thread see entered and later set release.
    cv.wait(lock, [&] { return release; });
  });
  std::thread reader([&] {
    uint8_t buf[64];
    uint32_t n = 0;
    AuditHandle h;
    EXPECT_EQ(fake.NetAuditRead(nullptr, &h, LOGFLAGS_BACKWARD, buf, sizeof buf, &n, nullptr), 0u);
  });
  {
    std::unique_lock<std::mutex> lock(m);
    // The reader must be inside the hook before the next call; otherwise that call could finish
    // before the reader began and prove nothing.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  // The held reader owns no lock: another thread's call completes.
  uint32_t size = 0;
  EXPECT_EQ(fake.NetUserGetInfo(nullptr, "alice", 2, nullptr, 0, &size), NERR_BufTooSmall);
  {
    // Setting release under m keeps the change from falling between the reader's check of it and
    // its going to sleep, where the wake-up would be lost.
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  reader.join();
  EXPECT_EQ(fake.Calls(Op::kAuditRead), 1);
}

TEST(FakeLanServer, RawEntriesAreHandedOutAsGiven) {
  FakeLanServer fake;
  ASSERT_TRUE(fake.AppendAudit(10, AE_BADPW, "bob", "WS1"));
  const uint8_t hostile[] = {0x00, 0x00, 0xFF, 0xFF, 0x01};  // length 0, odd size
  fake.AppendRawAudit(hostile, sizeof hostile);
  uint8_t buf[128];
  uint32_t n = 0, total = 0;
  AuditHandle h;
  ASSERT_EQ(fake.NetAuditRead(nullptr, &h, LOGFLAGS_BACKWARD, buf, sizeof buf, &n, &total), 0u);
  // The audit entry takes 26 bytes and the raw unit 5, so both fit in the 128-byte buffer and n is
  // 31.
  EXPECT_EQ(n, sizeof hostile + 26);
  EXPECT_EQ(total, n);
  EXPECT_EQ(std::memcmp(buf, hostile, sizeof hostile), 0) << "newest unit first";
  fake.ClearAudit();
  EXPECT_EQ(fake.AuditBytes(), 0u);
}

TEST(FakeLanServer, AlertsKeepEventNameSizeAndTimeout) {
  FakeLanServer fake;
  uint8_t rec[kAlertSize] = {1, 2, 3};
  ASSERT_EQ(fake.NetAlertRaise("ADMIN", rec, kAlertSize, 1000), 0u);
  std::vector<FakeLanServer::RaisedAlert> alerts = fake.Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].eventName, "ADMIN");
  EXPECT_EQ(alerts[0].size, kAlertSize);
  EXPECT_EQ(alerts[0].timeoutMs, 1000u);
  EXPECT_EQ(alerts[0].record[2], 3);
}

TEST(FakeLanServer, AuditAndUserReadsAllocateNothing) {
  FakeLanServer fake;
  ASSERT_TRUE(fake.AddUser("alice", USER_PRIV_ADMIN));
  // 2000 entries of 26 bytes make 52000, more than the 32768-byte buffer, so each read below has
  // to stop at a full buffer.
  for (uint32_t t = 0; t < 2000; ++t) ASSERT_TRUE(fake.AppendAudit(t, AE_BADPW, "bob", "WS1"));
  static uint8_t buf[32768];
  uint8_t info[kUserInfo2Size];
  uint32_t n = 0, total = 0;
  long before = g_allocations.load();
  { std::string probe(100, 'x'); }
  // A string of 100 characters is too long for the string object's own storage, so it must
  // allocate; if the counter missed that, a difference of 0 below would mean nothing.
  ASSERT_GT(g_allocations.load(), before) << "allocation counting is not in effect";
  // Read again so that the probe's own allocation stays out of the difference.
  before = g_allocations.load();
  for (int i = 0; i < 10; ++i) {
    // A new handle each round makes every round the same read from the newest entry instead of a
    // continuation of the last.
    AuditHandle h;
    ASSERT_EQ(fake.NetAuditRead(nullptr, &h, LOGFLAGS_BACKWARD, buf, sizeof buf, &n, &total), 0u);
    ASSERT_EQ(fake.NetUserGetInfo(nullptr, "ALICE", 2, nullptr, 0, &total), NERR_BufTooSmall);
    ASSERT_EQ(fake.NetUserGetInfo(nullptr, "alice", 2, info, sizeof info, &total), 0u);
    ASSERT_EQ(fake.NetUserGetInfo(nullptr, "nobody", 2, nullptr, 0, &total), NERR_UserNotFound);
  }
  // The counter covers the whole program, so the loop must hold nothing else that allocates,
  // including on other threads.
  EXPECT_EQ(g_allocations.load() - before, 0);
  // Less than one entry's room may be left over: 1260 entries fill 32760 bytes and pass, while
  // 1259 fill 32734 and fail against the bound of 32742.
  EXPECT_GT(n, 32768u - 26u);
}

}  // namespace
}  // namespace gravelock::lanserver
