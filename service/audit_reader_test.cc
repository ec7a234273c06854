// The pass's reading of the trail: every entry handed out exactly once,
// oldest first, whatever the number of new entries, identical entries of
// one second, a clock set back, or a trail that changed.
#include "service/audit_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lanserver/audit_entry.h"
#include "lanserver/null_lanserver.h"
#include "lanserver/testing/fake_lanserver.h"
#include "platform/coding.h"
#include "service/audit_walk.h"

namespace gravelock::service {
namespace {

using lanserver::AE_BADPW;
using lanserver::AE_LOGON;
using lanserver::FakeLanServer;

// What the sink saw: "time type user computer" per entry, oldest first.
struct Recorder final : AuditEntrySink {
  void HandleAuditEntry(const DecodedEntry& e) override {
    seen.push_back(std::to_string(e.time) + " " + std::to_string(e.type) + " " + e.user + " " +
                   e.computer);
  }
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    out.swap(seen);
    return out;
  }
  std::vector<std::string> seen;
};

struct ReaderHarness {
  ReaderHarness() : reader(lan) {}
  // Appends and returns the line the recorder will show for it.
  std::string Add(uint32_t time, const char* user, const char* computer = "WKS1",
                  uint16_t type = AE_BADPW) {
    EXPECT_TRUE(lan.AppendAudit(time, type, user, computer));
    return std::to_string(time) + " " + std::to_string(type) + " " + user + " " + computer;
  }
  std::vector<std::string> Pass() {
    EXPECT_EQ(reader.Pass(&marker, sink, &report), 0u);
    return sink.Take();
  }
  FakeLanServer lan;
  AuditReader reader;
  AuditMarker marker;
  Recorder sink;
  AuditPassReport report;
};

using Lines = std::vector<std::string>;

TEST(AuditReader, IdenticalEntriesNextToTheMarkerAreEachHandledOnce) {
  ReaderHarness h;
  ASSERT_EQ(h.reader.TakeMarker(&h.marker, 16384), 0u);
  // Two failures of bob from WKS1 in second 100, a pass, then three more
  // in the same second: all five are handled, none twice.
  Lines want{h.Add(100, "bob"), h.Add(100, "bob")};
  EXPECT_EQ(h.Pass(), want);
  EXPECT_EQ(h.marker.markerCount, 2u);
  want = {h.Add(100, "bob"), h.Add(100, "bob"), h.Add(100, "bob")};
  EXPECT_EQ(h.Pass(), want);
  EXPECT_EQ(h.marker.markerCount, 5u);
  EXPECT_EQ(h.Pass(), Lines{});
  // Interleaved with others of the same second, and the next second.
  want = {h.Add(100, "alice"), h.Add(100, "bob"), h.Add(101, "bob")};
  EXPECT_EQ(h.Pass(), want);
  want = {h.Add(101, "bob", "WKS1", AE_LOGON), h.Add(101, "bob")};
  EXPECT_EQ(h.Pass(), want);
  EXPECT_EQ(h.Pass(), Lines{});
}

// Entries written before the start are never handled, also when the
// newest of them is of a type that is not handled, and when the start's
// second goes on after it.
TEST(AuditReader, StartMarkerOfAnyTypeKeepsOlderEntriesOut) {
  ReaderHarness h;
  h.Add(50, "old");
  h.Add(50, "x", "WKS1", 2);
  h.Add(50, "x", "WKS1", 2);
  ASSERT_EQ(h.reader.TakeMarker(&h.marker, 16384), 0u);
  EXPECT_EQ(h.marker.markerCount, 3u);
  h.Add(50, "x", "WKS1", 2);
  Lines want{"50 2  ", h.Add(50, "new")};  // names of type 2 are not read
  EXPECT_EQ(h.Pass(), want);
  EXPECT_FALSE(h.report.markerLost);
}

TEST(AuditReader, TenThousandNewEntriesAreAllHandledOldestFirst) {
  ReaderHarness h;
  h.Add(10, "before");
  ASSERT_EQ(h.reader.TakeMarker(&h.marker, 16384), 0u);
  Lines want;
  // Ten a second, with long names so the burst spans many reads.
  for (int i = 0; i < 10000; ++i) {
    char user[21];
    std::snprintf(user, sizeof user, "USER%016d", i);
    want.push_back(h.Add(1000 + static_cast<uint32_t>(i / 10), user, "WORKSTATION0001"));
  }
  EXPECT_EQ(h.Pass(), want);
  EXPECT_GT(h.report.reads, 10u);
  EXPECT_EQ(h.report.newEntries, 10000u);
  EXPECT_FALSE(h.report.markerLost);
  EXPECT_EQ(h.Pass(), Lines{});
  EXPECT_EQ(h.report.reads, 1u) << "nothing new takes one read";
}

TEST(AuditReader, ASecondOfIdenticalEntriesAcrossManyReads) {
  ReaderHarness h;
  ASSERT_EQ(h.reader.TakeMarker(&h.marker, 16384), 0u);
  Lines want;
  for (int i = 0; i < 3000; ++i) want.push_back(h.Add(500, "bob"));
  EXPECT_EQ(h.Pass(), want);
  EXPECT_EQ(h.marker.markerCount, 3000u);
  want.clear();
  for (int i = 0; i < 2500; ++i) want.push_back(h.Add(500, "bob"));
  EXPECT_EQ(h.Pass(), want);
  EXPECT_EQ(h.Pass(), Lines{});
  // The start marker counts a long second too.
  AuditMarker fresh;
  ASSERT_EQ(h.reader.TakeMarker(&fresh, 16384), 0u);
  EXPECT_EQ(fresh.markerCount, 5500u);
}

TEST(AuditReader, ClockSetBackStillHandlesEveryNewEntry) {
  ReaderHarness h;
  ASSERT_EQ(h.reader.TakeMarker(&h.marker, 16384), 0u);
  Lines want{h.Add(5000, "bob"), h.Add(5001, "bob")};
  EXPECT_EQ(h.Pass(), want);
  // An hour back: the newest entry is older than the marker.
  want = {h.Add(1401, "bob"), h.Add(1402, "carol")};
  EXPECT_EQ(h.Pass(), want);
  EXPECT_EQ(h.report.clockBack, 5001u - 1401u);
  EXPECT_FALSE(h.report.markerLost);
  // From then on the trail is read as usual, once.
  want = {h.Add(1403, "bob")};
  EXPECT_EQ(h.Pass(), want);
  EXPECT_EQ(h.report.clockBack, 0u);
  // A second back (a writer that took its time before waiting for the
  // store) is handled without a report.
  want = {h.Add(1402, "dave")};
  EXPECT_EQ(h.Pass(), want);
  EXPECT_EQ(h.report.clockBack, 0u);
}

TEST(AuditReader, ClockSetBackToTheMarkersSecondFindsTheRealMarker) {
  ReaderHarness h;
  ASSERT_EQ(h.reader.TakeMarker(&h.marker, 16384), 0u);
  Lines want{h.Add(700, "bob"), h.Add(700, "alice")};
  EXPECT_EQ(h.Pass(), want);
  // Back by a few seconds and through second 700 again: the new run of
  // second 700 does not end in the marker's entry, so the walk reads on.
  want = {h.Add(690, "eve"), h.Add(700, "bob"), h.Add(700, "bob"), h.Add(701, "eve")};
  EXPECT_EQ(h.Pass(), want);
}

TEST(AuditReader, EmptiedOrReplacedTrailIsNewToItsStart) {
  ReaderHarness h;
  ASSERT_EQ(h.reader.TakeMarker(&h.marker, 16384), 0u);
  h.Add(900, "bob");
  h.Add(901, "bob");
  EXPECT_EQ(h.Pass().size(), 2u);
  h.lan.ClearAudit();
  Lines want{h.Add(950, "bob"), h.Add(10, "carol")};
  EXPECT_EQ(h.Pass(), want);
  EXPECT_TRUE(h.report.markerLost);
  EXPECT_EQ(h.Pass(), Lines{});
  EXPECT_FALSE(h.report.markerLost);
}

TEST(AuditReader, FailedReadBeforeAnythingIsHandedOutKeepsTheMarker) {
  ReaderHarness h;
  ASSERT_EQ(h.reader.TakeMarker(&h.marker, 16384), 0u);
  Lines want;
  for (int i = 0; i < 3000; ++i) want.push_back(h.Add(2000 + static_cast<uint32_t>(i), "bob"));
  // The second read of the walk back fails.
  int reads = 0;
  h.lan.SetHook([&](FakeLanServer::Op op) {
    if (op == FakeLanServer::Op::kAuditRead && ++reads == 2) {
      h.lan.FailNext(FakeLanServer::Op::kAuditRead, lanserver::NERR_InvalidDatabase);
    }
  });
  EXPECT_EQ(h.reader.Pass(&h.marker, h.sink, &h.report), lanserver::NERR_InvalidDatabase);
  EXPECT_EQ(h.sink.Take(), Lines{});
  h.lan.SetHook({});
  EXPECT_EQ(h.Pass(), want);
}

TEST(AuditReader, FailedReReadGoesOnFromTheNewestEntryHandedOut) {
  ReaderHarness h;
  ASSERT_EQ(h.reader.TakeMarker(&h.marker, 16384), 0u);
  Lines all;
  for (int i = 0; i < 3000; ++i) all.push_back(h.Add(3000 + static_cast<uint32_t>(i / 7), "bob"));
  // Count the reads of a whole pass on a copy, then fail the first re-read.
  int reads = 0;
  int failAt = 0;
  h.lan.SetHook([&](FakeLanServer::Op op) {
    if (op != FakeLanServer::Op::kAuditRead) return;
    if (++reads == failAt) h.lan.FailNext(FakeLanServer::Op::kAuditRead, lanserver::NERR_DiskIO);
  });
  // A whole pass on a copy of the marker: phase one reads each buffer
  // once, phase two reads again all but the newest and the oldest.
  int spans = 0;
  {
    AuditMarker copy = h.marker;
    Recorder r;
    AuditPassReport rep;
    ASSERT_EQ(h.reader.Pass(&copy, r, &rep), 0u);
    ASSERT_EQ(r.seen, all);
    ASSERT_GE(rep.reads, 4u);
    spans = (static_cast<int>(rep.reads) + 2) / 2;
  }
  reads = 0;
  failAt = spans + 1;  // the first re-read
  EXPECT_EQ(h.reader.Pass(&h.marker, h.sink, &h.report), lanserver::NERR_DiskIO);
  Lines first = h.sink.Take();
  ASSERT_FALSE(first.empty());
  ASSERT_LT(first.size(), all.size());
  h.lan.SetHook({});
  Lines rest = h.Pass();
  first.insert(first.end(), rest.begin(), rest.end());
  EXPECT_EQ(first, all);
}

// A LAN Server that hands out fixed bytes to a fresh handle and nothing
// after, for buffers no backend would write.
class BytesLanServer final : public lanserver::NullLanServer {
 public:
  BytesLanServer() : NullLanServer(lanserver::NERR_Success) {}
  std::vector<uint8_t> bytes;
  uint32_t NetAuditRead(const char*, lanserver::AuditHandle* h, uint32_t, uint8_t* buf,
                        uint32_t bufSize, uint32_t* n, uint32_t* total) override {
    *n = 0;
    if (total != nullptr) *total = static_cast<uint32_t>(bytes.size());
    if (h->recordOffset != 0xFFFFFFFF) return 0;
    *n = static_cast<uint32_t>(std::min<size_t>(bytes.size(), bufSize));
    std::memcpy(buf, bytes.data(), *n);
    h->recordOffset = 0;
    return 0;
  }
};

std::vector<uint8_t> Entry(uint32_t time, uint16_t type, const char* user, const char* computer) {
  std::vector<uint8_t> b(lanserver::kMaxAuditEntrySize);
  size_t n = 0;
  EXPECT_EQ(lanserver::EncodeAuditEntry(time, type, computer, user, b.data(), b.size(), &n), 0u);
  b.resize(n);
  return b;
}

TEST(AuditReader, BrokenChainInTheMiddleEndsTheWalk) {
  // newest: A (sound), then a unit whose length runs past the end, then B.
  std::vector<uint8_t> buf = Entry(20, AE_BADPW, "A", "W");
  std::vector<uint8_t> bad = Entry(10, AE_BADPW, "B", "W");
  platform::PutU16(bad.data(), 0x7FF0);
  buf.insert(buf.end(), bad.begin(), bad.end());
  std::vector<uint8_t> older = Entry(5, AE_BADPW, "C", "W");
  buf.insert(buf.end(), older.begin(), older.end());
  BytesLanServer lan;
  AuditReader reader(lan);
  Recorder sink;
  AuditPassReport report;
  AuditMarker marker{1, AE_BADPW, "Z", "W", 1};
  lan.bytes = buf;
  ASSERT_EQ(reader.Pass(&marker, sink, &report), 0u);
  EXPECT_EQ(sink.Take(), Lines{"20 3 A W"});
  // Every prefix of the buffer is walked without reading past it (ASan).
  for (size_t n = 0; n <= buf.size(); ++n) {
    lan.bytes.assign(buf.begin(), buf.begin() + static_cast<long>(n));
    AuditMarker m{1, AE_BADPW, "Z", "W", 1};
    ASSERT_EQ(reader.Pass(&m, sink, &report), 0u);
    EXPECT_LE(sink.Take().size(), 1u);
  }
}

}  // namespace
}  // namespace gravelock::service
