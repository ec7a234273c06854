// The entries a replay's pass hands to the service's Monitor: those the
// in-memory trail would hold since the last pass, given to the pass
// (service::AuditFeed) as its reader would have decoded them, instead of
// written to the trail and read back.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "service/audit_reader.h"
#include "service/audit_walk.h"

namespace gravelock::replay {

class EntryFeed final : public service::AuditFeed {
 public:
  // One entry of type at time with the names as the host backend writes
  // them. False (nothing kept) when a name is longer than the trail holds,
  // which the trail would have refused too.
  bool Add(uint32_t time, uint16_t type, std::string_view user, std::string_view computer);
  size_t pending() const { return entries_.size(); }

  // Hands every entry kept to sink, oldest first, forgets them, and moves
  // *marker to the newest as the trail's reader would.
  [[nodiscard]] uint32_t Pass(service::AuditMarker* marker, service::AuditEntrySink& sink,
                              service::AuditPassReport* report) override;

 private:
  std::vector<service::DecodedEntry> entries_;
};

}  // namespace gravelock::replay
