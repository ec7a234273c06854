// The listener's slot rule without sockets: sources, the half-open share,
// eviction of the oldest half-open connection, and release.
#include "service/remote_slots.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace gravelock::service {
namespace {

sockaddr_storage Address(const char* text) {
  sockaddr_storage ss{};
  if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    ss.ss_family = AF_INET;
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr), 1)
        << text;
    ss.ss_family = AF_INET6;
  }
  return ss;
}

TEST(RemoteSlots, SourcesAreAddressesOrIpv6Slash64s) {
  struct Case {
    const char* address;
    const char* source;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(SourceOf(Address(c.address)), c.source);
  }
}

TEST(RemoteSlots, HalfOpenConnectionsPerSourceAndInAll) {
  RemoteSlots slots(RemoteSlots::Limits{8, 4, 4, 2});
  int evict = 0;
  // Two half-open from one source; a third from it is turned away.
  ASSERT_TRUE(slots.Admit(10, "A", &evict));
  EXPECT_EQ(evict, -1);
  EXPECT_TRUE(slots.IsHalfOpen(10));
  ASSERT_TRUE(slots.Admit(11, "A", &evict));
  EXPECT_FALSE(slots.Admit(12, "A", &evict));
  // Once one has finished its handshake the source may open another.
  ASSERT_TRUE(slots.Established(10));
  EXPECT_FALSE(slots.IsHalfOpen(10));
  EXPECT_FALSE(slots.IsHalfOpen(99));
  ASSERT_TRUE(slots.Admit(12, "A", &evict));
  EXPECT_EQ(slots.halfOpen(), 2);
  // At most four from one source at all, half-open or not.
  ASSERT_TRUE(slots.Established(11));
  ASSERT_TRUE(slots.Established(12));
  ASSERT_TRUE(slots.Admit(13, "A", &evict));
  ASSERT_TRUE(slots.Established(13));
  EXPECT_FALSE(slots.Admit(14, "A", &evict));
  // Releasing one frees its source's slot.
  slots.Release(13);
  EXPECT_TRUE(slots.Admit(14, "A", &evict));
  EXPECT_EQ(slots.size(), 4);
  // A descriptor already held is never admitted twice.
  EXPECT_FALSE(slots.Admit(14, "B", &evict));
}

// Sockets that send nothing fill the half-open share; a newcomer ends the
// oldest of them instead of being turned away, and the slots of clients
// that finished their handshake are never taken.
TEST(RemoteSlots, AFullHalfOpenShareGivesWayToANewcomer) {
  RemoteSlots slots(RemoteSlots::Limits{8, 4, 4, 2});
  int evict = 0;
  ASSERT_TRUE(slots.Admit(1, "admin", &evict));
  ASSERT_TRUE(slots.Established(1));
  // Four idle sockets from two sources fill the share.
  for (int fd : {2, 3, 4, 5}) {
    ASSERT_TRUE(slots.Admit(fd, fd < 4 ? "X" : "Y", &evict));
    EXPECT_EQ(evict, -1);
  }
  EXPECT_EQ(slots.halfOpen(), 4);
  // The next one (a real client) ends the oldest half-open, not the admin.
  ASSERT_TRUE(slots.Admit(6, "Z", &evict));
  EXPECT_EQ(evict, 2);
  EXPECT_EQ(slots.halfOpen(), 4);
  // The evicted one holds its slot until its thread releases it, and its
  // handshake, should it finish meanwhile, does not count.
  EXPECT_FALSE(slots.Established(2));
  EXPECT_EQ(slots.size(), 6);
  slots.Release(2);
  EXPECT_EQ(slots.size(), 5);
  // Its source may come back, and the next newcomer ends the next oldest.
  ASSERT_TRUE(slots.Admit(7, "X", &evict));
  EXPECT_EQ(evict, 3);
  EXPECT_TRUE(slots.Established(6));
  EXPECT_TRUE(slots.Established(1) == false);  // already established: no change
  // Releasing everything leaves nothing counted.
  for (int fd : {1, 3, 4, 5, 6, 7}) slots.Release(fd);
  EXPECT_EQ(slots.size(), 0);
  EXPECT_EQ(slots.halfOpen(), 0);
  for (int fd : {20, 21}) EXPECT_TRUE(slots.Admit(fd, "X", &evict));
}

TEST(RemoteSlots, AllSlotsFullTurnsAway) {
  RemoteSlots slots(RemoteSlots::Limits{4, 4, 2, 2});
  int evict = 0;
  for (int fd : {1, 2, 3, 4}) {
    ASSERT_TRUE(slots.Admit(fd, "S" + std::to_string(fd), &evict));
    ASSERT_TRUE(slots.Established(fd));
  }
  EXPECT_FALSE(slots.Admit(5, "T", &evict));
  EXPECT_EQ(evict, -1);
}

}  // namespace
}  // namespace gravelock::service
