// The scripted service side of the management pipe (see scripted_service.h).
#include "tools/testing/scripted_service.h"

#include <cstring>

namespace gravelock::tools::testing {
namespace {

using protocol::ManagementMessage;

// Plays the service against a tool inside the test's own process. Each message sent is handled at
// once, during the send, and its answer waits in the pipe's queue until the tool reads it. Most
// requests draw a single answer from the script. A list request opens an exchange instead: every
// acknowledgement draws one more record until the end record closes it, and until then the service
// takes any request as part of that list.
ManagementMessage Reply(uint32_t code, uint32_t value) {
  ManagementMessage m;
  m.code = code;
  m.value = value;
  return m;
}

}  // namespace

protocol::WatchRecord MakeRecord(const std::string& user, const std::string& computer,
                                 uint32_t failureCount, uint32_t lastFailure,
                                 uint32_t disabledTime) {
  protocol::WatchRecord r;
  // Copies at most one byte less than the field holds, so the last byte keeps what the record's
  // own initialisation gave it. A longer name is cut without an error.
  std::strncpy(r.userName, user.c_str(), sizeof r.userName - 1);
  std::strncpy(r.computerName, computer.c_str(), sizeof r.computerName - 1);
  r.failureCount = failureCount;
  r.lastFailure = lastFailure;
  r.disabledTime = disabledTime;
  return r;
}

protocol::UnfamiliarRecord MakeUnfamiliar(const std::string& user, uint32_t failureCount,
                                          uint32_t lastFailure, uint32_t lockedAt, uint32_t until) {
  protocol::UnfamiliarRecord r;
  std::strncpy(r.userName, user.c_str(), sizeof r.userName - 1);
  r.failureCount = failureCount;
  r.lastFailure = lastFailure;
  r.lockedAt = lockedAt;
  r.until = until;
  return r;
}

protocol::BlockRecord MakeBlock(const std::string& group, uint32_t since, uint32_t until,
                                uint32_t accounts) {
  protocol::BlockRecord b;
  std::strncpy(b.group, group.c_str(), sizeof b.group - 1);
  b.since = since;
  b.until = until;
  b.accounts = accounts;
  return b;
}

ServiceScript SomeAccounts() {
  ServiceScript s;
  s.startTimeText = "Fri Dec 18 11:00:00 2026\n";
  s.currentlyDisabled = 1;
  s.totalDisabled = 1;
  // Set by hand: only the records-in-use query is computed from the records. When adding a record,
  // keep this count and currentlyDisabled (here ALICE alone) in step.
  s.accountsTracked = 3;
  s.passwordFailures = 11;
  s.validLogons = 42;
  s.records = {MakeRecord("ALICE", "WKS01", 5, kDec18, kDec18),
               MakeRecord("BOB", "LAB-PC-0017", 2, kDec18, 0),
               MakeRecord("GHOST", "WKS02", 1, kMar5, protocol::INACTIVE)};
  return s;
}

ServiceScript ScopeLocks() {
  ServiceScript s = SomeAccounts();
  s.unfamiliar = {MakeUnfamiliar("alice", 3, kDec18 + 60, kDec18, kDec18 + 7200),
                  MakeUnfamiliar("carol", 1, kDec18, 0, 0)};
  s.blocks = {MakeBlock("192.0.2.7", kMar5, kMar5 + 7200, 10),
              MakeBlock("2001:db8:1:2::/64", kDec18, kDec18 + 7200, 12)};
  return s;
}

ServiceScript WideValues() {
  ServiceScript s;
  // Read as signed 32-bit numbers, 0xFFFFFFFF is -1, 2147483647 is the largest positive value, and
  // 0x80000000 below is one past it, the most negative. Together they cover both sides of the sign
  // change.
  s.failureLimit = 0xFFFFFFFF;
  s.currentlyDisabled = 1234567;
  s.forgiveTimeouts = 12345678;
  s.passwordFailures = 2147483647;
  s.validLogons = 0x80000000;
  s.fastCheck = 1;
  s.logValidLogons = 1;
  s.noClearOnLogon = 1;
  s.records = {MakeRecord("CARL", "WKS03", 1234567, kDec18, 0)};
  return s;
}

bool ScriptedService::Query(uint32_t code, ManagementMessage* reply) const {
  const ServiceScript& s = script_;
  auto value = [&](uint32_t v) {
    *reply = Reply(code, v);
    return true;
  };
  switch (code) {
    case protocol::CMD_GET_CURRENTLY_DISABLED:
      return value(s.currentlyDisabled);
    case protocol::CMD_GET_FAILURE_LIMIT:
      return value(s.failureLimit);
    case protocol::CMD_GET_RESET_TIME:
      return value(s.resetMinutes);
    case protocol::CMD_GET_FORGIVE_TIME:
      return value(s.forgiveTime);
    case protocol::CMD_GET_LOG_INFO:
      *reply = Reply(code, s.datedLogs);
      // The text must follow the assignment of the whole reply, which would otherwise replace it.
      // The value here is not a mere success mark but carries the dated-logs setting.
      protocol::WriteText(reply, s.logLocation.c_str());
      return true;
    case protocol::CMD_GET_FORGIVE_TIMEOUTS:
      return value(s.forgiveTimeouts);
    case protocol::CMD_GET_TOTAL_DISABLED:
      return value(s.totalDisabled);
    case protocol::CMD_GET_CLEARED_EXTERNALLY:
      return value(s.clearedExternally);
    case protocol::CMD_GET_RECORDS_IN_USE:
      return value(static_cast<uint32_t>(s.records.size()));
    case protocol::CMD_GET_FAST_CHECK:
      return value(s.fastCheck);
    case protocol::CMD_GET_LOG_VALID_LOGONS:
      return value(s.logValidLogons);
    case protocol::CMD_GET_ACCOUNTS_TRACKED:
      return value(s.accountsTracked);
    case protocol::CMD_GET_PASSWORD_FAILURES:
      return value(s.passwordFailures);
    case protocol::CMD_GET_CLEARED_BY_LOGON:
      return value(s.clearedByLogon);
    case protocol::CMD_GET_NO_CLEAR_ON_LOGON:
      return value(s.noClearOnLogon);
    case protocol::CMD_GET_START_TIME:
      *reply = Reply(code, 1);
      protocol::WriteText(reply, s.startTimeText.c_str());
      return true;
    case protocol::CMD_GET_VERSION:
      *reply = Reply(code, 1);
      reply->data[0] = s.versionMajor;
      reply->data[1] = s.versionMinor;
      return true;
    case protocol::CMD_GET_CLEARED_BY_RESET:
      return value(s.clearedByReset);
    case protocol::CMD_GET_VALID_LOGONS:
      return value(s.validLogons);
    case protocol::CMD_GET_BLOCKED_SOURCES:
      return value(static_cast<uint32_t>(s.blocks.size()));
    case protocol::CMD_GET_UNFAMILIAR_LOCKED: {
      uint32_t locked = 0;
      // A lockedAt of 0 means not locked, so ScopeLocks gives 1: alice counts, carol does not.
      for (const auto& u : s.unfamiliar) locked += u.lockedAt != 0 ? 1 : 0;
      return value(locked);
    }
    default:
      return false;
  }
}

void ScriptedService::StartList(uint32_t code, std::vector<ManagementMessage> records,
                                uint32_t end) {
  listing_ = code;
  listRecords_ = std::move(records);
  listEnd_ = end;
  listSent_ = 0;
}

bool ScriptedService::NextListRecord(ManagementMessage* reply) {
  if (listSent_ < listRecords_.size()) {
    *reply = listRecords_[listSent_];
    // The first record bears the request's own code and each later one that code plus 1, while the
    // value numbers them from 1. For the three SomeAccounts records the values are 1, 2, 3, then
    // the end record repeats the 3 as its count.
    reply->code = listSent_ == 0 ? listing_ : listing_ + 1;
    reply->value = static_cast<uint32_t>(listSent_ + 1);
    ++listSent_;
    return true;
  }
  *reply = Reply(listEnd_, static_cast<uint32_t>(listSent_));
  // With this at 0 the next request is dispatched normally again. An empty list gets here on its
  // first call and answers with a count of 0.
  listing_ = 0;
  return true;
}

bool ScriptedService::Handle(const ManagementMessage& request, ManagementMessage* reply) {
  requests_.push_back(request.code);
  if (listing_ != 0) {
    if (request.code == protocol::CMD_ACK) return NextListRecord(reply);
    // Anything but an acknowledgement ends the list at once.
    listRecords_.clear();
    // With no records left, the end record goes out at once with the count sent so far. The
    // interrupting request gets that as its answer and is not carried out itself.
    return NextListRecord(reply);
  }
  // Looked up only between lists. An override replaces the usual handling as well as the reply: on
  // a list request no exchange starts, and on CMD_AUTHORIZE no name is noted.
  auto found = script_.replyOverrides.find(request.code);
  if (found != script_.replyOverrides.end()) {
    *reply = found->second;
    return true;
  }
  switch (request.code) {
    case protocol::CMD_ACK:
      return false;
    case protocol::CMD_LIST_WATCHED:
    case protocol::CMD_LIST_DISABLED: {
      const bool watched = request.code == protocol::CMD_LIST_WATCHED;
      std::vector<ManagementMessage> records;
      for (const auto& r : script_.records) {
        // Of the SomeAccounts records only ALICE passes for the disabled list: BOB's time is 0 and
        // GHOST's is INACTIVE, a mark rather than a time.
        if (watched || (r.disabledTime != 0 && r.disabledTime != protocol::INACTIVE)) {
          protocol::EncodeWatchRecord(r, &records.emplace_back());
        }
      }
      StartList(request.code, std::move(records),
                watched ? script_.watchedEndCode : protocol::RSP_LIST_DISABLED_END);
      return NextListRecord(reply);
    }
    case protocol::CMD_LIST_BLOCKED_SOURCES: {
      std::vector<ManagementMessage> records;
      for (const auto& b : script_.blocks) protocol::EncodeBlockRecord(b, &records.emplace_back());
      StartList(request.code, std::move(records), protocol::RSP_LIST_BLOCKED_SOURCES_END);
      return NextListRecord(reply);
    }
    case protocol::CMD_LIST_UNFAMILIAR: {
      std::vector<ManagementMessage> records;
      for (const auto& u : script_.unfamiliar) {
        protocol::EncodeUnfamiliarRecord(u, &records.emplace_back());
      }
      StartList(request.code, std::move(records), protocol::RSP_LIST_UNFAMILIAR_END);
      return NextListRecord(reply);
    }
    case protocol::CMD_AUTHORIZE: {
      char name[protocol::kDataSize];
      (void)protocol::ReadText(request, name, sizeof name);
      authorisedName_ = name;
      *reply = Reply(script_.authorizeCode, script_.authorizeValue);
      return true;
    }
    case protocol::CMD_CLEAR_USER:
    case protocol::CMD_CLEAR_SOURCE: {
      char name[protocol::kDataSize];
      (void)protocol::ReadText(request, name, sizeof name);
      clearedName_ = name;
      *reply = Reply(script_.changeReply, 0);
      return true;
    }
    case protocol::CMD_CLEAR_ALL:
    case protocol::CMD_CLEAR_ALL_SOURCES:
    case protocol::CMD_TERMINATE:
      *reply = Reply(script_.changeReply, 0);
      return true;
    default:
      if (Query(request.code, reply)) return true;
      *reply = Reply(protocol::RSP_UNKNOWN_COMMAND, 0);
      return true;
  }
}

uint32_t ScriptedPipe::Open(const std::string& pipeName) {
  openedName_ = pipeName;
  if (openCode != 0) return openCode;
  opened_ = true;
  return 0;
}

uint32_t ScriptedPipe::Send(const ManagementMessage& message) {
  // Counts failed attempts too, so failSendAt is a position among all calls. With failSendAt at 1
  // the second send fails and the service never sees that message.
  const int n = sends_++;
  if (n == failSendAt) return sendFailCode;
  if (serviceClosed_) return 109;
  ManagementMessage reply;
  if (service_->Handle(message, &reply)) pending_.push_back(reply);
  return 0;
}

uint32_t ScriptedPipe::Receive(ManagementMessage* message, size_t* bytesRead) {
  const int n = receives_++;
  *bytesRead = 0;
  if (n == failReceiveAt) {
    // The message that was on its way is lost with the failed read.
    if (!pending_.empty()) pending_.erase(pending_.begin());
    return receiveFailCode;
  }
  // An empty queue counts as a closed service, since only another send could fill it. So reading
  // after an acknowledgement outside a list, which gets no answer, yields 0 bytes, and later sends
  // fail.
  if (n == emptyReceiveAt || pending_.empty()) {
    // The service has closed its end: nothing more arrives, writes fail.
    *message = ManagementMessage{};
    pending_.clear();
    serviceClosed_ = true;
    return 0;
  }
  *message = pending_.front();
  pending_.erase(pending_.begin());
  *bytesRead = protocol::kMessageSize;
  return 0;
}

}  // namespace gravelock::tools::testing
