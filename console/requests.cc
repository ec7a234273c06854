// The console's management requests over the protocol's client end.
#include "console/requests.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "platform/ascii.h"
#include "platform/beep.h"
#include "platform/errors.h"
#include "platform/time_text.h"
#include "protocol/client.h"

namespace gravelock::console {
namespace {

using protocol::ManagementMessage;
using protocol::ManagementPipe;

// Carries out each management request as one short connection, held by a Session object on the
// stack. The public functions create a Session, call Open, authorise first if the request is a
// change, and then exchange messages; returning ends the connection. Listings and graph readings
// run several exchanges over the same Session. Since the Session holds the pipe mutex of the
// shared ConsoleState throughout, requests from different threads follow one another, and a
// function that already has a Session must not call another that makes one.
constexpr char kPipeSuffix[] = "\\PIPE\\GMANAGE";

// One console connection: the mutex is taken before the open and released
// after the close, hPipe names the pipe while it is open, and every path
// out closes, clears and releases.
class Session {
 public:
  explicit Session(ConsoleState& state) : state_(state), hold_(state.hmtxPipe.lock) {}
  // Runs after a failed Open too. The body closes the pipe and clears hPipe while hold_ still has
  // the mutex, because members are destroyed only after the body.
  ~Session() {
    protocol::CloseManagementPipe(&pipe_);
    state_.hPipe.store(nullptr);
  }
  // hPipe holds the address of this object's own pipe_, so a second Session object could not stand
  // in for it.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Must succeed before an exchange is tried. hPipe is set only once the pipe is open; if setting
  // message mode then fails, the caller just returns and the destructor cleans up.
  [[nodiscard]] uint32_t Open() {
    const std::string name = ConsolePipeName(state_.ServerNameCopy(), state_.computerName);
    uint32_t rc = protocol::OpenManagementPipe(name, protocol::OpenRetry::kConsole, &pipe_, nullptr,
                                               &state_.stopWaits);
    if (rc != platform::NO_ERROR) return rc;
    state_.hPipe.store(&pipe_);
    return protocol::SetMessageMode(&pipe_);
  }

  // Writes message (waiting until the service has read it) and, when that
  // worked, reads the reply into *reply.
  [[nodiscard]] uint32_t Exchange(const ManagementMessage& message, ManagementMessage* reply) {
    uint32_t rc = protocol::SendManagementMessage(&pipe_, message, true);
    if (rc != platform::NO_ERROR) return rc;
    return Receive(reply);
  }
  [[nodiscard]] uint32_t Exchange(ManagementMessage* message) {
    return Exchange(*message, message);
  }

  [[nodiscard]] uint32_t Send(const ManagementMessage& message) {
    return protocol::SendManagementMessage(&pipe_, message, true);
  }
  // A reply of no bytes means the service closed its end: that is a
  // broken pipe, never an answer of zeros.
  [[nodiscard]] uint32_t Receive(ManagementMessage* reply) {
    size_t got = 0;
    uint32_t rc = protocol::ReceiveManagementMessage(&pipe_, reply, &got);
    // A transport error keeps its own code; only a successful read of no bytes is turned into a
    // broken pipe.
    if (rc == platform::NO_ERROR && got == 0) return platform::ERROR_BROKEN_PIPE;
    return rc;
  }

