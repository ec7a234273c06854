// A steady-state audit pass allocates nothing: the global operator new is
// replaced in this binary and counts while a pass runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "service/testing/monitor_harness.h"

namespace {
std::atomic<bool> gCounting{false};
std::atomic<long> gAllocations{0};
}  // namespace

void* operator new(std::size_t size) {
  if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (gCounting.load(std::memory_order_relaxed)) gAllocations.fetch_add(1);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace gravelock::service {
namespace {

long CountedPass(testing::MonitorHarness& h) {
  gAllocations = 0;
  gCounting = true;
  const uint32_t rc = h.monitor->ProcessAuditTrail();
  gCounting = false;
  EXPECT_EQ(rc, 0u);
  return gAllocations.load();
}

TEST(AuditAllocation, SteadyStatePassAllocatesNothing) {
  testing::MonitorHarness h({"/E=100000", "/V"});
  h.lan.AddUser("ALICE");
  h.Fail("ALICE");  // creates the record (its verify may allocate)
  ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);

  // Failures of a watched account below the limit, logons of others, and
  // entries of other types: logged, counted, no LAN Server account call.
  for (int i = 0; i < 200; ++i) {
    h.Fail("ALICE", "WKS7");
    h.Logon("BOB", "WKS8");
    ASSERT_TRUE(h.lan.AppendAudit(++h.auditTime, 2, "X", "Y"));
  }
  EXPECT_EQ(CountedPass(h), 0);
  EXPECT_EQ(h.counters().passwordFailures, 201u);
  EXPECT_EQ(h.counters().validLogons, 200u);
  // Nothing new.
  EXPECT_EQ(CountedPass(h), 0);
  EXPECT_EQ(h.counters().passwordFailures, 201u);
}

TEST(AuditAllocation, CounterSeesAllocations) {
  // The replacement is in effect: a plain new is counted.
  gAllocations = 0;
  gCounting = true;
  int* p = new int(1);
  gCounting = false;
  delete p;
  EXPECT_EQ(gAllocations.load(), 1);
}

}  // namespace
}  // namespace gravelock::service
