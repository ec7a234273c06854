// One audit entry in the byte layout the audit readers walk (see the
// layout in lanserver.h), written and checked here so every backend emits
// exactly the same bytes.
//
// Every entry this layer writes carries the name block (two u16 offsets
// from the start of the data, computer then user, 0 = absent, followed by
// the NUL-terminated names), whatever its type; readers look at the names
// of types 3 and 14 only. Entries are padded to an even length.
//
// An entry may also carry the whole source address (the computer name is
// at most 15 characters, and an IPv6 address is cut to fit it): a third
// u16 offset after the two, with the names placed after it. A reader
// knows it is there when the first name starts 6 bytes or more into the
// data (a plain block's names start at 4); readers that know only two
// offsets read such an entry as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lanserver/lanserver.h"

namespace gravelock::lanserver {

constexpr uint32_t kAuditNameBlockSize = 4;
constexpr uint32_t kAuditComputerOffset = 0;  // u16 in the name block
constexpr uint32_t kAuditUserOffset = 2;      // u16 in the name block
constexpr uint32_t kAuditAddressOffset = 4;   // u16 in a block with an address
constexpr uint32_t kAuditAddressBlockSize = 6;
// The longest source address an entry carries (an IPv6 address with a
// zone fits).
constexpr uint32_t kMaxAuditAddress = 63;
// Header, name block with an address, both names and the address at their
// longest with terminators, pad, trailing length.
constexpr uint32_t kMaxAuditEntrySize = 12 + 6 + 16 + 21 + 64 + 1 + 2;

// Bytes an entry with these names takes (null = absent); 0 when a name is
// longer than LAN Server allows (user 20, computer 15 characters) or the
// address longer than kMaxAuditAddress. An empty address is no address;
// one needs a computer or a user beside it.
uint32_t AuditEntrySize(const char* computer, const char* user, const char* address = nullptr);

// Writes one entry into out. computer, user and address may be null
// (absent). Returns 0 with *written the entry's length; 87 when written is
// null or a name is too long (nothing written); 2123 when out is null or
// outSize is below the entry's length, with *written the length needed.
[[nodiscard]] uint32_t EncodeAuditEntry(uint32_t time, uint16_t type, const char* computer,
                                        const char* user, uint8_t* out, size_t outSize,
                                        size_t* written, const char* address = nullptr);

// Where a read of the trail ended, as the backends keep it in an
// AuditHandle: a 64-bit position in the offset (high word) and record
// offset (low word) words. All ones (a fresh handle) is no position yet.
// A backend numbers its entries in append order, from 1, never reusing a
// number, so a position stays valid while entries are appended.
constexpr uint64_t kNoAuditPosition = ~uint64_t{0};
inline uint64_t AuditPosition(const AuditHandle& h) {
  return (static_cast<uint64_t>(h.offset) << 32) | h.recordOffset;
}
inline void SetAuditPosition(AuditHandle* h, uint64_t position, uint32_t flags) {
  h->offset = static_cast<uint32_t>(position >> 32);
  h->recordOffset = static_cast<uint32_t>(position);
  h->lastFlags = flags;
}

// An entry as found in a buffer; the names point into that buffer.
struct AuditEntryView {
  uint16_t length = 0;
  uint32_t time = 0;
  uint16_t type = 0;
  uint16_t dataOffset = 0;
  bool hasComputer = false;
  bool hasUser = false;
  std::string_view computer;
  std::string_view user;
  bool hasAddress = false;
  std::string_view address;
};

// Checks the entry at the start of buf[0, size) without reading past it:
// a length that is even, at least a header plus the trailing length, and
// within size; the trailing length equal to the leading one; the data
// offset inside the entry; for types 3 and 14 a name block inside the
// entry whose names lie inside it and end with a NUL before the trailing
// length. Returns 0 and fills *out, or 87 for a malformed entry. Names of
// other types are decoded when a sound name block is present.
[[nodiscard]] uint32_t ParseAuditEntry(const uint8_t* buf, size_t size, AuditEntryView* out);

}  // namespace gravelock::lanserver
