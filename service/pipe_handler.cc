// One connection's requests: checked once (length, code) before dispatch,
// answered with fresh zero-filled messages.
#include "service/pipe_handler.h"

#include <cstring>
#include <limits>
#include <string_view>

#include "platform/ascii.h"
#include "platform/beep.h"
#include "platform/coding.h"
#include "platform/errors.h"
#include "platform/time_text.h"
#include "service/monitor.h"

namespace gravelock::service {
namespace {

using protocol::ManagementMessage;

constexpr size_t kHeaderSize = 8;  // code and value

// The value checks of the change requests and what each hands over.
struct ChangeRule {
  uint32_t code;
  bool (*valid)(uint32_t value);
  uint32_t (*argument)(uint32_t value);
};

bool AtLeastOne(uint32_t v) { return v >= 1; }
bool Switch(uint32_t v) { return v <= 1; }
bool AnyValue(uint32_t) { return true; }
bool WatchPeriodRange(uint32_t v) {
  return v >= kMinWatchPeriodSeconds * 1000 && v <= kMaxWatchPeriodSeconds * 1000;
}
uint32_t Same(uint32_t v) { return v; }
// Minutes to seconds. A count of minutes whose seconds do not fit 32 bits
// is held at the largest time, never wrapped round to a short one.
uint32_t MinutesToSeconds(uint32_t v) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  return v > kMax / 60 ? kMax : v * 60;
}

constexpr ChangeRule kChangeRules[] = {
    {protocol::CMD_SET_FAILURE_LIMIT, AtLeastOne, Same},
    {protocol::CMD_SET_RESET_TIME, AtLeastOne, MinutesToSeconds},
    {protocol::CMD_SET_FORGIVE_TIME, AtLeastOne, Same},
    {protocol::CMD_SET_NO_CLEAR_ON_LOGON, Switch, Same},
    {protocol::CMD_SET_LOG_VALID_LOGONS, Switch, Same},
    {protocol::CMD_CLEAR_USER, AnyValue, Same},
    {protocol::CMD_CLEAR_ALL, AnyValue, Same},
    {protocol::CMD_SET_WATCH_PERIOD, WatchPeriodRange, Same},
    {protocol::CMD_SET_NO_ALERTS, Switch, Same},
};

const ChangeRule* FindChangeRule(uint32_t code) {
  for (const ChangeRule& rule : kChangeRules) {
    if (rule.code == code) return &rule;
  }
  return nullptr;
}

bool IsQuery(uint32_t code) {
  return (code >= protocol::CMD_GET_CURRENTLY_DISABLED && code <= protocol::CMD_GET_VALID_LOGONS) ||
         code == protocol::CMD_GET_WATCH_PERIOD || code == protocol::CMD_GET_STATISTICS ||
         code == protocol::CMD_GET_SETTINGS;
}

// Copies a fixed-size text field up to its first NUL (never beyond it).
std::string FieldText(const char* field, size_t size) {
  return std::string(platform::FieldText(field, size));
}

}  // namespace

RequestHandler::RequestHandler(Monitor& monitor, RequestChannel& channel, PollWait& wait)
    : monitor_(monitor), channel_(channel), wait_(wait) {}

HandleResult RequestHandler::Reply(const ManagementMessage& reply) {
  protocol::WireMessage wire;
  protocol::Encode(reply, &wire);
  if (channel_.Write(wire.data(), wire.size()) != platform::NO_ERROR) {
    platform::Beep(400, 400);
    return HandleResult::kContinue;
  }
  // A client that does not read its reply within the idle time loses the
  // connection, so it cannot hold the one instance.
  if (channel_.WaitUntilRead() != platform::NO_ERROR) return HandleResult::kEndConnection;
  return HandleResult::kContinue;
}

HandleResult RequestHandler::ReplyCode(uint32_t code, uint32_t value) {
  ManagementMessage reply;
  reply.code = code;
  reply.value = value;
  return Reply(reply);
}

