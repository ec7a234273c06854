// Fuzzes the reader of Samba's JSON authentication events, which any
// controller's journal hands to the service: whatever the text, it gives
// no event, or one with an account and a status that agrees with its id,
// and a computer name that fits the audit entry (15 characters), a name
// without a NUL, and no time or duration below zero.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lanserver/samba/samba_event.h"

using gravelock::lanserver::samba::EventKind;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto e = gravelock::lanserver::samba::ParseSambaEvent(text);
  if (e.kind == EventKind::kNone) {
    if (!e.account.empty() || !e.status.empty()) abort();
    return 0;
  }
  if (e.account.empty() || e.account.find('\0') != std::string_view::npos) abort();
  if (e.timeMicros < 0 || e.durationMicros < 0) abort();
  if ((e.kind == EventKind::kLogon) != (e.eventId == 4624)) abort();
  if (e.kind != EventKind::kLogon && e.eventId != 4625) abort();
  if (gravelock::lanserver::samba::ComputerNameOf(e).size() > 15) abort();
  (void)gravelock::lanserver::samba::AccountNameOf(e.account);
  return 0;
}
