// The management requests, one row per code: its kind, whether the
// connection must be authorised, its value check and its handler. The
// pipe thread dispatches every request through FindRequest (a code
// without a row is answered RSP_UNKNOWN_COMMAND), and the main thread
// carries out a handed-over change through its row's executor.
//
// A new request code is its CMD_ constant and its place in
// protocol::kRequestCodes (protocol/message.h), one row in
// request_table.cc, its handler and its test; request_table_test.cc fails
// while a code has no row or a row lacks its handler.
#pragma once

#include <cstdint>
#include <span>

#include "protocol/message.h"
#include "service/pipe_handler.h"
#include "service/state.h"

namespace gravelock::service {

class Monitor;

enum class RequestKind { kQuery, kChange, kList, kAuthorise, kTerminate };

// What a query answers from: copies of the settings and counters taken
// once for the request, and the monitor's pipe-thread methods.
struct QueryContext {
  Monitor& monitor;
  const ServiceSettings& settings;
  const ServiceCounters& counters;
};

struct RequestRow {
  uint32_t code;
  RequestKind kind;
  // RSP_DENIED unless the connection passed CMD_AUTHORIZE.
  bool needsAuthorisation;
  // RSP_INVALID when false, checked before the authorisation; null for
  // a request that takes no value.
  bool (*valueCheck)(uint32_t value);
  // kChange: what the executor gets, from the request's value.
  uint32_t (*argument)(uint32_t value);
  // kQuery: fills the reply's value and data (the reply is zero-filled
  // and carries the request's code).
  void (*query)(const QueryContext& context, protocol::ManagementMessage* reply);
  // kChange: carries the change out on the main thread and stores 0 into
  // pendingCommand once the answer is known.
  void (Monitor::*execute)(uint32_t argument, const char* name);
  // kList, kAuthorise, kTerminate: the pipe thread's handler.
  HandleResult (RequestHandler::*connection)(const protocol::ManagementMessage& request);
};

// The row of code, or null.
const RequestRow* FindRequest(uint32_t code);
// Every row, in code order.
std::span<const RequestRow> RequestRows();

// Holds the rows; a friend of the classes whose handlers they name.
struct RequestTable {
  static const RequestRow kRows[];
  static const size_t kRowCount;
};

}  // namespace gravelock::service
