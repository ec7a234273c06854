// A LAN Server with nothing behind it: every call answers one code and
// hands out nothing (no bytes, sizes 0). The service holds one until its
// store is open; bench and fuzz harnesses derive from it and override only
// the calls they feed.
#pragma once

#include <cstdint>

#include "lanserver/lanserver.h"

namespace gravelock::lanserver {

class NullLanServer : public LanServer {
 public:
  explicit NullLanServer(uint32_t code = NERR_UASNotStarted) : code_(code) {}

  uint32_t NetAuditRead(const char*, AuditHandle*, uint32_t, uint8_t*, uint32_t,
                        uint32_t* bytesRead, uint32_t* totalAvailable) override {
    if (bytesRead != nullptr) *bytesRead = 0;
    if (totalAvailable != nullptr) *totalAvailable = 0;
    return code_;
  }
  uint32_t NetUserGetInfo(const char*, const char*, uint16_t, uint8_t*, uint32_t,
                          uint32_t* totalAvailable) override {
    if (totalAvailable != nullptr) *totalAvailable = 0;
    return code_;
  }
  uint32_t NetUserSetInfo(const char*, const char*, uint16_t, const uint8_t*, uint32_t,
                          uint16_t) override {
    return code_;
  }
  uint32_t NetAlertRaise(const char*, const uint8_t*, uint32_t, uint32_t) override { return code_; }
  uint32_t NetWkstaGetInfo(const char*, uint16_t, uint8_t*, uint32_t,
                           uint32_t* totalAvailable) override {
    if (totalAvailable != nullptr) *totalAvailable = 0;
    return code_;
  }
  uint32_t NetGetDCName(const char*, const char*, uint8_t*, uint32_t) override { return code_; }

 private:
  uint32_t code_;
};

}  // namespace gravelock::lanserver
