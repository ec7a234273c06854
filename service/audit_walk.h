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
  char address[64] = {};   // the whole source address; empty when the entry has none
};

// Length of the entry at pos when its chain fields are sound, else 0.
uint32_t ChainedEntryLength(const uint8_t* buf, uint32_t size, uint32_t pos);

// Decodes the entry at pos, whose chain is sound (ChainedEntryLength != 0).
// Names are read for types 3 and 14 only.
void DecodeAuditEntry(const uint8_t* buf, uint32_t pos, uint32_t length, DecodedEntry* out);

// True when the entry has the marker's time and type and the same user
// and computer names ignoring ASCII case, an absent name (or one not read:
// other types, an unsound body) counting as empty. Several entries of one
// second may match; AuditReader tells them apart by the marker's count.
bool IsMarkerEntry(const DecodedEntry& entry, const AuditMarker& marker);

// Offset of the entry just before (newer than) the one at pos, using the
// trailing length; pos must be an entry start (or the end of the entries)
// > 0 reached by a walk from the buffer's start.
inline uint32_t PreviousEntry(const uint8_t* buf, uint32_t pos) {
  return pos - platform::GetU16(buf + pos - 2);
}

// Copies an audit name into a field, cutting it to fieldSize - 1 bytes.
inline void CopyName(char* field, size_t fieldSize, const char* name) {
  platform::CopyText(field, fieldSize, name);
}

}  // namespace gravelock::service
