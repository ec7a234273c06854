// The audit pass's reading: phase one walks back to the marker, phase two
// hands the new entries out oldest first (see audit_reader.h).
#include "service/audit_reader.h"

#include <cstring>

#include "platform/coding.h"
#include "service/audit_walk.h"

namespace gravelock::service {
namespace {

uint32_t Hash(const uint8_t* p, uint32_t n) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (uint32_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

uint32_t EntryTime(const uint8_t* buf, uint32_t pos) {
  return platform::GetU32(buf + pos + lanserver::kAuditTime);
}

constexpr uint32_t kNone = 0xFFFFFFFF;

}  // namespace

AuditReader::AuditReader(lanserver::LanServer& lan) : lan_(lan) {
  // Room for a burst of about 60,000 entries, and for a second of 4,096
  // identical ones, before a pass allocates.
  spans_.reserve(64);
  ring_.reserve(4096);
}

uint32_t AuditReader::Read(lanserver::AuditHandle* handle, bool readingOn, uint8_t* buf,
                           uint32_t size, uint32_t* bytes, uint32_t* total,
                           AuditPassReport* report) {
  const lanserver::AuditHandle before = *handle;
  *bytes = 0;
  uint32_t dummy = 0;
  const uint32_t rc = lan_.NetAuditRead(nullptr, handle, lanserver::LOGFLAGS_BACKWARD, buf, size,
                                        bytes, total != nullptr ? total : &dummy);
  if (report != nullptr) ++report->reads;
  if (rc != 0) {
    *bytes = 0;
    return rc;
  }
  if (*bytes > size) *bytes = size;
  // A backend that cannot read on hands out the same entries again with
  // the handle unchanged: that is all there is to read.
  if (readingOn && *bytes != 0 && std::memcmp(&before, handle, sizeof before) == 0) *bytes = 0;
  return 0;
}

void AuditReader::MarkerFrom(const uint8_t* buf, uint32_t bytes, uint32_t topRun,
                             AuditMarker* marker) const {
  const uint32_t length = ChainedEntryLength(buf, bytes, 0);
  if (length == 0) return;
  DecodedEntry e;
  DecodeAuditEntry(buf, 0, length, &e);
  marker->markerTime = e.time;
  marker->markerType = e.type;
  CopyName(marker->markerUser, sizeof marker->markerUser, e.user);
  CopyName(marker->markerComputer, sizeof marker->markerComputer, e.computer);
  marker->markerCount = topRun == 0 ? 1 : topRun;
}

uint32_t AuditReader::TakeMarker(AuditMarker* marker, uint32_t firstRead) {
  lanserver::AuditHandle handle;
  uint32_t bytes = 0;
  uint32_t total = 0;
  if (firstRead > sizeof top_) firstRead = sizeof top_;
  if (uint32_t rc = Read(&handle, false, top_, firstRead, &bytes, &total, nullptr); rc != 0)
    return rc;
  const uint32_t topLength = ChainedEntryLength(top_, bytes, 0);
  if (topLength == 0) return 0;
  // Count the newest entry's second, reading on while it goes on.
  const uint32_t topTime = EntryTime(top_, 0);
  uint32_t run = 0;
  const uint8_t* buf = top_;
  uint32_t size = bytes;
  uint64_t walked = bytes;
  for (;;) {
    uint32_t pos = 0;
    uint32_t length;
    while ((length = ChainedEntryLength(buf, size, pos)) != 0 && EntryTime(buf, pos) == topTime) {
      ++run;
      pos += length;
    }
    if (pos < size || (total != 0 && walked >= total)) break;
    uint32_t rc = Read(&handle, true, deep_, sizeof deep_, &size, nullptr, nullptr);
    if (rc != 0) return rc;
    if (size == 0) break;
    walked += size;
    buf = deep_;
  }
  *marker = AuditMarker{};
  MarkerFrom(top_, bytes, run, marker);
  return 0;
}

// Phase one's place in the trail: the entry looked at (counted from the
// top), the first entry found not new, the spans whose newest second is
// still open, and the run of the marker's second being counted.
struct AuditReader::Walk {
  Walk(const AuditMarker& m, std::vector<Span>& s, std::vector<uint8_t>& r)
      : marker(m),
        haveMarker(m.markerTime != 0),
        depth(m.markerCount == 0 ? 1 : m.markerCount),
        spans(s),
        ring(r) {}

