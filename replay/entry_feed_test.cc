// The replay's entries handed to a pass give the pass what the trail's
// reader gives for the same entries written to the in-memory trail: the
// same decoded entries in the same order, and the same marker after.
#include "replay/entry_feed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lanserver/lanserver.h"
#include "lanserver/testing/fake_lanserver.h"

namespace gravelock::replay {
namespace {

using lanserver::AE_BADPW;
using lanserver::AE_LOGON;

struct Recorder final : service::AuditEntrySink {
  void HandleAuditEntry(const service::DecodedEntry& e) override {
    seen.push_back(std::to_string(e.time) + " " + std::to_string(e.type) + " " + e.user + "/" +
                   e.computer + " " + (e.sound ? "s" : "-") + (e.hasUser ? "u" : "-") +
                   (e.hasComputer ? "c" : "-") + " [" + e.address + "]");
  }
  std::vector<std::string> seen;
};

struct In {
  uint32_t time;
  uint16_t type;
  const char* user;
  const char* computer;
};

std::string MarkerText(const service::AuditMarker& m) {
  return std::to_string(m.markerTime) + " " + std::to_string(m.markerType) + " " + m.markerUser +
         "/" + m.markerComputer + " x" + std::to_string(m.markerCount == 0 ? 1 : m.markerCount);
}

TEST(EntryFeed, APassGetsWhatTheTrailsReaderWouldHaveGiven) {
  // Passes of entries; the same second across passes, names cut or
  // refused at the trail's limits, an empty computer, an empty pass.
  const std::vector<std::vector<In>> passes = {
      {{100, AE_BADPW, "alice", "192.0.2.7"}, {100, AE_BADPW, "alice", "192.0.2.7"}},
      {{100, AE_BADPW, "alice", "192.0.2.7"}, {100, AE_LOGON, "Bob", ""}},
      {},
      {{100, AE_BADPW, "bob", "2001:d~d:eeee:1"}, {101, AE_BADPW, "bob", "x"}},
      {{101, AE_BADPW, "bob", "x"}},
      {{102, AE_BADPW, "twentycharacters_abc", "h"},
       {102, AE_BADPW, "twentyonecharacters_x", "h"},
       {102, AE_BADPW, "carol", "sixteen_chars_ab"}},
  };
  lanserver::FakeLanServer lan;
  service::AuditReader reader(lan);
  EntryFeed feed;
  service::AuditMarker readerMarker, feedMarker;
  for (size_t p = 0; p < passes.size(); ++p) {
    SCOPED_TRACE(p);
    for (const In& in : passes[p]) {
      const bool written = lan.AppendAudit(in.time, in.type, in.user, in.computer);
      EXPECT_EQ(feed.Add(in.time, in.type, in.user, in.computer), written);
    }
    Recorder fromTrail, fromFeed;
    service::AuditPassReport trailReport, feedReport;
    ASSERT_EQ(reader.Pass(&readerMarker, fromTrail, &trailReport), 0u);
    ASSERT_EQ(feed.Pass(&feedMarker, fromFeed, &feedReport), 0u);
    EXPECT_EQ(fromFeed.seen, fromTrail.seen);
    EXPECT_EQ(feedReport.newEntries, trailReport.newEntries);
    EXPECT_EQ(MarkerText(feedMarker), MarkerText(readerMarker));
    EXPECT_EQ(feed.pending(), 0u);
  }
}

}  // namespace
}  // namespace gravelock::replay