 private:
  ConsoleState& state_;
  // Declared before pipe_ so that it is destroyed after it: the mutex is released last.
  std::lock_guard<std::mutex> hold_;
  ManagementPipe pipe_;
};

ManagementMessage Request(uint32_t code, const char* text = nullptr) {
  ManagementMessage message;
  message.code = code;
  message.value = 0;
  if (text != nullptr) protocol::WriteText(&message, text);
  return message;
}

// The authorisation step of a change. 0 when the service authorised this
// connection; 4101 when it did not; a transport failure's code otherwise.
uint32_t Authorise(ConsoleState& state, Session& session) {
  // The service's consent belongs to the connection, so the change has to follow on the same
  // Session.
  ManagementMessage message = Request(protocol::CMD_AUTHORIZE, state.userName.c_str());
  uint32_t rc = session.Exchange(&message);
  if (rc != platform::NO_ERROR) return rc;
  // A reply with some other code counts as a refusal as well; only the echoed code without the
  // refusal value lets the change go ahead.
  if (message.code != protocol::CMD_AUTHORIZE || message.value == protocol::RSP_NOT_AUTHORIZED)
    return protocol::RSP_NOT_AUTHORIZED;
  return platform::NO_ERROR;
}

// The limit is in bytes, not characters: a text of 300 bytes keeps its first 259.
std::string Cut(std::string text) {
  if (text.size() > kMaxItemText) text.resize(kMaxItemText);
  return text;
}

// Which of the unfamiliar scope's records a listing adds after its own.
enum class UnfamiliarRows { kNone, kEvery, kLocked };

struct ListCodes {
  uint32_t request;
  uint32_t next;
  uint32_t end;
  const char* emptyText;
  std::string (*itemText)(const ManagementMessage&);
  // Whether an unexpected first reply is returned as the result (else it
  // only beeps, and the list is empty).
  bool unexpectedFails = false;
  UnfamiliarRows unfamiliar = UnfamiliarRows::kNone;
};

std::string WatchedMessageText(const ManagementMessage& message) {
  protocol::WatchRecord record;
  protocol::DecodeWatchRecord(message, &record);
  return WatchedItemText(record);
}

std::string DisabledMessageText(const ManagementMessage& message) {
  protocol::WatchRecord record;
  protocol::DecodeWatchRecord(message, &record);
  return DisabledItemText(record);
}

std::string BlockedMessageText(const ManagementMessage& message) {
  protocol::BlockRecord record;
  protocol::DecodeBlockRecord(message, &record);
  return BlockedItemText(record);
}

// One list exchange: request, then each record (the first with the
// request's code, the others with next) handed to take and acknowledged,
// until a reply of another code, whose code is *last.
uint32_t ReadRecords(Session& session, uint32_t request, uint32_t next,
                     const std::function<void(const ManagementMessage&)>& take, uint32_t* last) {
  ManagementMessage reply;
  uint32_t rc = session.Exchange(Request(request), &reply);
  if (rc != platform::NO_ERROR) return rc;
  for (uint32_t expected = request; reply.code == expected; expected = next) {
    take(reply);
    rc = session.Send(Request(protocol::CMD_ACK));
    if (rc == platform::NO_ERROR) rc = session.Receive(&reply);
    if (rc != platform::NO_ERROR) return rc;  // what came so far stays listed
  }
  *last = reply.code;
  return platform::NO_ERROR;
}

// The unfamiliar scope's records that rows asks for, into list; a
// service that keeps none answers the request as unknown, which adds
// nothing.
uint32_t ReadUnfamiliar(Session& session, ListSink& list, UnfamiliarRows rows, size_t* taken) {
  uint32_t last = 0;
  return ReadRecords(
      session, protocol::CMD_LIST_UNFAMILIAR, protocol::RSP_LIST_UNFAMILIAR_NEXT,
      [&](const ManagementMessage& message) {
        protocol::UnfamiliarRecord record;
        protocol::DecodeUnfamiliarRecord(message, &record);
        if (rows == UnfamiliarRows::kLocked && record.lockedAt == 0) return;
        list.InsertSorted(rows == UnfamiliarRows::kLocked ? UnfamiliarDisabledItemText(record)
                                                          : UnfamiliarWatchedItemText(record));
        ++*taken;
      },
      &last);
}

uint32_t FillList(ConsoleState& state, ListSink& list, const ListCodes& codes) {
  Session session(state);
  uint32_t rc = session.Open();
  if (rc != platform::NO_ERROR) return rc;
  size_t taken = 0;
  uint32_t last = 0;
  rc = ReadRecords(
      session, codes.request, codes.next,
      [&](const ManagementMessage& message) {
        list.InsertSorted(codes.itemText(message));
        ++taken;
      },
      &last);
  if (rc != platform::NO_ERROR) return rc;
  if (taken == 0 && last != codes.end) {
    platform::Beep(880, 200);
    return codes.unexpectedFails ? last : 0;
  }
  if (codes.unfamiliar != UnfamiliarRows::kNone) {
    rc = ReadUnfamiliar(session, list, codes.unfamiliar, &taken);
    if (rc != platform::NO_ERROR) return rc;
  }
  if (taken == 0) list.InsertSorted(codes.emptyText);
  return platform::NO_ERROR;
}

// CMD_AUTHORIZE, then the clear code for name.
uint32_t AuthorisedClear(ConsoleState& state, uint32_t code, const std::string& name) {
  Session session(state);
  uint32_t rc = session.Open();
  if (rc != platform::NO_ERROR) return rc;
  rc = Authorise(state, session);
  if (rc != platform::NO_ERROR) return rc;
  ManagementMessage message = Request(code, name.c_str());
  rc = session.Exchange(&message);
  if (rc != platform::NO_ERROR) return rc;
  // A clear the service refused (4097, 4098) or has not carried out yet
  // (4099) is no success: its reply code is the result.
  return message.code == protocol::RSP_EXECUTED ? platform::NO_ERROR : message.code;
}

// Both graph readings, in their order; 0 with the two totals or the
// first failing code.
uint32_t ReadTotals(ConsoleState& state, uint32_t* valid, uint32_t* failed) {
  Session session(state);
  uint32_t rc = session.Open();
  if (rc != platform::NO_ERROR) return rc;
  ManagementMessage reply;
  rc = session.Exchange(Request(protocol::CMD_GET_VALID_LOGONS), &reply);
  if (rc != platform::NO_ERROR) return rc;
  *valid = reply.value;
  // Uses the connection of the first reading. If this one fails, *valid is already set, so callers
  // must use the totals only when the result is 0.
  rc = session.Exchange(Request(protocol::CMD_GET_PASSWORD_FAILURES), &reply);
  if (rc != platform::NO_ERROR) return rc;
  *failed = reply.value;
  return platform::NO_ERROR;
}

}  // namespace

// Expects items to be in this same order already, because it searches by halves. A text equal to
// an existing one goes after it: "Carol" into alice, Bob, bob gives 3.
size_t SortedInsertPosition(const std::vector<std::string>& items, const std::string& text) {
  auto less = [](const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      const char ca = platform::AsciiUpper(a[i]);
      const char cb = platform::AsciiUpper(b[i]);
      // Compared as unsigned, so the bytes of UTF-8 letters sort after ASCII even where char is
      // signed.
      if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb);
    }
    if (a.size() != b.size()) return a.size() < b.size();
    // Reached when the texts differ at most in case. The byte order then puts "Bob" before "bob",
    // so the order doesn't depend on which was inserted first.
    return a < b;
  };
  return static_cast<size_t>(std::upper_bound(items.begin(), items.end(), text, less) -
                             items.begin());
}

