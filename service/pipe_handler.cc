// One connection's requests: checked once (length, code) before dispatch,
// answered with fresh zero-filled messages.
#include "service/pipe_handler.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "platform/ascii.h"
#include "platform/beep.h"
#include "platform/coding.h"
#include "platform/errors.h"
#include "service/monitor.h"
#include "service/request_table.h"

namespace gravelock::service {
namespace {

using protocol::ManagementMessage;

constexpr size_t kHeaderSize = 8;  // code and value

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
  replyUnconfirmed_ = true;
  return HandleResult::kContinue;
}

// The service goes on after a reply only once the client has read it. Its
// next step is the client's next message, which a client sends after
// reading the reply; so the read of that message comes first and the wait
// after it is one look at the socket, a real wait only for a client that
// sent before reading. A client that reads nothing within the idle time
// loses the connection either way, so it cannot hold the one instance.
HandleResult RequestHandler::ConfirmReplyRead() {
  if (!replyUnconfirmed_) return HandleResult::kContinue;
  replyUnconfirmed_ = false;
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
  if (ConfirmReplyRead() != HandleResult::kContinue) return HandleResult::kEndConnection;
  if (size < kHeaderSize || truncated) return ReplyCode(protocol::RSP_UNKNOWN_COMMAND);
  ManagementMessage request;
  protocol::Decode(bytes, size, &request);

  const RequestRow* row = FindRequest(request.code);
  if (row == nullptr) return ReplyCode(protocol::RSP_UNKNOWN_COMMAND);
  if (row->valueCheck != nullptr && !row->valueCheck(request.value)) {
    return ReplyCode(protocol::RSP_INVALID);
  }
  if (row->needsAuthorisation && connectionAuthorised_ != 1) {
    return ReplyCode(protocol::RSP_DENIED);
  }
  switch (row->kind) {
    case RequestKind::kQuery:
      return Query(*row);
    case RequestKind::kChange:
      return Change(*row, request);
    case RequestKind::kList:
    case RequestKind::kAuthorise:
    case RequestKind::kTerminate:
      break;
  }
  return (this->*row->connection)(request);
}

HandleResult RequestHandler::Query(const RequestRow& row) {
  ServiceSettings s;
  ServiceCounters c;
  monitor_.CopySettings(&s);
  monitor_.CopyCounters(&c);
  ManagementMessage reply;
  reply.code = row.code;
  row.query(QueryContext{monitor_, s, c}, &reply);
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
  if (monitor_.HandOffCommand(code, argument, name, channel_.PeerActor()) != 0) {
    return protocol::RSP_DENIED;
  }
  for (int i = 0; i < kHandOffPolls; ++i) {
    wait_.Sleep(kHandOffPollMs);
    int32_t pending = monitor_.PendingCommand();
    if (pending == 0) return protocol::RSP_EXECUTED;
    if (pending == -1) return protocol::RSP_DENIED;
  }
  return protocol::RSP_DELAYED;
}

HandleResult RequestHandler::Change(const RequestRow& row, const ManagementMessage& request) {
  const char* name = nullptr;
  char clearName[kClearUserNameSize];
  if (request.code == protocol::CMD_CLEAR_USER || request.code == protocol::CMD_CLEAR_SOURCE) {
    size_t length = protocol::ReadText(request, clearName, sizeof(clearName));
    // No account (and no source) has a name this long, so it clears
    // nothing, exactly like any other unknown name; a cut of it must never
    // reach the table.
    if (length >= kClearUserNameSize) return ReplyCode(protocol::RSP_EXECUTED);
    name = clearName;
  }
  uint32_t answer =
      HandOffAndPoll(static_cast<int32_t>(row.code), row.argument(request.value), name);
  return ReplyCode(answer);
}

HandleResult RequestHandler::Terminate(const ManagementMessage&) {
  ServiceSettings s;
  monitor_.CopySettings(&s);
  if (s.noRemoteTermination != 0) return ReplyCode(protocol::RSP_DENIED);
  // The administrator asked for the end; it happens whether or not the
  // client is still there to read the answer. Nothing follows the answer
  // here, so this wait is a real one: the client has it before the end.
  (void)ReplyCode(protocol::RSP_EXECUTED);
  (void)ConfirmReplyRead();
  return HandleResult::kTerminate;
}

HandleResult RequestHandler::ListWatched(const ManagementMessage&) { return List(false); }

HandleResult RequestHandler::ListDisabled(const ManagementMessage&) { return List(true); }

// Records one a message (the first with first, the others with next),
// each acknowledged, as the account lists go; the end carries how many
// were sent. A client that answers a record with anything else ends it.
HandleResult RequestHandler::SendRecords(
    size_t count, uint32_t first, uint32_t next, uint32_t end,
    const std::function<void(size_t, ManagementMessage*)>& encode) {
  uint32_t sent = 0;
  for (size_t i = 0; i < count; ++i) {
    ++sent;
    ManagementMessage record;
    encode(i, &record);
    record.code = sent == 1 ? first : next;
    record.value = sent;
    bool acked = false;
    if (SendListRecord(record, &acked) != HandleResult::kContinue) {
      return HandleResult::kEndConnection;
    }
    if (!acked) break;
  }
  return ReplyCode(end, sent);
}

HandleResult RequestHandler::ListBlockedSources(const ManagementMessage&) {
  const std::vector<SourceBlocks::Block> blocks = monitor_.BlockedSources();
  return SendRecords(
      blocks.size(), protocol::CMD_LIST_BLOCKED_SOURCES, protocol::RSP_LIST_BLOCKED_SOURCES_NEXT,
      protocol::RSP_LIST_BLOCKED_SOURCES_END, [&](size_t i, ManagementMessage* record) {
        const SourceBlocks::Block& b = blocks[i];
        protocol::BlockRecord wire;
        platform::CopyText(wire.group, sizeof wire.group, b.group);
        wire.since = b.since;
        wire.until = b.until;
        wire.accounts = b.accounts;
        protocol::EncodeBlockRecord(wire, record);
      });
}

// The accounts of the unfamiliar scope, locked or only counted; a lock
// ends at its time plus the forgive time.
HandleResult RequestHandler::ListUnfamiliar(const ManagementMessage&) {
  ServiceSettings settings;
  monitor_.CopySettings(&settings);
  const uint64_t forgiveSeconds = uint64_t{settings.forgiveTime} * 60;
  const std::vector<UnfamiliarLocks::Record> records = monitor_.UnfamiliarRecords();
  return SendRecords(records.size(), protocol::CMD_LIST_UNFAMILIAR,
                     protocol::RSP_LIST_UNFAMILIAR_NEXT, protocol::RSP_LIST_UNFAMILIAR_END,
                     [&](size_t i, ManagementMessage* record) {
                       const UnfamiliarLocks::Record& r = records[i];
                       protocol::UnfamiliarRecord wire;
                       platform::CopyText(wire.userName, sizeof wire.userName, r.user);
                       wire.failureCount = r.count;
                       wire.lastFailure = r.last;
                       wire.lockedAt = r.lockedAt;
                       if (r.lockedAt != 0) {
                         wire.until = static_cast<uint32_t>(
                             std::min<uint64_t>(uint64_t{r.lockedAt} + forgiveSeconds, UINT32_MAX));
                       }
                       protocol::EncodeUnfamiliarRecord(wire, record);
                     });
}

HandleResult RequestHandler::IgnoreAck(const ManagementMessage&) { return HandleResult::kContinue; }

HandleResult RequestHandler::SendListRecord(const ManagementMessage& record, bool* acked) {
  protocol::WireMessage out;
  protocol::Encode(record, &out);
  if (channel_.Write(out.data(), out.size()) != platform::NO_ERROR) {
    return HandleResult::kEndConnection;
  }
  // The client's answer comes after it read the record; as after a
  // reply, the read of the answer comes first and the look after it.
  replyUnconfirmed_ = true;
  protocol::WireMessage answerBytes{};
  size_t got = 0;
  bool truncated = false;
  if (channel_.Read(answerBytes.data(), answerBytes.size(), &got, &truncated) !=
          platform::NO_ERROR ||
      got == 0) {
    return HandleResult::kEndConnection;
  }
  if (ConfirmReplyRead() != HandleResult::kContinue) return HandleResult::kEndConnection;
  ManagementMessage answer;
  protocol::Decode(answerBytes.data(), got, &answer);
  *acked = got >= kHeaderSize && !truncated && answer.code == protocol::CMD_ACK;
  return HandleResult::kContinue;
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
    std::string address;
    if (!monitor_.CopyEntry(slot, &entry, &address) || entry.userName[0] == '\0') continue;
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
    platform::CopyText(wire.sourceAddress, sizeof wire.sourceAddress, address);
    protocol::EncodeWatchRecord(wire, &record);
    bool acked = false;
    if (SendListRecord(record, &acked) != HandleResult::kContinue) {
      return HandleResult::kEndConnection;
    }
    if (!acked) {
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
