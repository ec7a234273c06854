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
  if (uint32_t rc = Read(&handle, false, top_, firstRead, &bytes, &total, nullptr); rc != 0) return rc;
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

uint32_t AuditReader::Pass(AuditMarker* marker, AuditEntrySink& sink, AuditPassReport* report) {
  *report = AuditPassReport{};
  spans_.clear();

  // ---- phase one: walk back to the marker ----
  const bool haveMarker = marker->markerTime != 0;
  const uint32_t T = marker->markerTime;
  const uint32_t depth = marker->markerCount == 0 ? 1 : marker->markerCount;
  if (haveMarker) ring_.assign(depth, 0);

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

  uint32_t index = 0;          // of the entry looked at, from the top
  uint32_t stop = kNone;       // first entry not new
  uint32_t openFrom = 0;       // spans [openFrom, current] whose top run is still open
  uint32_t openTime = first.topTime;
  bool inRun = false;          // within a run of the marker's second
  uint32_t runLength = 0;
  uint32_t oldestNewTime = 0xFFFFFFFF;
  uint64_t walked = first.bytes;
  size_t current = 0;          // the span being walked; >0 lives in deep_
  const uint8_t* buf = top_;

  // Ends a run of the marker's second just before entry `end`.
  auto closeRun = [&](uint32_t end) {
    if (inRun && runLength >= depth && ring_[runLength % depth] != 0) stop = end - depth;
    inRun = false;
  };
  auto closeTopRuns = [&](uint32_t end) {
    for (size_t k = openFrom; k <= current && k < spans_.size(); ++k) {
      if (spans_[k].topRun == 0) spans_[k].topRun = end - spans_[k].firstIndex;
    }
    openFrom = kNone;
  };

  for (;;) {
    const Span& span = spans_[current];
    uint32_t pos = 0;
    uint32_t length;
    bool broken = false;
    while (stop == kNone) {
      length = ChainedEntryLength(buf, span.bytes, pos);
      if (length == 0) {
        broken = pos < span.bytes;
        break;
      }
      const uint32_t t = EntryTime(buf, pos);
      if (openFrom != kNone && t != openTime) closeTopRuns(index);
      if (haveMarker && t == T) {
        if (!inRun) {
          inRun = true;
          runLength = 0;
        }
        DecodedEntry e;
        DecodeAuditEntry(buf, pos, length, &e);
        ring_[runLength % depth] = IsMarkerEntry(e, *marker) ? 1 : 0;
        ++runLength;
      } else if (haveMarker) {
        closeRun(index);
        if (stop != kNone) break;
        if (t < oldestNewTime) oldestNewTime = t;
      }
      ++index;
      pos += length;
    }
    if (stop != kNone || broken) break;
    // The end of this buffer: read on, unless the trail is all walked.
    if (total != 0 && walked >= total) break;
    Span more;
    more.readWith = next;
    more.firstIndex = index;
    if (uint32_t rc = Read(&next, true, deep_, sizeof deep_, &more.bytes, nullptr, report); rc != 0) {
      return rc;
    }
    if (more.bytes == 0 || ChainedEntryLength(deep_, more.bytes, 0) == 0) break;
    walked += more.bytes;
    more.check = Hash(deep_, more.bytes);
    more.topTime = EntryTime(deep_, 0);
    // Its newest entry opens a run of its own, or joins the open ones.
    if (openFrom != kNone && more.topTime != openTime) closeTopRuns(index);
    spans_.push_back(more);
    current = spans_.size() - 1;
    buf = deep_;
    if (openFrom == kNone) {
      openFrom = static_cast<uint32_t>(current);
      openTime = more.topTime;
    }
  }
  // The trail's (readable) start: whatever is still open ends here.
  if (stop == kNone) {
    closeRun(index);
    if (stop == kNone) {
      stop = index;
      report->markerLost = haveMarker;
    }
  }
  if (openFrom != kNone) closeTopRuns(index);
  if (haveMarker && !report->markerLost && stop > 0 && oldestNewTime != 0xFFFFFFFF && oldestNewTime < T &&
      T - oldestNewTime >= kClockBackSeconds) {
    report->clockBack = T - oldestNewTime;
  }

  // ---- phase two: the new entries, oldest first ----
  AuditMarker handled{};  // the newest entry handed out so far
  bool handedOut = false;
  size_t inDeep = current;  // the span deep_ holds now (0: none)
  size_t k = spans_.size();
  while (k-- > 0) {
    Span& span = spans_[k];
    if (span.firstIndex >= stop) continue;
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
    const uint32_t end = k + 1 < spans_.size() && spans_[k + 1].firstIndex < stop
                             ? spans_[k + 1].firstIndex
                             : stop;
    uint32_t pos = 0;
    for (uint32_t i = span.firstIndex; i < end; ++i) pos += ChainedEntryLength(b, span.bytes, pos);
    while (pos > 0) {
      pos = PreviousEntry(b, pos);
      sink.HandleAuditEntry(b, pos, ChainedEntryLength(b, span.bytes, pos));
      ++report->newEntries;
    }
    MarkerFrom(b, span.bytes, span.topRun, &handled);
    handedOut = true;
  }
  *marker = AuditMarker{};
  MarkerFrom(top_, spans_[0].bytes, spans_[0].topRun, marker);
  return 0;
}

}  // namespace gravelock::service
