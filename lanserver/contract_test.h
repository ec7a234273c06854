// The seam through which the shared call-shape tests set up each backend.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lanserver/lanserver.h"

namespace gravelock::lanserver {

class ContractBackend {
 public:
  virtual ~ContractBackend() = default;
  virtual LanServer& server() = 0;
  virtual void AddUser(const char* name, uint16_t priv, uint16_t flags) = 0;
  virtual void AppendAudit(uint32_t time, uint16_t type, const char* user,
                           const char* computer) = 0;
  virtual std::optional<uint16_t> Flags(const char* name) = 0;
  virtual std::vector<std::vector<uint8_t>> Alerts() = 0;  // records, oldest first
  virtual std::string Computer() = 0;
  virtual std::string User() = 0;
  virtual std::string Domain() = 0;
  virtual std::string Controller() = 0;
  // Whether the trail takes any entry a test appends (any type, any time).
  // A backend that makes its trail from real events takes only password
  // errors and logons with computer names, and its times strictly rise.
  virtual bool TrailTakesAnyEntry() { return true; }
  // The flag bits an account keeps; a backend over real accounts keeps
  // only the disabled bit, which is the account's real state.
  virtual uint16_t FlagBitsKept() { return 0xFFFF; }
};

struct BackendMaker {
  const char* name;
  std::unique_ptr<ContractBackend> (*make)();
};

// Defined by the test program: the backends it runs the contract against.
std::vector<BackendMaker> ContractBackends();

}  // namespace gravelock::lanserver
