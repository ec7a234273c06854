// The management requests of one pipe connection: queries answered from
// the monitor's current values, CMD_AUTHORIZE with the kernel's word on
// who the client is, changes checked (value, then authorisation) and
// handed to the main thread, the list exchanges and CMD_TERMINATE.
//
// The handler sees its connection only through RequestChannel, so the
// same code serves the real pipe, tests and the fuzz target. It runs on
// the pipe thread; one handler per connection (it holds that connection's
// authorisation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "protocol/message.h"
#include "service/actor.h"

namespace gravelock::service {

class Monitor;
struct RequestRow;
struct RequestTable;

// One client connection as the handler uses it. Every call returns 0 or
// an OS/2 code.
class RequestChannel {
 public:
  virtual ~RequestChannel() = default;
  // Writes one whole message.
  [[nodiscard]] virtual uint32_t Write(const uint8_t* bytes, size_t size) = 0;
  // DosResetBuffer: returns once the client has read everything written
  // (at once when it already has).
  [[nodiscard]] virtual uint32_t WaitUntilRead() = 0;
  // Reads one message of up to size bytes. *bytesRead 0 with result 0:
  // the client closed its end. *truncated: the message was longer.
  [[nodiscard]] virtual uint32_t Read(uint8_t* buf, size_t size, size_t* bytesRead,
                                      bool* truncated) = 0;
  // The account the connected client runs as, as the kernel reports it.
  // Non-zero when that cannot be established.
  [[nodiscard]] virtual uint32_t PeerUserName(std::string* name) = 0;
  // Who the client is, for the log of the changes it asks for. A channel
  // that cannot say gives Via::kUnknown, and its changes are logged
  // without an actor line.
  virtual Actor PeerActor() { return Actor{}; }
};

// How the pipe thread waits between its polls of a handed-over change.
// The service sleeps; the fuzz target runs the executor instead.
class PollWait {
 public:
  virtual ~PollWait() = default;
  virtual void Sleep(uint32_t ms) = 0;
};

enum class HandleResult {
  kContinue,       // read the next request
  kEndConnection,  // a write or read inside a list failed, or the client is gone
  kTerminate,      // an accepted CMD_TERMINATE was answered and read
};

constexpr int kHandOffPolls = 5;
constexpr uint32_t kHandOffPollMs = 200;

class RequestHandler {
 public:
  RequestHandler(Monitor& monitor, RequestChannel& channel, PollWait& wait);

  // Handles one request of size bytes as read from the channel
  // (truncated: it was longer than the bytes given). A request whose
  // code and value are not whole (under 8 bytes) or that is longer than a
  // message is not one the service understands: RSP_UNKNOWN_COMMAND.
  HandleResult Handle(const uint8_t* bytes, size_t size, bool truncated);

  bool authorised() const { return connectionAuthorised_ != 0; }

 private:
  friend struct RequestTable;  // its rows name the handlers below

  // Zero-filled reply with code and value, written; whether the client
  // has read it is confirmed by ConfirmReplyRead before the next step.
  HandleResult Reply(const protocol::ManagementMessage& reply);
  HandleResult ConfirmReplyRead();
  HandleResult ReplyCode(uint32_t code, uint32_t value = 0);
  // The two generic steps: a query's answer, a change's hand-off. Both run
  // after Handle's value and authorisation checks.
  HandleResult Query(const RequestRow& row);
  HandleResult Change(const RequestRow& row, const protocol::ManagementMessage& request);
  // The handlers of the other requests (named by their rows).
  HandleResult Authorize(const protocol::ManagementMessage& request);
  HandleResult Terminate(const protocol::ManagementMessage& request);
  HandleResult ListWatched(const protocol::ManagementMessage& request);
  HandleResult ListDisabled(const protocol::ManagementMessage& request);
  HandleResult IgnoreAck(const protocol::ManagementMessage& request);
  HandleResult ListBlockedSources(const protocol::ManagementMessage& request);
  HandleResult ListUnfamiliar(const protocol::ManagementMessage& request);
  HandleResult List(bool disabledOnly);
  HandleResult SendRecords(size_t count, uint32_t first, uint32_t next, uint32_t end,
                           const std::function<void(size_t, protocol::ManagementMessage*)>& encode);
  // Writes one list record and reads the client's answer: kContinue with
  // *acked (whether it was CMD_ACK), or kEndConnection.
  HandleResult SendListRecord(const protocol::ManagementMessage& record, bool* acked);
  uint32_t HandOffAndPoll(int32_t code, uint32_t argument, const char* name);

  Monitor& monitor_;
  RequestChannel& channel_;
  PollWait& wait_;
  uint32_t connectionAuthorised_ = 0;
  bool replyUnconfirmed_ = false;  // written, not yet known to be read
};

// ServeConnection: reads requests from channel and handles them until a
// read fails, the client closes, or a handler ends the connection.
// Returns kTerminate after an accepted CMD_TERMINATE, else kEndConnection.
HandleResult ServeConnection(Monitor& monitor, RequestChannel& channel, PollWait& wait);

}  // namespace gravelock::service