HandleResult RequestHandler::Handle(const uint8_t* bytes, size_t size, bool truncated) {
  if (size < kHeaderSize || truncated) return ReplyCode(protocol::RSP_UNKNOWN_COMMAND);
  ManagementMessage request;
  protocol::Decode(bytes, size, &request);

  switch (request.code) {
    case protocol::CMD_ACK:
      return HandleResult::kContinue;  // meaningful only inside a list
    case protocol::CMD_AUTHORIZE:
      return Authorize(request);
    case protocol::CMD_LIST_WATCHED:
      return List(false);
    case protocol::CMD_LIST_DISABLED:
      return List(true);
    case protocol::CMD_TERMINATE:
      return Terminate();
    default:
      break;
  }
  if (IsQuery(request.code)) return Query(request.code);
  if (FindChangeRule(request.code) != nullptr) return Change(request);
  return ReplyCode(protocol::RSP_UNKNOWN_COMMAND);
}

HandleResult RequestHandler::Query(uint32_t code) {
  ServiceSettings s;
  ServiceCounters c;
  monitor_.CopySettings(&s);
  monitor_.CopyCounters(&c);

  ManagementMessage reply;
  reply.code = code;
  switch (code) {
    case protocol::CMD_GET_CURRENTLY_DISABLED:
      reply.value = c.currentlyDisabled;
      break;
    case protocol::CMD_GET_FAILURE_LIMIT:
      reply.value = s.failureLimit;
      break;
    case protocol::CMD_GET_RESET_TIME:
      reply.value = s.resetTime / 60;
      break;
    case protocol::CMD_GET_FORGIVE_TIME:
      reply.value = s.forgiveTime;
      break;
    case protocol::CMD_GET_LOG_INFO:
      reply.value = s.datedLogs;
      protocol::WriteText(&reply, FieldText(s.logLocation, sizeof(s.logLocation)).c_str());
      break;
    case protocol::CMD_GET_FORGIVE_TIMEOUTS:
      reply.value = c.forgiveTimeouts;
      break;
    case protocol::CMD_GET_TOTAL_DISABLED:
      reply.value = c.totalDisabled;
      break;
    case protocol::CMD_GET_CLEARED_EXTERNALLY:
      reply.value = c.clearedExternally;
      break;
    case protocol::CMD_GET_RECORDS_IN_USE:
      reply.value = monitor_.RecordsInUse();
      break;
    case protocol::CMD_GET_FAST_CHECK:
      reply.value = monitor_.FastCheck();
      break;
    case protocol::CMD_GET_LOG_VALID_LOGONS:
      reply.value = s.logValidLogons;
      break;
    case protocol::CMD_GET_ACCOUNTS_TRACKED:
      reply.value = c.accountsTracked;
      break;
    case protocol::CMD_GET_PASSWORD_FAILURES:
      reply.value = c.passwordFailures;
      break;
    case protocol::CMD_GET_CLEARED_BY_LOGON:
      reply.value = c.clearedByLogon;
      break;
    case protocol::CMD_GET_NO_CLEAR_ON_LOGON:
      reply.value = s.noClearOnLogon;
      break;
    case protocol::CMD_GET_START_TIME: {
      char text[platform::kDateTextLength + 1];
      platform::FormatDateText(c.startTime, text);
      reply.value = 1;
      std::memcpy(reply.data.data(), text, platform::kDateTextLength);
      reply.data[platform::kDateTextLength] = '\n';  // then the NUL of the zero fill
      break;
    }
    case protocol::CMD_GET_VERSION:
      reply.value = 1;
      reply.data[0] = protocol::kVersionMajor;
      reply.data[1] = protocol::kVersionMinor;
      break;
    case protocol::CMD_GET_CLEARED_BY_RESET:
      reply.value = c.clearedByReset;
      break;
    case protocol::CMD_GET_VALID_LOGONS:
      reply.value = c.validLogons;
      break;
    case protocol::CMD_GET_WATCH_PERIOD:
      reply.value = s.watchPeriod;
      break;
    case protocol::CMD_GET_STATISTICS: {
      protocol::StatisticsBlock b;
      b.startTime = c.startTime;
      b.recordsInUse = monitor_.RecordsInUse();
      b.accountsTracked = c.accountsTracked;
      b.clearedByReset = c.clearedByReset;
      b.forgiveTimeouts = c.forgiveTimeouts;
      b.clearedByLogon = c.clearedByLogon;
      b.validLogons = c.validLogons;
      b.passwordFailures = c.passwordFailures;
      b.clearedExternally = c.clearedExternally;
      b.totalDisabled = c.totalDisabled;
      b.currentlyDisabled = c.currentlyDisabled;
      reply.value = protocol::STATISTICS_MARKER;
      protocol::EncodeStatistics(b, &reply);
      break;
    }
    case protocol::CMD_GET_SETTINGS: {
      protocol::SettingsBlock b;
      b.startTime = c.startTime;
      b.failureLimit = s.failureLimit;
      b.watchPeriod = s.watchPeriod;
      b.forgiveTime = s.forgiveTime;
      b.resetMinutes = s.resetTime / 60;
      b.logValidLogons = s.logValidLogons;
      b.datedLogs = s.datedLogs;
      b.noClearOnLogon = s.noClearOnLogon;
      b.noAlerts = s.noAlerts;
      static_assert(sizeof(b.logLocation) >= kLogLocationSize);
      std::memcpy(b.logLocation, s.logLocation, kLogLocationSize);
      b.logLocation[kLogLocationSize - 1] = '\0';
      reply.value = protocol::SETTINGS_MARKER;
      protocol::EncodeSettings(b, &reply);
      break;
    }
    default:
      return ReplyCode(protocol::RSP_UNKNOWN_COMMAND);
  }
  return Reply(reply);
}

