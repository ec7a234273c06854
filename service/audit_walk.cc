// The bounded walk over an audit buffer (see audit_walk.h).
#include "service/audit_walk.h"

#include <cstring>

#include "lanserver/audit_entry.h"
#include "lanserver/lanserver.h"
#include "platform/ascii.h"
#include "platform/coding.h"

namespace gravelock::service {
uint32_t ChainedEntryLength(const uint8_t* buf, uint32_t size, uint32_t pos) {
  if (pos >= size || size - pos < lanserver::kAuditHeaderSize + 2) return 0;
  const uint32_t length = platform::GetU16(buf + pos + lanserver::kAuditLength);
  if (length < lanserver::kAuditHeaderSize + 2 || (length & 1) != 0 || length > size - pos) {
    return 0;
  }
  if (platform::GetU16(buf + pos + length - 2) != length) return 0;
  return length;
}

void DecodeAuditEntry(const uint8_t* buf, uint32_t pos, uint32_t length, DecodedEntry* out) {
  *out = DecodedEntry{};
  const uint8_t* e = buf + pos;
  out->time = platform::GetU32(e + lanserver::kAuditTime);
  out->type = platform::GetU16(e + lanserver::kAuditType);
  lanserver::AuditEntryView view;
  if (lanserver::ParseAuditEntry(e, length, &view) != 0) return;
  if (out->type != lanserver::AE_BADPW && out->type != lanserver::AE_LOGON) {
    out->sound = true;
    return;
  }
  // A name longer than any account name cannot be an account, and cutting
  // it could name a different one.
  if (view.hasUser && view.user.size() > lanserver::kMaxUserName) return;
  out->sound = true;
  // An empty name is no name: an empty user name would also read as a
  // free slot in the table.
  out->hasUser = view.hasUser && !view.user.empty();
  out->hasComputer = view.hasComputer && !view.computer.empty();
  if (out->hasUser) platform::CopyText(out->user, sizeof out->user, view.user);
  if (out->hasComputer) platform::CopyText(out->computer, sizeof out->computer, view.computer);
  if (view.hasAddress) platform::CopyText(out->address, sizeof out->address, view.address);
}

bool IsMarkerEntry(const DecodedEntry& entry, const AuditMarker& marker) {
  // Entries whose names are not read (other types, unsound bodies) compare
  // by time and type alone; the marker's count tells such entries of one
  // second apart.
  return entry.time == marker.markerTime && entry.type == marker.markerType &&
         platform::EqualsIgnoringAsciiCase(entry.user, marker.markerUser) &&
         platform::EqualsIgnoringAsciiCase(entry.computer, marker.markerComputer);
}

}  // namespace gravelock::service
