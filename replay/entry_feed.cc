// The replay's entries handed straight to the service's pass.
#include "replay/entry_feed.h"

#include <algorithm>
#include <cstring>

#include "lanserver/lanserver.h"
#include "platform/coding.h"

namespace gravelock::replay {
namespace {

// A name as the trail keeps it: up to its first NUL, as a C string is.
std::string_view AsCString(std::string_view name) {
  const void* nul = std::memchr(name.data(), '\0', name.size());
  return nul == nullptr ? name : name.substr(0, static_cast<const char*>(nul) - name.data());
}

}  // namespace

bool EntryFeed::Add(uint32_t time, uint16_t type, std::string_view user,
                    std::string_view computer) {
  user = AsCString(user);
  computer = AsCString(computer);
  if (user.size() > lanserver::kMaxUserName || computer.size() > lanserver::kMaxComputerName) {
    return false;
  }
  service::DecodedEntry& e = entries_.emplace_back();
  e.time = time;
  e.type = type;
  e.sound = true;
  // An empty name reads back as no name.
  e.hasUser = !user.empty();
  e.hasComputer = !computer.empty();
  platform::CopyText(e.user, sizeof e.user, user);
  platform::CopyText(e.computer, sizeof e.computer, computer);
  return true;
}

uint32_t EntryFeed::Pass(service::AuditMarker* marker, service::AuditEntrySink& sink,
                         service::AuditPassReport* report) {
  *report = service::AuditPassReport{};
  if (entries_.empty()) return 0;  // as an empty trail: the marker stays
  for (const service::DecodedEntry& e : entries_) sink.HandleAuditEntry(e);
  report->newEntries = static_cast<uint32_t>(entries_.size());
  // The marker: the newest entry, and the entries of its second at and
  // below it (the trail's are in time order, older passes' included).
  const service::DecodedEntry& newest = entries_.back();
  uint32_t run = 0;
  for (auto it = entries_.rbegin(); it != entries_.rend() && it->time == newest.time; ++it) ++run;
  if (run == entries_.size() && marker->markerTime == newest.time && marker->markerTime != 0) {
    run += std::max<uint32_t>(1, marker->markerCount);
  }
  *marker = service::AuditMarker{};
  marker->markerTime = newest.time;
  marker->markerType = newest.type;
  platform::CopyText(marker->markerUser, sizeof marker->markerUser, newest.user);
  platform::CopyText(marker->markerComputer, sizeof marker->markerComputer, newest.computer);
  marker->markerCount = run;
  entries_.clear();
  return 0;
}

}  // namespace gravelock::replay
