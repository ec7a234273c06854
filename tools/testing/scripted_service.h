// A stand-in for the service's side of the management pipe in the tools'
// tests: it answers the message set from a script (settings, counters,
// watch records, reply codes) and keeps the list exchanges' state, so a
// tool's whole conversation can run without the real service, with values
// the real one could not easily be brought to (seven-digit counters,
// negative values, unknown replies).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/message.h"
#include "tools/tool_pipe.h"

namespace gravelock::tools::testing {

struct ServiceScript {
  uint8_t versionMajor = 2;
  uint8_t versionMinor = 0;
  std::string startTimeText = "Fri Dec 18 12:00:00 2026\n";
  uint32_t failureLimit = 5;
  uint32_t resetMinutes = 1440;
  uint32_t forgiveTime = 120;
  uint32_t datedLogs = 0;
  std::string logLocation = "GraveMON.LOG";
  uint32_t logValidLogons = 0;
  uint32_t noClearOnLogon = 0;
  uint32_t fastCheck = 0;
  uint32_t currentlyDisabled = 0;
  uint32_t forgiveTimeouts = 0;
  uint32_t clearedExternally = 0;
  uint32_t totalDisabled = 0;
  uint32_t accountsTracked = 0;
  uint32_t clearedByReset = 0;
  uint32_t passwordFailures = 0;
  uint32_t clearedByLogon = 0;
  uint32_t validLogons = 0;
  std::vector<protocol::WatchRecord> records;
  // The blocked sources CMD_LIST_BLOCKED_SOURCES lists.
  std::vector<protocol::BlockRecord> blocks;
  // The accounts CMD_LIST_UNFAMILIAR lists (those with lockedAt are
  // counted by CMD_GET_UNFAMILIAR_LOCKED).
  std::vector<protocol::UnfamiliarRecord> unfamiliar;

  // Replies that stand in for the usual one of a request code.
  std::map<uint32_t, protocol::ManagementMessage> replyOverrides;
  // The code of the watched list's end record (162 normally).
  uint32_t watchedEndCode = protocol::RSP_LIST_WATCHED_END;
  // The answer to CMD_AUTHORIZE: its code and value.
  uint32_t authorizeCode = protocol::CMD_AUTHORIZE;
  uint32_t authorizeValue = protocol::RSP_AUTHORIZED;
  // The reply code of every change request (CMD_CLEAR_ALL, CMD_TERMINATE, ...).
  uint32_t changeReply = protocol::RSP_EXECUTED;
};

protocol::WatchRecord MakeRecord(const std::string& user, const std::string& computer,
                                 uint32_t failureCount, uint32_t lastFailure,
                                 uint32_t disabledTime);
protocol::UnfamiliarRecord MakeUnfamiliar(const std::string& user, uint32_t failureCount,
                                          uint32_t lastFailure, uint32_t lockedAt, uint32_t until);
protocol::BlockRecord MakeBlock(const std::string& group, uint32_t since, uint32_t until,
                                uint32_t accounts);

constexpr uint32_t kMar5 = 1772701622;   // Thu Mar  5 09:07:02 2026 UTC
constexpr uint32_t kDec18 = 1797593400;  // Fri Dec 18 11:30:00 2026 UTC

// A table with three watched accounts: one the service disabled (ALICE,
// at kDec18), one it found already disabled (GHOST, INACTIVE), one still
// counting (BOB); a few counters.
ServiceScript SomeAccounts();
// Seven- and ten-digit counters, a limit of 0xFFFFFFFF (printed signed),
// every switch on, one watched account with a seven-digit count.
ServiceScript WideValues();
// SomeAccounts with the PAM module socket's locks: alice locked for
// unfamiliar sources (at kDec18), carol only counted; two sources blocked
// (an IPv4 address at kMar5, an IPv6 /64 at kDec18).
ServiceScript ScopeLocks();

class ScriptedService {
 public:
  explicit ScriptedService(ServiceScript script) : script_(std::move(script)) {}

  // Takes one request; true with *reply set when the service answers it
  // (CMD_ACK outside a list gets no answer).
  bool Handle(const protocol::ManagementMessage& request, protocol::ManagementMessage* reply);

  // Every request code received, in order (CMD_ACK included).
  const std::vector<uint32_t>& requests() const { return requests_; }
  // The user name of the last CMD_AUTHORIZE.
  const std::string& authorisedName() const { return authorisedName_; }
  // The account name of the last CMD_CLEAR_USER (or source of the last
  // CMD_CLEAR_SOURCE).
  const std::string& clearedName() const { return clearedName_; }
  ServiceScript& script() { return script_; }

 private:
  bool Query(uint32_t code, protocol::ManagementMessage* reply) const;
  bool NextListRecord(protocol::ManagementMessage* reply);

  ServiceScript script_;
  std::vector<uint32_t> requests_;
  std::string authorisedName_;
  std::string clearedName_;
  // List exchange in progress: 0 none, else its first code; its records
  // (the data of each message) and the code of its end.
  void StartList(uint32_t code, std::vector<protocol::ManagementMessage> records, uint32_t end);
  uint32_t listing_ = 0;
  std::vector<protocol::ManagementMessage> listRecords_;
  uint32_t listEnd_ = 0;
  size_t listSent_ = 0;
};

// An in-memory ToolPipe over a ScriptedService, with failures injected at
// chosen points.
class ScriptedPipe : public ToolPipe {
 public:
  explicit ScriptedPipe(ScriptedService* service) : service_(service) {}

  uint32_t openCode = 0;
  uint32_t messageModeCode = 0;
  // The n-th Send (0-based) fails with sendFailCode; -1 = never.
  int failSendAt = -1;
  uint32_t sendFailCode = 109;
  // The n-th Receive fails with receiveFailCode; -1 = never.
  int failReceiveAt = -1;
  uint32_t receiveFailCode = 109;
  // The n-th Receive reads 0 bytes (the service closed); -1 = never.
  int emptyReceiveAt = -1;

  uint32_t Open(const std::string& pipeName) override;
  uint32_t SetMessageMode() override { return messageModeCode; }
  uint32_t Send(const protocol::ManagementMessage& message) override;
  uint32_t Receive(protocol::ManagementMessage* message, size_t* bytesRead) override;
  void Close() override { closed_ = true; }

  const std::string& openedName() const { return openedName_; }
  bool opened() const { return opened_; }
  bool closed() const { return closed_; }

 private:
  ScriptedService* service_;
  std::string openedName_;
  bool opened_ = false;
  bool closed_ = false;
  int sends_ = 0;
  int receives_ = 0;
  bool serviceClosed_ = false;
  std::vector<protocol::ManagementMessage> pending_;
};

}  // namespace gravelock::tools::testing