HandleResult RequestHandler::Authorize(const ManagementMessage& request) {
  // The whole claimed text, never a cut of it: a cut name could name
  // another account.
  char claimed[protocol::kDataSize + 1];
  protocol::ReadText(request, claimed, sizeof(claimed));

  // The claim passes only for the account the kernel says the client runs
  // as, and only when that account is an administrator.
  std::string peer;
  bool passed = channel_.PeerUserName(&peer) == platform::NO_ERROR && !peer.empty() &&
                platform::EqualsIgnoringAsciiCase(claimed, peer) &&
                monitor_.IsAdministrator(claimed).yes();
  connectionAuthorised_ = passed ? 1 : 0;
  return ReplyCode(protocol::CMD_AUTHORIZE,
                   passed ? protocol::RSP_AUTHORIZED : protocol::RSP_NOT_AUTHORIZED);
}

uint32_t RequestHandler::HandOffAndPoll(int32_t code, uint32_t argument, const char* name) {
  // An earlier change still pending owns the hand-off fields; this one is
  // refused rather than run with the other's argument or name.
  if (monitor_.HandOffCommand(code, argument, name) != 0) return protocol::RSP_DENIED;
  for (int i = 0; i < kHandOffPolls; ++i) {
    wait_.Sleep(kHandOffPollMs);
    int32_t pending = monitor_.PendingCommand();
    if (pending == 0) return protocol::RSP_EXECUTED;
    if (pending == -1) return protocol::RSP_DENIED;
  }
  return protocol::RSP_DELAYED;
}

HandleResult RequestHandler::Change(const ManagementMessage& request) {
  const ChangeRule* rule = FindChangeRule(request.code);
  if (!rule->valid(request.value)) return ReplyCode(protocol::RSP_INVALID);
  if (connectionAuthorised_ != 1) return ReplyCode(protocol::RSP_DENIED);

  const char* name = nullptr;
  char clearName[kClearUserNameSize];
  if (request.code == protocol::CMD_CLEAR_USER) {
    size_t length = protocol::ReadText(request, clearName, sizeof(clearName));
    // No account has a name this long, so it clears nothing, exactly like
    // any other unknown name; a cut of it must never reach the table.
    if (length >= kClearUserNameSize) return ReplyCode(protocol::RSP_EXECUTED);
    name = clearName;
  }
  uint32_t answer =
      HandOffAndPoll(static_cast<int32_t>(request.code), rule->argument(request.value), name);
  return ReplyCode(answer);
}

