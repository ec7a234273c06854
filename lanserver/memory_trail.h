// The audit trail of a backend that makes its entries as it takes events
// (the host and Samba backends): entries in memory, numbered in append
// order from 1, their times strictly rising, the oldest dropped beyond a
// maximum count, read as NetAuditRead reads them, and kept across restarts
// through the lines it adds to the backend's place.
//
// Not thread-safe: the backend's own lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "lanserver/lanserver.h"

namespace gravelock::lanserver {

class MemoryTrail {
 public:
  explicit MemoryTrail(size_t maxEntries) : maxEntries_(maxEntries) {}

  // Appends an entry timed now, or a second after the last time given out
  // when now is not later: no two entries look alike, so the service's
  // place in the trail is never mistaken. address (may be empty) goes with
  // the entry when it holds more than computer and fits
  // (kMaxAuditAddress). An entry whose names cannot be encoded is not made.
  void Append(uint32_t now, uint16_t type, const std::string& user, const std::string& computer,
              const std::string& address = {});

  // NetAuditRead over the entries: from the handle's position on (all of
  // them for a fresh handle), newest first with LOGFLAGS_BACKWARD, as many
  // whole entries as fit in buf; the handle then names the last one given.
  // *totalAvailable (may be null): the bytes the trail holds. 0 (also with
  // nothing left to read), or 2123 when an entry is due but none fits.
  [[nodiscard]] uint32_t Read(AuditHandle* handle, uint32_t flags, uint8_t* buf, uint32_t bufSize,
                              uint32_t* bytesRead, uint32_t* totalAvailable) const;

  // The trail's lines of a place: "next N" (the next entry's number),
  // "last T" (the last time given out) and "entry HEX" (the newest entry,
  // empty when there is none), each ended by a newline.
  std::string PlaceLines() const;

  // Where a trail starts again, gathered from a place's lines.
  class Resume {
   public:
    // Takes a place line's key and value when the key is one of the
    // trail's (true); false leaves the line to the backend.
    bool Take(const std::string& key, const std::string& value);
    // Whether "next" (at least 1) and "last" were read, and "entry" is
    // empty or one sound entry.
    bool Complete() const;

   private:
    friend class MemoryTrail;
    uint64_t next_ = 0;
    uint32_t last_ = 0;
    bool haveNext_ = false;
    bool haveLast_ = false;
    bool entryOk_ = true;
    std::vector<uint8_t> entry_;
  };
  // Starts again from a complete resume: the trail then holds the newest
  // entry of the place alone, and numbers and times go on after it.
  void Restart(Resume resume);

  size_t size() const { return entries_.size(); }
  uint64_t bytes() const { return bytes_; }

 private:
  struct Entry {
    uint64_t number;
    std::vector<uint8_t> bytes;
  };

  size_t maxEntries_;
  std::deque<Entry> entries_;
  uint64_t bytes_ = 0;
  uint64_t nextNumber_ = 1;
  uint32_t lastTime_ = 0;
};

}  // namespace gravelock::lanserver