void SortedItems::InsertSorted(const std::string& text) {
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(SortedInsertPosition(items_, text)),
                text);
}

std::string WatchedItemText(const protocol::WatchRecord& record) {
  // The test for 0x7FFFFFFF has to come first, since that value is also nonzero and would
  // otherwise show as "Disabled".
  const char* status = record.disabledTime == 0x7FFFFFFF ? "Inactive "
                       : record.disabledTime != 0        ? "Disabled"
                                                         : "No Action";
  return Cut(std::string(record.userName) + kColumnSeparator + record.computerName +
             kColumnSeparator + std::to_string(record.failureCount) + kColumnSeparator + status);
}

std::string ListTimeText(uint32_t time) {
  char date[platform::kDateTextLength + 1];
  platform::FormatDateText(time, date);
  const std::string_view text(date, platform::kDateTextLength);
  // Month, day, hh:mm, then the year: the weekday and the seconds go.
  return std::string(text.substr(4, 12)) + " " + std::string(text.substr(20, 4));
}

std::string DisabledItemText(const protocol::WatchRecord& record) {
  return Cut(std::string(record.userName) + kColumnSeparator + record.computerName +
             kColumnSeparator + ListTimeText(record.disabledTime));
}

std::string UnfamiliarWatchedItemText(const protocol::UnfamiliarRecord& record) {
  return Cut(std::string(record.userName) + kColumnSeparator + kUnfamiliarScopeText +
             kColumnSeparator + std::to_string(record.failureCount) + kColumnSeparator +
             (record.lockedAt != 0 ? "Disabled" : "No Action"));
}

