// The request table is whole: every request code has exactly one row,
// every row names the handler its kind needs (and no other), and the
// rules it holds (authorisation, value checks, arguments) are the ones
// the requests answer by.
#include "service/request_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>

namespace gravelock::service {
namespace {

// Looks a code up in the protocol's list, which lets the rows be checked against the codes as well
// as the codes against the rows.
bool IsRequestCode(uint32_t code) {
  return std::find(std::begin(protocol::kRequestCodes), std::end(protocol::kRequestCodes), code) !=
         std::end(protocol::kRequestCodes);
}

TEST(RequestTable, EveryRequestCodeHasExactlyOneRow) {
  for (uint32_t code : protocol::kRequestCodes) {
    SCOPED_TRACE(code);
    const auto rows = RequestRows();
    // The rows are counted over the whole table because FindRequest stops at its first match and
    // would hide a duplicate.
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                            [code](const RequestRow& r) { return r.code == code; }),
              1);
    // Fatal, because the next line reads through the pointer.
    ASSERT_NE(FindRequest(code), nullptr);
    EXPECT_EQ(FindRequest(code)->code, code);
  }
  // A set drops duplicates, so the sizes differ when a code is listed twice. The loop above would
  // not notice: both turns would find the same single row.
  const std::set<uint32_t> distinct(std::begin(protocol::kRequestCodes),
                                    std::end(protocol::kRequestCodes));
  EXPECT_EQ(distinct.size(), std::size(protocol::kRequestCodes)) << "a code listed twice";
}

TEST(RequestTable, EveryRowIsARequestCodeWithTheHandlerOfItsKind) {
  for (const RequestRow& row : RequestRows()) {
    SCOPED_TRACE(row.code);
    EXPECT_TRUE(IsRequestCode(row.code)) << "a row for a code clients are not given";
    const bool query = row.kind == RequestKind::kQuery;
    const bool change = row.kind == RequestKind::kChange;
    // Comparing presence with kind, and not just testing for presence, fails both a row that lacks
    // its handler and a row that carries one of another kind.
    EXPECT_EQ(row.query != nullptr, query);
    EXPECT_EQ(row.execute != nullptr, change);
    EXPECT_EQ(row.argument != nullptr, change);
    EXPECT_EQ(row.connection != nullptr, !query && !change);
    // Checked in this direction only, since a change may go without a value check, as
    // CMD_CLEAR_USER does.
    if (!change) {
      EXPECT_EQ(row.valueCheck, nullptr);
    }
  }
}

TEST(RequestTable, AuthorisationIsNeededForChangesAndTerminateOnly) {
  for (const RequestRow& row : RequestRows()) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(row.needsAuthorisation,
              row.kind == RequestKind::kChange || row.kind == RequestKind::kTerminate);
  }
  // The loop compares a row's flag with its own kind, so a CMD_TERMINATE filed as a list without
  // authorisation would pass it. Naming the kinds here closes that gap.
  EXPECT_EQ(FindRequest(protocol::CMD_TERMINATE)->kind, RequestKind::kTerminate);
  EXPECT_EQ(FindRequest(protocol::CMD_AUTHORIZE)->kind, RequestKind::kAuthorise);
}

TEST(RequestTable, CodesThatAreNoRequestHaveNoRow) {
  // Reply codes are among them: a client that sends one back as a request must find no row.
  for (uint32_t code : {0u, 20u, 22u, 25u, 31u, 161u, 162u, 177u, 178u, 193u, 194u, 209u, 210u,
                        255u, 260u, 268u, protocol::RSP_EXECUTED, protocol::RSP_UNKNOWN_COMMAND}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(FindRequest(code), nullptr);
  }
}

TEST(RequestTable, ValueChecksAndArgumentsOfTheChanges) {
  struct Case {
    uint32_t code;
    uint32_t value;
    bool valid;
    // Compared for valid values only; the 0 in the refused cases is a filler.
    uint32_t argument;
  };
  const Case cases[] = {
      {protocol::CMD_SET_FAILURE_LIMIT, 0, false, 0},
      {protocol::CMD_SET_FAILURE_LIMIT, 1, true, 1},
      {protocol::CMD_SET_RESET_TIME, 0, false, 0},
      {protocol::CMD_SET_RESET_TIME, 2, true, 120},
      {protocol::CMD_SET_RESET_TIME, 0xFFFFFFFF, true, 0xFFFFFFFF},  // held, never wrapped
      {protocol::CMD_SET_FORGIVE_TIME, 0, false, 0},
      {protocol::CMD_SET_FORGIVE_TIME, 7, true, 7},
      {protocol::CMD_SET_NO_CLEAR_ON_LOGON, 1, true, 1},
      {protocol::CMD_SET_NO_CLEAR_ON_LOGON, 2, false, 0},
      {protocol::CMD_SET_LOG_VALID_LOGONS, 2, false, 0},
      {protocol::CMD_SET_NO_ALERTS, 0, true, 0},
      {protocol::CMD_SET_NO_ALERTS, 2, false, 0},
      {protocol::CMD_SET_WATCH_PERIOD, 9999, false, 0},
      {protocol::CMD_SET_WATCH_PERIOD, 10000, true, 10000},
      {protocol::CMD_SET_WATCH_PERIOD, 60000, true, 60000},
      {protocol::CMD_SET_WATCH_PERIOD, 60001, false, 0},
      {protocol::CMD_CLEAR_USER, 12345, true, 12345},
      {protocol::CMD_CLEAR_ALL, 0xFFFFFFFF, true, 0xFFFFFFFF},
      {protocol::CMD_CLEAR_SOURCE, 7, true, 7},
      {protocol::CMD_CLEAR_ALL_SOURCES, 0xFFFFFFFF, true, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " " << c.value);
    const RequestRow* row = FindRequest(c.code);
    ASSERT_NE(row, nullptr);
    // Fatal, because a row of another kind has a null argument function, which is called below.
    ASSERT_EQ(row->kind, RequestKind::kChange);
    // A null check counts as valid, which is how CMD_CLEAR_ALL accepts 0xFFFFFFFF.
    const bool valid = row->valueCheck == nullptr || row->valueCheck(c.value);
    EXPECT_EQ(valid, c.valid);
    if (c.valid) {
      // For CMD_SET_RESET_TIME, 2 gives 2 * 60 = 120, while 0xFFFFFFFF is above 71582788 and is
      // held at the maximum.
      EXPECT_EQ(row->argument(c.value), c.argument);
    }
  }
}

}  // namespace
}  // namespace gravelock::service
