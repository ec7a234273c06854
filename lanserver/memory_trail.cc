// A backend's audit trail in memory (see memory_trail.h).
#include "lanserver/memory_trail.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lanserver/audit_entry.h"

namespace gravelock::lanserver {

// Keeps encoded audit entries in a deque, oldest at the front, each with a number that an
// AuditHandle can name. Append encodes, numbers and trims; Read turns the handle's position into a
// range of deque indexes, copies whole entries and moves the handle on. PlaceLines writes the
// counters and the newest entry as text, which Resume parses back and Restart installs. bytes_ has
// to change with entries_, since Read reports it as the total.
void MemoryTrail::Append(uint32_t now, uint16_t type, const std::string& user,
                         const std::string& computer, const std::string& address) {
  uint32_t t = now;
  // Calls at 1000, 1000 and 999 give times 1000, 1001 and 1002.
  if (t <= lastTime_) t = lastTime_ + 1;
  lastTime_ = t;
  Entry e{nextNumber_++, std::vector<uint8_t>(kMaxAuditEntrySize)};
  size_t n = 0;
  // An address over the limit is left out and the entry is still made without it.
  const bool whole = !address.empty() && address != computer && address.size() <= kMaxAuditAddress;
  if (EncodeAuditEntry(t, type, computer.empty() ? nullptr : computer.c_str(), user.c_str(),
                       e.bytes.data(), e.bytes.size(), &n,
                       whole ? address.c_str() : nullptr) != 0) {
    return;
  }
  // The buffer was allocated at the maximum size; after this cut bytes.size() is the encoded
  // length, which trimming, Read and PlaceLines rely on.
  e.bytes.resize(n);
  bytes_ += n;
  entries_.push_back(std::move(e));
  while (entries_.size() > maxEntries_) {
    bytes_ -= entries_.front().bytes.size();
    entries_.pop_front();
  }
}

uint32_t MemoryTrail::Read(AuditHandle* handle, uint32_t flags, uint8_t* buf, uint32_t bufSize,
                           uint32_t* bytesRead, uint32_t* totalAvailable) const {
  *bytesRead = 0;
  // This counts the whole trail, not just what is left after the handle's position.
  if (totalAvailable != nullptr) *totalAvailable = static_cast<uint32_t>(bytes_);
  const uint64_t position = AuditPosition(*handle);
  const bool backward = (flags & LOGFLAGS_BACKWARD) != 0;
  const uint64_t first = entries_.empty() ? nextNumber_ : entries_.front().number;
  // [from, to) as indexes into entries_.
  size_t from = 0, to = entries_.size();
  if (position != kNoAuditPosition) {
    if (backward) {
      // The handle names the last entry given, so it is the exclusive end going backward. With
      // entries 3, 4, 5 and position 5, to becomes 2 and entry 4 comes next.
      to = position <= first ? 0 : static_cast<size_t>(std::min<uint64_t>(to, position - first));
    } else {
      // With entries 3, 4, 5 and position 4, from becomes 2, which is entry 5. Position 1 gives 0:
      // the read goes on at the oldest entry still held.
      from = position + 1 <= first
                 ? 0
                 : static_cast<size_t>(std::min<uint64_t>(to, position + 1 - first));
    }
  }
  if (from >= to) return NERR_Success;
  uint32_t filled = 0;
  uint64_t last = 0;
  for (size_t i = 0; i < to - from; ++i) {
    const Entry& e = entries_[backward ? to - 1 - i : from + i];
    // Stops at the first entry that does not fit instead of trying a later one, so the handle
    // never passes an entry the caller did not get.
    if (buf == nullptr || e.bytes.size() > bufSize - filled) break;
    std::memcpy(buf + filled, e.bytes.data(), e.bytes.size());
    filled += static_cast<uint32_t>(e.bytes.size());
    last = e.number;
  }
  *bytesRead = filled;
  // Returns before the handle is touched, so a retry with a larger buffer starts at the same
  // entry.
  if (filled == 0) return NERR_BufTooSmall;
  SetAuditPosition(handle, last, flags);
  return NERR_Success;
}

std::string MemoryTrail::PlaceLines() const {
  static const char kHex[] = "0123456789abcdef";
  std::string out =
      "next " + std::to_string(nextNumber_) + "\nlast " + std::to_string(lastTime_) + "\nentry ";
  if (!entries_.empty()) {
    for (uint8_t b : entries_.back().bytes) out += {kHex[b >> 4], kHex[b & 15]};
  }
  out += '\n';
  return out;
}

// True only means the key was the trail's. A malformed value is still taken, and shows later when
// Complete returns false.
bool MemoryTrail::Resume::Take(const std::string& key, const std::string& value) {
  if (key == "next") {
    char* end = nullptr;
    next_ = std::strtoull(value.c_str(), &end, 10);
    haveNext_ = !value.empty() && *end == '\0' && next_ >= 1;
  } else if (key == "last") {
    haveLast_ = std::sscanf(value.c_str(), "%u", &last_) == 1;
  } else if (key == "entry") {
    entry_.clear();
    // Size is checked before any digit is read, so an oversized value is never decoded.
    entryOk_ = value.size() % 2 == 0 && value.size() / 2 <= kMaxAuditEntrySize;
    for (size_t i = 0; entryOk_ && i < value.size(); i += 2) {
      unsigned v = 0;
      entryOk_ = std::sscanf(value.c_str() + i, "%2x", &v) == 1;
      entry_.push_back(static_cast<uint8_t>(v));
    }
  } else {
    return false;
  }
  return true;
}

// entryOk_ starts true, so a place without an entry line can be complete and gives an empty trail.
bool MemoryTrail::Resume::Complete() const {
  AuditEntryView view;
  return haveNext_ && haveLast_ && entryOk_ &&
         (entry_.empty() || ParseAuditEntry(entry_.data(), entry_.size(), &view) == 0);
}

void MemoryTrail::Restart(Resume resume) {
  entries_.clear();
  bytes_ = 0;
  nextNumber_ = resume.next_;
  lastTime_ = resume.last_;
  if (!resume.entry_.empty()) {
    bytes_ = resume.entry_.size();
    // With next 3 the entry gets number 2, so a handle left at 2 reads on from 3.
    entries_.push_back(Entry{resume.next_ - 1, std::move(resume.entry_)});
  }
}

}  // namespace gravelock::lanserver