  // Ends a run of the marker's second just before entry `end`: the marker
  // is the entry `depth` above its end when that one matched.
  void CloseRun(uint32_t end) {
    if (inRun && runLength >= depth && ring[runLength % depth] != 0) stop = end - depth;
    inRun = false;
  }
  // The open spans' newest second ends before entry `end`.
  void CloseTopRuns(uint32_t end) {
    for (size_t k = openFrom; k <= current && k < spans.size(); ++k) {
      if (spans[k].topRun == 0) spans[k].topRun = end - spans[k].firstIndex;
    }
    openFrom = kNone;
  }
  // One entry, newer than every entry looked at so far.
  void Look(const uint8_t* buf, uint32_t pos, uint32_t length) {
    const uint32_t t = EntryTime(buf, pos);
    if (openFrom != kNone && t != openTime) CloseTopRuns(index);
    if (haveMarker && t == marker.markerTime) {
      if (!inRun) {
        inRun = true;
        runLength = 0;
      }
      DecodedEntry e;
      DecodeAuditEntry(buf, pos, length, &e);
      ring[runLength % depth] = IsMarkerEntry(e, marker) ? 1 : 0;
      ++runLength;
    } else if (haveMarker) {
      CloseRun(index);
      if (stop != kNone) return;  // this entry is not new
      if (t < oldestNewTime) oldestNewTime = t;
    }
    ++index;
  }
  // Walks one buffer; true when the walk ends in it (the marker found, or
  // a broken chain), false when it is to go on in an older one.
  bool WalkBuffer(const uint8_t* buf, uint32_t bytes) {
    uint32_t pos = 0;
    while (stop == kNone) {
      const uint32_t length = ChainedEntryLength(buf, bytes, pos);
      if (length == 0) return pos < bytes;
      Look(buf, pos, length);
      pos += length;
    }
    return true;
  }
  // An older buffer: its newest entry opens a run of its own, or joins
  // the open ones.
  void Join(const Span& more) {
    if (openFrom != kNone && more.topTime != openTime) CloseTopRuns(index);
    spans.push_back(more);
    current = spans.size() - 1;
    if (openFrom == kNone) {
      openFrom = static_cast<uint32_t>(current);
      openTime = more.topTime;
    }
  }
  // The trail's (readable) start: whatever is still open ends here, and a
  // marker never met is lost.
  void Finish(AuditPassReport* report) {
    if (stop == kNone) {
      CloseRun(index);
      if (stop == kNone) {
        stop = index;
        report->markerLost = haveMarker;
      }
    }
    if (openFrom != kNone) CloseTopRuns(index);
    const uint32_t T = marker.markerTime;
    if (haveMarker && !report->markerLost && stop > 0 && oldestNewTime != kNone &&
        oldestNewTime < T && T - oldestNewTime >= kClockBackSeconds) {
      report->clockBack = T - oldestNewTime;
    }
  }

