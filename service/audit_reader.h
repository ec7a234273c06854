// Reading the audit trail for one pass: finds where the entries seen last
// time end (the marker), however far back that is, and hands every newer
// entry out oldest first. The trail is read backwards 32 KiB at a time
// through the audit handle, so a pass holds two buffers and one small
// record per buffer read, whatever the number of new entries.
//
// Finding the marker. The marker is the newest entry of the previous pass
// with markerCount, the number of entries of its second (markerTime)
// that stood at and below it, itself included, before an entry of another
// time. New entries of that second are appended above it, so the marker is
// the entry markerCount above the end of the first run of entries of its
// second, provided that entry matches the marker's type and names. That
// tells apart identical entries of one second (same type and names), which
// no comparison of their contents can. A run that does not qualify (too
// short, or the entry there differs) means the clock was set back or the
// trail changed: the walk reads on to an older run. A trail without the
// marker (emptied, replaced, or its old part dropped) is new to its start.
//
// Not thread-safe: the main thread owns the reader.
#pragma once

#include <cstdint>
#include <vector>

#include "lanserver/lanserver.h"
#include "service/audit_walk.h"
#include "service/state.h"

namespace gravelock::service {

// Receives the new entries of a pass, oldest first, each decoded once by
// the reader. Its chain is sound; its body may not be (entry.sound false).
class AuditEntrySink {
 public:
  virtual ~AuditEntrySink() = default;
  virtual void HandleAuditEntry(const DecodedEntry& entry) = 0;
};

// What a pass found, for its caller's log lines.
struct AuditPassReport {
  uint32_t newEntries = 0;  // handed to the sink
  uint32_t reads = 0;       // trail reads made, re-reads included
  // The marker was expected but is not on the trail: everything read was new.
  bool markerLost = false;
  // Seconds by which the oldest new entry was older than the marker, when
  // that is at least kClockBackSeconds (the clock was set back); else 0.
  uint32_t clockBack = 0;
};

// Entries this much older than the marker (or more) among the new ones
// mean the clock was set back; a few seconds come from writers that took
// the time before they waited for the store.
constexpr uint32_t kClockBackSeconds = 5;

// Where a pass's new entries come from. The service reads them off the
// trail (AuditReader); gravereplay hands over the entries it made from a
// log's events, as the trail would have given them, without writing and
// reading them back. Pass has AuditReader::Pass's contract.
class AuditFeed {
 public:
  virtual ~AuditFeed() = default;
  [[nodiscard]] virtual uint32_t Pass(AuditMarker* marker, AuditEntrySink& sink,
                                      AuditPassReport* report) = 0;
};

class AuditReader final : public AuditFeed {
 public:
  explicit AuditReader(lanserver::LanServer& lan);
  AuditReader(const AuditReader&) = delete;
  AuditReader& operator=(const AuditReader&) = delete;

  // Sets *marker from the newest entry, the first read taking firstRead
  // bytes. An empty trail (or a newest entry whose chain is broken) leaves
  // the marker empty. 0, or the code of the failed read (marker as it was).
  [[nodiscard]] uint32_t TakeMarker(AuditMarker* marker, uint32_t firstRead);

  // One pass: hands the entries newer than *marker to sink, oldest first,
  // then moves *marker to the newest entry read. 0, or the code of a read
  // that failed. A read that fails before anything was handed out leaves
  // the marker as it was; one that fails later moves the marker to the
  // newest entry handed out, so none is handed out twice.
  [[nodiscard]] uint32_t Pass(AuditMarker* marker, AuditEntrySink& sink,
                              AuditPassReport* report) override;

 private:
  // One buffer's worth of the trail as phase one read it.
  struct Span {
    lanserver::AuditHandle readWith;  // the handle that read it
    uint32_t firstIndex = 0;          // of its newest entry, counted from the trail's top
    uint32_t bytes = 0;
    uint32_t check = 0;   // hash of its bytes, to see that a re-read found the same
    uint32_t topRun = 0;  // entries of its newest entry's second from there down
    uint32_t topTime = 0;
  };

  struct Walk;  // phase one's place (audit_reader.cc)

  // Phase one: reads back from the top until the marker (or the trail's
  // start); spans_ stays empty for an empty trail. 0 or a read's code.
  uint32_t WalkBack(Walk* walk, AuditPassReport* report);
  // Phase two: hands the entries above the walk's stop to sink, oldest
  // first, re-reading each older span, then moves *marker.
  uint32_t HandOut(const Walk& walk, AuditMarker* marker, AuditEntrySink& sink,
                   AuditPassReport* report);
  // The entries of span held in buf from entry `end` (exclusive, counted
  // from the top) up to its newest, oldest first.
  void HandOutSpan(const uint8_t* buf, const Span& span, uint32_t end, AuditEntrySink& sink,
                   AuditPassReport* report);
  // readingOn: a read that goes on from *handle (not a fresh start).
  uint32_t Read(lanserver::AuditHandle* handle, bool readingOn, uint8_t* buf, uint32_t size,
                uint32_t* bytes, uint32_t* total, AuditPassReport* report);
  void MarkerFrom(const uint8_t* buf, uint32_t bytes, uint32_t topRun, AuditMarker* marker) const;

  lanserver::LanServer& lan_;
  std::vector<Span> spans_;
  std::vector<uint8_t> ring_;  // match flags of the last markerCount entries of a run
  uint8_t top_[32768];         // the newest part of the trail, kept for the whole pass
  uint8_t deep_[32768];        // older parts, one at a time
};

}  // namespace gravelock::service
