// The console's management requests. Each function is one connection to
// the service: it takes the pipe mutex, opens the pipe for serverName
// (the local pipe when serverName names this computer), waiting up to 20
// times 500 ms for a busy or missing pipe, switches to message mode, runs
// its exchanges, closes the pipe, clears hPipe and releases the mutex, on
// every path. Codes are OS/2 codes of the pipe, or 4101 when the service
// did not authorise a change.
//
// They block for the length of their exchanges; a window calls them
// through ui/request_runner.h so it keeps painting meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "console/console_state.h"
#include "protocol/message.h"

namespace gravelock::console {

// The separator between the columns of a list item: the double vertical
// line (0xBA of code page 437), as UTF-8, so it can never be mistaken for
// part of a UTF-8 name.
constexpr char kColumnSeparator[] = "\u2551";
constexpr char kNoWatchedText[] = "No User Accounts Being Watched";
constexpr char kNoDisabledText[] = "No User Accounts Disabled";
constexpr char kNoBlockedText[] = "No Sources Blocked";
// Where a whole-account item has its last computer, an item of the
// unfamiliar scope (an account locked, or counting failures, for sources
// it never logged on from) has this: its lock refuses every such source,
// and the owner's own sources go on.
constexpr char kUnfamiliarScopeText[] = "Unfamiliar Sources";
constexpr size_t kMaxItemText = 259;  // the item buffer holds 260 bytes

// Where the listings put their items; the list keeps them sorted by text.
class ListSink {
 public:
  virtual ~ListSink() = default;
  virtual void InsertSorted(const std::string& text) = 0;
};

// The sorted order of list items: ASCII letters compare ignoring case,
// then byte order decides. Returns the index at which text goes in items.
size_t SortedInsertPosition(const std::vector<std::string>& items, const std::string& text);

// A ListSink over a vector (tests, and the model of the Qt list).
class SortedItems final : public ListSink {
 public:
  void InsertSorted(const std::string& text) override;
  const std::vector<std::string>& items() const { return items_; }

 private:
  std::vector<std::string> items_;
};

// The item texts of one watch record.
std::string WatchedItemText(const protocol::WatchRecord& record);
std::string DisabledItemText(const protocol::WatchRecord& record);
// The item texts of one account of the unfamiliar scope: in the watched
// list its failures and "Disabled" (locked) or "No Action"; in the
// disabled list when it was locked.
std::string UnfamiliarWatchedItemText(const protocol::UnfamiliarRecord& record);
std::string UnfamiliarDisabledItemText(const protocol::UnfamiliarRecord& record);
// The item text of one blocked source: its group, when it was blocked,
// when the block ends and how many accounts had failed from it.
std::string BlockedItemText(const protocol::BlockRecord& record);

// A time as the lists show it, in local time: month, day, hh:mm and the
// year ("Mar  7 14:05 2026").
std::string ListTimeText(uint32_t time);

// The pipe name for this console: serverName + "\PIPE\GMANAGE" when
// serverName without its first two characters differs from computerName
// (exactly), else "\PIPE\GMANAGE".
std::string ConsolePipeName(const std::string& serverName, const std::string& computerName);

// Sends *message and reads the reply into it.
[[nodiscard]] uint32_t TransactRequest(ConsoleState& state, protocol::ManagementMessage* message);

// CMD_AUTHORIZE with userName, then *message with its reply into it. 4101
// when the service did not authorise (nothing else is sent then).
[[nodiscard]] uint32_t TransactAuthorised(ConsoleState& state,
                                          protocol::ManagementMessage* message);

// CMD_AUTHORIZE, then CMD_CLEAR_USER for account: 0 when the service
// cleared it, the transport's code, 4101, or the reply's code when the
// service refused the clear or has not carried it out yet (4097, 4098,
// 4099).
[[nodiscard]] uint32_t ClearAccount(ConsoleState& state, const std::string& account);

// CMD_AUTHORIZE, then CMD_CLEAR_SOURCE for source (a group as listed, or
// an address in it): the codes of ClearAccount.
[[nodiscard]] uint32_t ClearSource(ConsoleState& state, const std::string& source);

// The watched (disabled) accounts into list, one item per record, then,
// in the same connection, the accounts of the unfamiliar scope
// (CMD_LIST_UNFAMILIAR: every one, or the locked ones), or the "No User
// Accounts ..." item when there is none of either. An unexpected first
// reply beeps (880 Hz, 200 ms) and adds nothing; a service that does not
// know CMD_LIST_UNFAMILIAR adds no unfamiliar item. Returns 0, or the
// code of the failed open, write or read (the items received before it
// stay in the list).
uint32_t FillWatchedList(ConsoleState& state, ListSink& list);
uint32_t FillDisabledList(ConsoleState& state, ListSink& list);
// The blocked sources into list, or the "No Sources Blocked" item. As
// the account lists, except that an unexpected first reply (a service
// that keeps no source blocks answers RSP_UNKNOWN_COMMAND) also returns
// its code, so the view says it cannot list them.
uint32_t FillBlockedList(ConsoleState& state, ListSink& list);

// What the graph readings go to: the sampler's rules over the sample
// block. Clear runs before any pipe traffic of a baseline reading; the
// totals are handed over once both have been read.
class GraphRule {
 public:
  virtual ~GraphRule() = default;
  virtual void Clear() = 0;
  virtual void Baseline(uint32_t validLogons, uint32_t passwordFailures) = 0;
  virtual void Sample(uint32_t validLogons, uint32_t passwordFailures) = 0;
};

// CMD_GET_VALID_LOGONS then CMD_GET_PASSWORD_FAILURES; 0 or the first
// failing code (the rule then gets no totals).
[[nodiscard]] uint32_t ReadGraphBaseline(ConsoleState& state, GraphRule& rule);
[[nodiscard]] uint32_t ReadGraphSample(ConsoleState& state, GraphRule& rule);

}  // namespace gravelock::console
