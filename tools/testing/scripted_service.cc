// The scripted service side of the management pipe (see scripted_service.h).
#include "tools/testing/scripted_service.h"

#include <cstring>

namespace gravelock::tools::testing {
namespace {

using protocol::ManagementMessage;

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
  std::strncpy(r.userName, user.c_str(), sizeof r.userName - 1);
  std::strncpy(r.computerName, computer.c_str(), sizeof r.computerName - 1);
  r.failureCount = failureCount;
  r.lastFailure = lastFailure;
  r.disabledTime = disabledTime;
  return r;
}

ServiceScript SomeAccounts() {
  ServiceScript s;
  s.startTimeText = "Fri Dec 18 11:00:00 2026\n";
  s.currentlyDisabled = 1;
  s.totalDisabled = 1;
  s.accountsTracked = 3;
  s.passwordFailures = 11;
  s.validLogons = 42;
  s.records = {MakeRecord("ALICE", "WKS01", 5, kDec18, kDec18),
               MakeRecord("BOB", "LAB-PC-0017", 2, kDec18, 0),
               MakeRecord("GHOST", "WKS02", 1, kMar5, protocol::INACTIVE)};
  return s;
}

ServiceScript WideValues() {
  ServiceScript s;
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
    default:
      return false;
  }
}

bool ScriptedService::NextListRecord(ManagementMessage* reply) {
  const bool watched = listing_ == protocol::CMD_LIST_WATCHED;
  if (listing_ == protocol::CMD_LIST_BLOCKED_SOURCES) {
    if (listSent_ < listBlocks_.size()) {
      *reply =
          Reply(listSent_ == 0 ? listing_ : listing_ + 1, static_cast<uint32_t>(listSent_ + 1));
      protocol::EncodeBlockRecord(listBlocks_[listSent_], reply);
      ++listSent_;
      return true;
    }
    *reply = Reply(protocol::RSP_LIST_BLOCKED_SOURCES_END, static_cast<uint32_t>(listSent_));
    listing_ = 0;
    return true;
  }
  if (listSent_ < listRecords_.size()) {
    const uint32_t code = listSent_ == 0 ? listing_ : listing_ + 1;
    *reply = Reply(code, static_cast<uint32_t>(listSent_ + 1));
    protocol::EncodeWatchRecord(listRecords_[listSent_], reply);
    ++listSent_;
    return true;
  }
  const uint32_t end = watched ? script_.watchedEndCode : protocol::RSP_LIST_DISABLED_END;
  *reply = Reply(end, static_cast<uint32_t>(listSent_));
  listing_ = 0;
  return true;
}

bool ScriptedService::Handle(const ManagementMessage& request, ManagementMessage* reply) {
  requests_.push_back(request.code);
  if (listing_ != 0) {
    if (request.code == protocol::CMD_ACK) return NextListRecord(reply);
    // Anything but an acknowledgement ends the list at once.
    listRecords_.clear();
    listBlocks_.clear();
    return NextListRecord(reply);
  }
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
      listing_ = request.code;
      listRecords_.clear();
      listSent_ = 0;
      for (const auto& r : script_.records) {
        if (request.code == protocol::CMD_LIST_WATCHED ||
            (r.disabledTime != 0 && r.disabledTime != protocol::INACTIVE)) {
          listRecords_.push_back(r);
        }
      }
      return NextListRecord(reply);
    }
    case protocol::CMD_LIST_BLOCKED_SOURCES:
      listing_ = request.code;
      listBlocks_ = script_.blocks;
      listSent_ = 0;
      return NextListRecord(reply);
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