HandleResult RequestHandler::Terminate() {
  if (connectionAuthorised_ != 1) return ReplyCode(protocol::RSP_DENIED);
  ServiceSettings s;
  monitor_.CopySettings(&s);
  if (s.noRemoteTermination != 0) return ReplyCode(protocol::RSP_DENIED);
  // The administrator asked for the end; it happens whether or not the
  // client is still there to read the answer.
  (void)ReplyCode(protocol::RSP_EXECUTED);
  return HandleResult::kTerminate;
}

HandleResult RequestHandler::List(bool disabledOnly) {
  const uint32_t firstCode =
      disabledOnly ? protocol::CMD_LIST_DISABLED : protocol::CMD_LIST_WATCHED;
  const uint32_t nextCode =
      disabledOnly ? protocol::RSP_LIST_DISABLED_NEXT : protocol::RSP_LIST_WATCHED_NEXT;
  const uint32_t endCode =
      disabledOnly ? protocol::RSP_LIST_DISABLED_END : protocol::RSP_LIST_WATCHED_END;

  uint32_t sent = 0;
  for (int slot = 0; slot < kWatchTableSize; ++slot) {
    WatchEntry entry;
    if (!monitor_.CopyEntry(slot, &entry) || entry.userName[0] == '\0') continue;
    if (disabledOnly && (entry.disabledTime == 0 || entry.disabledTime == INACTIVE)) continue;

    ++sent;
    ManagementMessage record;
    record.code = sent == 1 ? firstCode : nextCode;
    record.value = sent;
    protocol::WatchRecord wire;
    static_assert(sizeof(wire.userName) == sizeof(entry.userName));
    static_assert(sizeof(wire.computerName) == sizeof(entry.computerName));
    std::memcpy(wire.userName, entry.userName, sizeof(wire.userName));
    wire.failureCount = entry.failureCount;
    wire.lastFailure = entry.lastFailure;
    wire.disabledTime = entry.disabledTime;
    std::memcpy(wire.computerName, entry.computerName, sizeof(wire.computerName));
    protocol::EncodeWatchRecord(wire, &record);

    protocol::WireMessage out;
    protocol::Encode(record, &out);
    if (channel_.Write(out.data(), out.size()) != platform::NO_ERROR) {
      return HandleResult::kEndConnection;
    }
    if (channel_.WaitUntilRead() != platform::NO_ERROR) return HandleResult::kEndConnection;

    protocol::WireMessage answerBytes{};
    size_t got = 0;
    bool truncated = false;
    if (channel_.Read(answerBytes.data(), answerBytes.size(), &got, &truncated) !=
            platform::NO_ERROR ||
        got == 0) {
      return HandleResult::kEndConnection;
    }
    ManagementMessage answer;
    protocol::Decode(answerBytes.data(), got, &answer);
    if (got < kHeaderSize || truncated || answer.code != protocol::CMD_ACK) {
      if (!disabledOnly) platform::Beep(880, 200);
      break;
    }
  }
  return ReplyCode(endCode, sent);
}

HandleResult ServeConnection(Monitor& monitor, RequestChannel& channel, PollWait& wait) {
  RequestHandler handler(monitor, channel, wait);
  for (;;) {
    protocol::WireMessage request{};
    size_t got = 0;
    bool truncated = false;
    if (channel.Read(request.data(), request.size(), &got, &truncated) != platform::NO_ERROR ||
        got == 0) {
      return HandleResult::kEndConnection;
    }
    HandleResult result = handler.Handle(request.data(), got, truncated);
    if (result != HandleResult::kContinue) return result;
  }
}

}  // namespace gravelock::service
