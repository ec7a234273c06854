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
};

struct BackendMaker {
  const char* name;
  std::unique_ptr<ContractBackend> (*make)();
};

// Defined by the test program: the backends it runs the contract against.
std::vector<BackendMaker> ContractBackends();

}  // namespace gravelock::lanserver
