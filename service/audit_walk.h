// Walking an audit buffer (newest entry first) that came from outside:
// nothing here reads a byte outside [buf, buf + size).
//
// Two kinds of bad entry, handled consistently:
// - A broken chain (length 0, shorter than a header and the trailing
//   length, odd, running past the end, or a trailing length that differs
//   from the leading one) ends the walk: that entry and every older one
//   are not looked at, since the next entry cannot be found.
// - A broken body (data offset outside the entry, a name offset outside
//   it, a name without its terminator inside it, or a user name longer
//   than an account name can be) makes the entry one that is passed over:
//   not handled, never the marker's match.
// Computer names longer than 15 characters are cut to 15. An empty name
// counts as absent.
#pragma once

#include <cstdint>

#include "platform/coding.h"
#include "service/state.h"

namespace gravelock::service {

struct DecodedEntry {
  uint32_t time = 0;
  uint16_t type = 0;
  bool sound = false;  // body well formed (always false for a broken chain)
  bool hasUser = false;
  bool hasComputer = false;
  char user[21] = {};      // empty when absent
  char computer[16] = {};  // empty when absent
};

// Length of the entry at pos when its chain fields are sound, else 0.
uint32_t ChainedEntryLength(const uint8_t* buf, uint32_t size, uint32_t pos);

// Decodes the entry at pos, whose chain is sound (ChainedEntryLength != 0).
// Names are read for types 3 and 14 only.
void DecodeAuditEntry(const uint8_t* buf, uint32_t pos, uint32_t length, DecodedEntry* out);

// True when the entry is the one the marker was set from: a password error
// or logon of the same time and type, and the same user and computer names
// ignoring ASCII case, an absent name counting as empty. A passed-over
// entry (unsound body) and an entry of any other type never match.
bool IsMarkerEntry(const DecodedEntry& entry, const AuditMarker& marker);

// The stop point of a pass: the offset of the marker entry, or of the first
// entry that is not examined (chain broken, at or past the end, or older
// than the marker's time). Entries [0, stop) are newer than the marker.
// Returns 0 when the buffer holds no sound first entry.
uint32_t FindStopPoint(const uint8_t* buf, uint32_t size, const AuditMarker& marker);

// Offset of the entry just before (newer than) the one at pos, using the
// trailing length; pos must be a stop point or an entry start > 0 reached
// by FindStopPoint's walk.
inline uint32_t PreviousEntry(const uint8_t* buf, uint32_t pos) {
  return pos - platform::GetU16(buf + pos - 2);
}

// Copies an audit name into a field, cutting it to fieldSize - 1 bytes.
inline void CopyName(char* field, size_t fieldSize, const char* name) {
  platform::CopyText(field, fieldSize, name);
}

}  // namespace gravelock::service