  const AuditMarker& marker;
  const bool haveMarker;
  const uint32_t depth;
  std::vector<Span>& spans;
  std::vector<uint8_t>& ring;
  uint32_t index = 0;     // of the entry looked at, from the top
  uint32_t stop = kNone;  // first entry not new
  uint32_t openFrom = 0;  // spans [openFrom, current] whose top run is still open
  uint32_t openTime = 0;
  bool inRun = false;  // within a run of the marker's second
  uint32_t runLength = 0;
  uint32_t oldestNewTime = kNone;
  uint64_t walked = 0;
  size_t current = 0;  // the span being walked; >0 lives in deep_
};

uint32_t AuditReader::WalkBack(Walk* w, AuditPassReport* report) {
  if (w->haveMarker) ring_.assign(w->depth, 0);
  Span first;
  uint32_t total = 0;
  if (uint32_t rc = Read(&first.readWith, false, top_, sizeof top_, &first.bytes, &total, report);
      rc != 0) {
    return rc;
  }
  // readWith must be the fresh handle that read the top; Read moved it on.
  lanserver::AuditHandle next = first.readWith;
  first.readWith = lanserver::AuditHandle{};
  if (first.bytes == 0 || ChainedEntryLength(top_, first.bytes, 0) == 0) return 0;
  first.topTime = EntryTime(top_, 0);
  spans_.push_back(first);
  w->openTime = first.topTime;
  w->walked = first.bytes;
  const uint8_t* buf = top_;
  while (!w->WalkBuffer(buf, spans_[w->current].bytes)) {
    // The end of this buffer: read on, unless the trail is all walked.
    if (total != 0 && w->walked >= total) break;
    Span more;
    more.readWith = next;
    more.firstIndex = w->index;
    if (uint32_t rc = Read(&next, true, deep_, sizeof deep_, &more.bytes, nullptr, report);
        rc != 0) {
      return rc;
    }
    if (more.bytes == 0 || ChainedEntryLength(deep_, more.bytes, 0) == 0) break;
    w->walked += more.bytes;
    more.check = Hash(deep_, more.bytes);
    more.topTime = EntryTime(deep_, 0);
    w->Join(more);
    buf = deep_;
  }
  w->Finish(report);
  return 0;
}

void AuditReader::HandOutSpan(const uint8_t* buf, const Span& span, uint32_t end,
                              AuditEntrySink& sink, AuditPassReport* report) {
  uint32_t pos = 0;
  for (uint32_t i = span.firstIndex; i < end; ++i) pos += ChainedEntryLength(buf, span.bytes, pos);
  while (pos > 0) {
    pos = PreviousEntry(buf, pos);
    DecodedEntry e;
    DecodeAuditEntry(buf, pos, ChainedEntryLength(buf, span.bytes, pos), &e);
    sink.HandleAuditEntry(e);
    ++report->newEntries;
  }
}

uint32_t AuditReader::HandOut(const Walk& w, AuditMarker* marker, AuditEntrySink& sink,
                              AuditPassReport* report) {
  AuditMarker handled{};  // the newest entry handed out so far
  bool handedOut = false;
  size_t inDeep = w.current;  // the span deep_ holds now (0: none)
  size_t k = spans_.size();
  while (k-- > 0) {
    const Span& span = spans_[k];
    if (span.firstIndex >= w.stop) continue;
    const uint8_t* b = top_;
    if (k > 0) {
      if (inDeep != k) {
        lanserver::AuditHandle h = span.readWith;
        uint32_t bytes = 0;
        const uint32_t rc = Read(&h, true, deep_, sizeof deep_, &bytes, nullptr, report);
        if (rc != 0 || bytes != span.bytes || Hash(deep_, bytes) != span.check) {
          // The trail changed under the pass (or cannot be read): go on from
          // the newest entry handed out next time.
          if (handedOut) *marker = handled;
          return rc;
        }
        inDeep = k;
      }
      b = deep_;
    }
    const uint32_t end = k + 1 < spans_.size() && spans_[k + 1].firstIndex < w.stop
                             ? spans_[k + 1].firstIndex
                             : w.stop;
    HandOutSpan(b, span, end, sink, report);
    MarkerFrom(b, span.bytes, span.topRun, &handled);
    handedOut = true;
  }
  *marker = AuditMarker{};
  MarkerFrom(top_, spans_[0].bytes, spans_[0].topRun, marker);
  return 0;
}

uint32_t AuditReader::Pass(AuditMarker* marker, AuditEntrySink& sink, AuditPassReport* report) {
  *report = AuditPassReport{};
  spans_.clear();
  // Phase one walks back to the marker; phase two hands out what is newer,
  // oldest first. An empty trail (or one whose newest chain is broken)
  // leaves the marker as it is.
  Walk walk(*marker, spans_, ring_);
  if (uint32_t rc = WalkBack(&walk, report); rc != 0) return rc;
  if (spans_.empty()) return 0;
  return HandOut(walk, marker, sink, report);
}

}  // namespace gravelock::service
