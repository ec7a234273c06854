// The walk over hostile audit buffers: never a read outside the returned
// bytes; a broken chain ends the walk, a broken body is passed over.
#include "service/audit_walk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lanserver/audit_entry.h"
#include "platform/coding.h"
#include "service/testing/monitor_harness.h"

namespace gravelock::service {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Entry(uint32_t time, uint16_t type, const char* user, const char* computer) {
  Bytes b(lanserver::kMaxAuditEntrySize);
  size_t n = 0;
  EXPECT_EQ(lanserver::EncodeAuditEntry(time, type, computer, user, b.data(), b.size(), &n), 0u);
  b.resize(n);
  return b;
}

// A hand-made type-3 entry: user at data+userAt, length as given.
Bytes Raw(uint16_t length, uint16_t dataOffset, uint16_t computerAt, uint16_t userAt,
          const std::string& body, uint16_t trailing) {
  Bytes b(length < 14 ? 14 : length, 0);
  platform::PutU16(b.data(), length);
  platform::PutU32(b.data() + 4, 5000);
  platform::PutU16(b.data() + 8, lanserver::AE_BADPW);
  platform::PutU16(b.data() + 10, dataOffset);
  if (b.size() >= 16) {
    platform::PutU16(b.data() + 12, computerAt);
    platform::PutU16(b.data() + 14, userAt);
  }
  for (size_t i = 0; i < body.size() && 16 + i < b.size() - 2; ++i) b[16 + i] = body[i];
  platform::PutU16(b.data() + b.size() - 2, trailing);
  return b;
}

TEST(AuditWalk, HostileEntries) {
  struct Case {
    const char* what;
    Bytes bytes;
    // A broken chain in the newest entry ends the walk at once (0); a broken
    // body is passed over and the older sound entry is handled (1).
    uint32_t failuresHandled;
  };
  // Sound: data at 12, computer at +4 ("W"), user at +6 ("U").
  const Bytes good = Raw(24, 12, 4, 6, std::string("W\0U\0", 4), 24);
  const Case cases[] = {
      {"sound hand-made entry", good, 2},
      {"length 0", Raw(0, 12, 4, 6, "", 0), 0},
      {"shorter than a header", Raw(10, 12, 4, 6, "", 10), 0},
      {"odd length", Raw(23, 12, 4, 6, std::string("W\0U\0", 4), 23), 0},
      {"trailing length differs", Raw(24, 12, 4, 6, std::string("W\0U\0", 4), 22), 0},
      {"data offset past the entry", Raw(24, 300, 4, 6, std::string("W\0U\0", 4), 24), 1},
      {"data offset inside the header", Raw(24, 2, 4, 6, std::string("W\0U\0", 4), 24), 1},
      {"user offset past the entry", Raw(24, 12, 4, 900, std::string("W\0U\0", 4), 24), 1},
      {"user without terminator", Raw(24, 12, 4, 6, std::string("W\0UUUU", 6), 24), 1},
      {"empty user name (absent)", Raw(24, 12, 4, 6, std::string("W\0\0\0", 4), 24), 1},
      {"user longer than an account name", Raw(40, 12, 4, 6, "W\0" + std::string(22, 'U'), 40), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::MonitorHarness h({"/E=100"});
    h.Fail("OLDER");
    // The hostile unit is the newest entry.
    h.lan.AppendRawAudit(c.bytes.data(), c.bytes.size());
    ASSERT_EQ(h.monitor->ProcessAuditTrail(), 0u);
    EXPECT_EQ(h.counters().passwordFailures, c.failuresHandled);
  }
}

TEST(AuditWalk, MarkerMatchIgnoresCaseAndTreatsAbsentAsEmpty) {
  const Bytes e = Entry(77, 3, "Alice", nullptr);
  DecodedEntry d;
  DecodeAuditEntry(e.data(), 0, static_cast<uint32_t>(e.size()), &d);
  ASSERT_TRUE(d.sound);
  AuditMarker m{77, 3, "ALICE", ""};
  EXPECT_TRUE(IsMarkerEntry(d, m));
  m.markerType = 14;
  EXPECT_FALSE(IsMarkerEntry(d, m));
  m = AuditMarker{77, 3, "ALICE", "W"};
  EXPECT_FALSE(IsMarkerEntry(d, m));
  m = AuditMarker{78, 3, "ALICE", ""};
  EXPECT_FALSE(IsMarkerEntry(d, m));
  // Other types compare by time and type: their names are never read.
  const Bytes other = Entry(77, 2, "Alice", "W");
  DecodeAuditEntry(other.data(), 0, static_cast<uint32_t>(other.size()), &d);
  ASSERT_TRUE(d.sound);
  EXPECT_TRUE(IsMarkerEntry(d, AuditMarker{77, 2, "", ""}));
  EXPECT_FALSE(IsMarkerEntry(d, AuditMarker{77, 3, "", ""}));
}

}  // namespace
}  // namespace gravelock::service