std::string UnfamiliarDisabledItemText(const protocol::UnfamiliarRecord& record) {
  return Cut(std::string(record.userName) + kColumnSeparator + kUnfamiliarScopeText +
             kColumnSeparator + ListTimeText(record.lockedAt));
}

std::string BlockedItemText(const protocol::BlockRecord& record) {
  return Cut(std::string(record.group) + kColumnSeparator + ListTimeText(record.since) +
             kColumnSeparator + ListTimeText(record.until) + kColumnSeparator +
             std::to_string(record.accounts));
}

std::string ConsolePipeName(const std::string& serverName, const std::string& computerName) {
  // A name of two characters or fewer leaves nothing to compare. An empty serverName still ends up
  // at the local pipe, because adding the suffix to it gives the same name.
  const std::string bare = serverName.size() > 2 ? serverName.substr(2) : std::string();
  if (bare != computerName) return serverName + kPipeSuffix;
  return kPipeSuffix;
}

uint32_t TransactRequest(ConsoleState& state, ManagementMessage* message) {
  Session session(state);
  uint32_t rc = session.Open();
  if (rc != platform::NO_ERROR) return rc;
  return session.Exchange(message);
}

// A result of 0 means only that a reply arrived; whether the change was made is in message->code.
// If opening or authorising fails, *message is still the caller's request.
uint32_t TransactAuthorised(ConsoleState& state, ManagementMessage* message) {
  Session session(state);
  uint32_t rc = session.Open();
  if (rc != platform::NO_ERROR) return rc;
  rc = Authorise(state, session);
  if (rc != platform::NO_ERROR) return rc;
  return session.Exchange(message);
}

uint32_t ClearAccount(ConsoleState& state, const std::string& account) {
  return AuthorisedClear(state, protocol::CMD_CLEAR_USER, account);
}

uint32_t ClearSource(ConsoleState& state, const std::string& source) {
  return AuthorisedClear(state, protocol::CMD_CLEAR_SOURCE, source);
}

uint32_t FillWatchedList(ConsoleState& state, ListSink& list) {
  return FillList(state, list,
                  {protocol::CMD_LIST_WATCHED, protocol::RSP_LIST_WATCHED_NEXT,
                   protocol::RSP_LIST_WATCHED_END, kNoWatchedText, &WatchedMessageText,
                   /*unexpectedFails=*/false, UnfamiliarRows::kEvery});
}

uint32_t FillDisabledList(ConsoleState& state, ListSink& list) {
  return FillList(state, list,
                  {protocol::CMD_LIST_DISABLED, protocol::RSP_LIST_DISABLED_NEXT,
                   protocol::RSP_LIST_DISABLED_END, kNoDisabledText, &DisabledMessageText,
                   /*unexpectedFails=*/false, UnfamiliarRows::kLocked});
}

uint32_t FillBlockedList(ConsoleState& state, ListSink& list) {
  return FillList(state, list,
                  {protocol::CMD_LIST_BLOCKED_SOURCES, protocol::RSP_LIST_BLOCKED_SOURCES_NEXT,
                   protocol::RSP_LIST_BLOCKED_SOURCES_END, kNoBlockedText, &BlockedMessageText,
                   /*unexpectedFails=*/true});
}

uint32_t ReadGraphBaseline(ConsoleState& state, GraphRule& rule) {
  // Cleared before the connection is tried, so a failed baseline leaves no old figures behind.
  // ReadGraphSample doesn't clear, and its failure leaves the rule as it was.
  rule.Clear();
  uint32_t valid = 0;
  uint32_t failed = 0;
  uint32_t rc = ReadTotals(state, &valid, &failed);
  if (rc == platform::NO_ERROR) rule.Baseline(valid, failed);
  return rc;
}

uint32_t ReadGraphSample(ConsoleState& state, GraphRule& rule) {
  uint32_t valid = 0;
  uint32_t failed = 0;
  uint32_t rc = ReadTotals(state, &valid, &failed);
  if (rc == platform::NO_ERROR) rule.Sample(valid, failed);
  return rc;
}

}  // namespace gravelock::console
