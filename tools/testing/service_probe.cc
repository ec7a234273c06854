// Helpers around a real service for the tools' end-to-end tests.
#include "tools/testing/service_probe.h"

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "lanserver/embedded/embedded_domain.h"
#include "platform/rundir.h"
#include "platform/testing/temp_dir.h"
#include "protocol/client.h"

namespace gravelock::tools::testing {

// Prepares a domain store and asks a running service for its state. Each call stands alone: the
// store object or pipe connection it opens is given up again before it returns, and the code of
// the first step that failed is passed back. Callers of the pipe queries need the pipe to be free
// and its run directory set in the environment, as the open is asked for without a retry.
uint32_t CreateDomain(const std::string& path,
                      const std::vector<std::pair<std::string, uint16_t>>& accounts) {
  std::unique_ptr<lanserver::EmbeddedDomain> domain;
  uint32_t rc = lanserver::EmbeddedDomain::Create(path, "DOMAIN", platform::ComputerName(),
                                                  /*force=*/true, &domain, nullptr);
  if (rc != 0) return rc;
  for (const auto& [name, priv] : accounts) {
    rc = domain->AddAccount(name, priv, 0);
    if (rc != 0) return rc;
  }
  return 0;
}

uint32_t AppendAudit(const std::string& path, uint32_t time, uint16_t type, const char* user,
                     const char* computer) {
  std::unique_ptr<lanserver::EmbeddedDomain> domain;
  uint32_t rc = lanserver::EmbeddedDomain::Open(path, &domain, nullptr);
  if (rc != 0) return rc;
  return domain->AppendAudit(time, type, user, computer);
}

uint32_t Query(uint32_t code, protocol::ManagementMessage* reply) {
  protocol::ManagementPipe pipe;
  uint32_t rc = protocol::OpenManagementPipe("\\PIPE\\GMANAGE", protocol::OpenRetry::kNone, &pipe);
  if (rc != 0) return rc;
  protocol::ManagementMessage request;
  request.code = code;
  rc = protocol::SendManagementMessage(&pipe, request, true);
  // Receives only after a successful send, but closes on either outcome, as a connection left open
  // would hold the pipe's one instance.
  if (rc == 0) rc = protocol::ReceiveManagementMessage(&pipe, reply);
  protocol::CloseManagementPipe(&pipe);
  return rc;
}

uint32_t List(uint32_t code, std::vector<protocol::WatchRecord>* records) {
  // Emptied first, so that repeated polling does not add up records.
  records->clear();
  protocol::ManagementPipe pipe;
  uint32_t rc = protocol::OpenManagementPipe("\\PIPE\\GMANAGE", protocol::OpenRetry::kNone, &pipe);
  if (rc != 0) return rc;
  protocol::ManagementMessage message;
  message.code = code;
  rc = protocol::SendManagementMessage(&pipe, message, true);
  while (rc == 0) {
    rc = protocol::ReceiveManagementMessage(&pipe, &message);
    // The list ends, with 0, on the first message that is neither the list's code nor that code
    // plus 1, so an unknown-command reply also gives an empty list. The end record is not
    // acknowledged.
    if (rc != 0 || (message.code != code && message.code != code + 1)) break;
    protocol::WatchRecord record;
    protocol::DecodeWatchRecord(message, &record);
    records->push_back(record);
    protocol::ManagementMessage ack;
    ack.code = protocol::CMD_ACK;
    rc = protocol::SendManagementMessage(&pipe, ack, true);
  }
  protocol::CloseManagementPipe(&pipe);
  return rc;
}

std::string ReadFile(const std::string& path) { return platform::ReadAll(path); }

}  // namespace gravelock::tools::testing
