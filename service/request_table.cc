// The request table: every management request code's row, with the value
// checks and the query answers it names (see request_table.h).
#include "service/request_table.h"

#include <cstring>
#include <limits>
#include <string>

#include "platform/coding.h"
#include "platform/time_text.h"
#include "service/monitor.h"

namespace gravelock::service {
namespace {

using protocol::ManagementMessage;

// ---- value checks and arguments of the changes ----

bool AtLeastOne(uint32_t v) { return v >= 1; }
// A row with this check accepts 0 and 1 and refuses 2 or 0xFFFFFFFF, so a nonzero value other than
// 1 is not read as "on".
bool Switch(uint32_t v) { return v <= 1; }
// Both ends belong to the range: 10000 and 60000 pass, 9999 and 60001 do not.
bool WatchPeriodRange(uint32_t v) {
  return v >= protocol::kMinWatchPeriodMs && v <= protocol::kMaxWatchPeriodMs;
}
// A change whose value is passed on as it came still names a function here, so a null argument
// marks a row of another kind.
uint32_t Same(uint32_t v) { return v; }
// Minutes to seconds. A count of minutes whose seconds do not fit 32 bits
// is held at the largest time, never wrapped round to a short one.
uint32_t MinutesToSeconds(uint32_t v) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  // The test divides before anything is multiplied, because the product itself could wrap. kMax /
  // 60 is 71582788, and 71582788 minutes give 4294967280 seconds, which fits; one minute more
  // would wrap round to 44 seconds, so it is held at kMax.
  return v > kMax / 60 ? kMax : v * 60;
}

// ---- query answers ----

void CurrentlyDisabled(const QueryContext& q, ManagementMessage* r) {
  r->value = q.counters.currentlyDisabled;
}
void FailureLimit(const QueryContext& q, ManagementMessage* r) {
  r->value = q.settings.failureLimit;
}
void ResetTime(const QueryContext& q, ManagementMessage* r) {
  // The setting is kept in seconds but asked for and set in minutes, so this undoes
  // MinutesToSeconds: 120 is answered as 2. The division drops a remainder, and a time that was
  // held at the 32-bit maximum reads back as 71582788 minutes, whatever larger number was
  // requested.
  r->value = q.settings.resetTime / 60;
}
// Answered in the unit it is stored in; the matching change row passes its value through Same, so
// neither direction converts.
void ForgiveTime(const QueryContext& q, ManagementMessage* r) { r->value = q.settings.forgiveTime; }
void LogInfo(const QueryContext& q, ManagementMessage* r) {
  r->value = q.settings.datedLogs;
  // The size of the field is handed over with it to bound the text, and the string copy supplies
  // the terminated form that WriteText is given.
  const std::string location(
      platform::FieldText(q.settings.logLocation, sizeof(q.settings.logLocation)));
  protocol::WriteText(r, location.c_str());
}
void ForgiveTimeouts(const QueryContext& q, ManagementMessage* r) {
  r->value = q.counters.forgiveTimeouts;
}
void TotalDisabled(const QueryContext& q, ManagementMessage* r) {
  r->value = q.counters.totalDisabled;
}
void ClearedExternally(const QueryContext& q, ManagementMessage* r) {
  r->value = q.counters.clearedExternally;
}
void RecordsInUse(const QueryContext& q, ManagementMessage* r) {
  r->value = q.monitor.RecordsInUse();
}
void FastCheck(const QueryContext& q, ManagementMessage* r) { r->value = q.monitor.FastCheck(); }
void LogValidLogons(const QueryContext& q, ManagementMessage* r) {
  r->value = q.settings.logValidLogons;
}
void AccountsTracked(const QueryContext& q, ManagementMessage* r) {
  r->value = q.counters.accountsTracked;
}
void PasswordFailures(const QueryContext& q, ManagementMessage* r) {
  r->value = q.counters.passwordFailures;
}
void ClearedByLogon(const QueryContext& q, ManagementMessage* r) {
  r->value = q.counters.clearedByLogon;
}
void NoClearOnLogon(const QueryContext& q, ManagementMessage* r) {
  r->value = q.settings.noClearOnLogon;
}
void StartTime(const QueryContext& q, ManagementMessage* r) {
  char text[platform::kDateTextLength + 1];
  platform::FormatDateText(q.counters.startTime, text);
  // The value is a fixed 1 here; the answer itself is the text in the data.
  r->value = 1;
  std::memcpy(r->data.data(), text, platform::kDateTextLength);
  r->data[platform::kDateTextLength] = '\n';  // then the NUL of the zero fill
}
void Version(const QueryContext&, ManagementMessage* r) {
  r->value = 1;
  r->data[0] = protocol::kVersionMajor;
  r->data[1] = protocol::kVersionMinor;
}
void ClearedByReset(const QueryContext& q, ManagementMessage* r) {
  r->value = q.counters.clearedByReset;
}
void ValidLogons(const QueryContext& q, ManagementMessage* r) { r->value = q.counters.validLogons; }
void WatchPeriod(const QueryContext& q, ManagementMessage* r) { r->value = q.settings.watchPeriod; }
void BlockedSources(const QueryContext& q, ManagementMessage* r) {
  // The monitor is asked for the whole collection and just its size is kept, narrowed to the 32
  // bits of the value.
  r->value = static_cast<uint32_t>(q.monitor.BlockedSources().size());
}
void UnfamiliarLocked(const QueryContext& q, ManagementMessage* r) {
  r->value = q.monitor.UnfamiliarLocked();
}
// Gathers in one reply the figures that the single queries give one at a time. Those from
// q.counters belong to one copy and so to one moment; a client that sent the single queries one
// after another could see them change in between.
void Statistics(const QueryContext& q, ManagementMessage* r) {
  const ServiceCounters& c = q.counters;
  protocol::StatisticsBlock b;
  b.startTime = c.startTime;
  // This figure is asked of the monitor while the reply is built and is not part of the counters
  // copy, so it can be of a later moment than its neighbours.
  b.recordsInUse = q.monitor.RecordsInUse();
  b.accountsTracked = c.accountsTracked;
  b.clearedByReset = c.clearedByReset;
  b.forgiveTimeouts = c.forgiveTimeouts;
  b.clearedByLogon = c.clearedByLogon;
  b.validLogons = c.validLogons;
  b.passwordFailures = c.passwordFailures;
  b.clearedExternally = c.clearedExternally;
  b.totalDisabled = c.totalDisabled;
  b.currentlyDisabled = c.currentlyDisabled;
  // The value holds a marker and no figure; the figures are in the encoded block.
  r->value = protocol::STATISTICS_MARKER;
  protocol::EncodeStatistics(b, r);
}
void Settings(const QueryContext& q, ManagementMessage* r) {
  const ServiceSettings& s = q.settings;
  protocol::SettingsBlock b;
  // The start time comes from the counters, although the rest of the block comes from the
  // settings.
  b.startTime = q.counters.startTime;
  b.failureLimit = s.failureLimit;
  b.watchPeriod = s.watchPeriod;
  b.forgiveTime = s.forgiveTime;
  // In minutes, as ResetTime answers it, so that both replies agree on the unit.
  b.resetMinutes = s.resetTime / 60;
  b.logValidLogons = s.logValidLogons;
  b.datedLogs = s.datedLogs;
  b.noClearOnLogon = s.noClearOnLogon;
  b.noAlerts = s.noAlerts;
  // The copy below moves kLogLocationSize bytes however short the text is. If the block's field
  // were ever made smaller, the copy would run past it, so the build stops instead.
  static_assert(sizeof(b.logLocation) >= kLogLocationSize);
  std::memcpy(b.logLocation, s.logLocation, kLogLocationSize);
  // A location that fills its field without a NUL would leave the block's text unterminated. Its
  // last byte is given up for the terminator.
  b.logLocation[kLogLocationSize - 1] = '\0';
  r->value = protocol::SETTINGS_MARKER;
  protocol::EncodeSettings(b, r);
}

// ---- row builders: one kind each, so a row cannot name the wrong handler ----

constexpr RequestRow Query(uint32_t code, void (*answer)(const QueryContext&, ManagementMessage*)) {
  // Queries are open to a connection that has not been authorised and take no value, so the check,
  // the argument and both other handlers are null.
  return RequestRow{code, RequestKind::kQuery, false, nullptr, nullptr, answer, nullptr, nullptr};
}
// Authorisation is fixed at true and is no parameter, so a new change row cannot forget it.
// valueCheck may be null for a change that accepts whatever value it is sent, as the clears do;
// argument and execute may not.
constexpr RequestRow Change(uint32_t code, bool (*valueCheck)(uint32_t),
                            uint32_t (*argument)(uint32_t),
                            void (Monitor::*execute)(uint32_t, const char*)) {
  return RequestRow{code,   RequestKind::kChange, true, valueCheck, argument, nullptr, execute,
                    nullptr};
}
// Kind and authorisation are left to the row because these requests share a handler type but not a
// rule: CMD_AUTHORIZE has to work before the connection is authorised, CMD_TERMINATE must not. The
// kind must not be kQuery or kChange, since the handlers those need are null here.
constexpr RequestRow Connection(uint32_t code, RequestKind kind, bool needsAuthorisation,
                                HandleResult (RequestHandler::*handler)(const ManagementMessage&)) {
  return RequestRow{code, kind, needsAuthorisation, nullptr, nullptr, nullptr, nullptr, handler};
}

}  // namespace

using namespace protocol;  // the CMD_ codes, for rows that read as a table

// The rows are a static member of RequestTable so that their initialisers may name handlers which
// are open to it as a friend. A new row goes in at its code's place, because RequestRows promises
// code order; FindRequest does not depend on it.
const RequestRow RequestTable::kRows[] = {
    Query(CMD_GET_CURRENTLY_DISABLED, CurrentlyDisabled),
    Query(CMD_GET_FAILURE_LIMIT, FailureLimit),
    Query(CMD_GET_RESET_TIME, ResetTime),
    Query(CMD_GET_FORGIVE_TIME, ForgiveTime),
    Query(CMD_GET_LOG_INFO, LogInfo),
    Query(CMD_GET_FORGIVE_TIMEOUTS, ForgiveTimeouts),
    Query(CMD_GET_TOTAL_DISABLED, TotalDisabled),
    Query(CMD_GET_CLEARED_EXTERNALLY, ClearedExternally),
    Query(CMD_GET_RECORDS_IN_USE, RecordsInUse),
    Query(CMD_GET_FAST_CHECK, FastCheck),
    Query(CMD_GET_LOG_VALID_LOGONS, LogValidLogons),
    Query(CMD_GET_ACCOUNTS_TRACKED, AccountsTracked),
    Query(CMD_GET_PASSWORD_FAILURES, PasswordFailures),
    Query(CMD_GET_CLEARED_BY_LOGON, ClearedByLogon),
    Query(CMD_GET_NO_CLEAR_ON_LOGON, NoClearOnLogon),
    Query(CMD_GET_START_TIME, StartTime),
    Query(CMD_GET_VERSION, Version),
    Query(CMD_GET_CLEARED_BY_RESET, ClearedByReset),
    Query(CMD_GET_VALID_LOGONS, ValidLogons),
    Query(CMD_GET_WATCH_PERIOD, WatchPeriod),
    Connection(CMD_AUTHORIZE, RequestKind::kAuthorise, false, &RequestHandler::Authorize),
    Query(CMD_GET_STATISTICS, Statistics),
    Query(CMD_GET_SETTINGS, Settings),
    Query(CMD_GET_BLOCKED_SOURCES, BlockedSources),
    Query(CMD_GET_UNFAMILIAR_LOCKED, UnfamiliarLocked),
    Connection(CMD_LIST_WATCHED, RequestKind::kList, false, &RequestHandler::ListWatched),
    Connection(CMD_LIST_DISABLED, RequestKind::kList, false, &RequestHandler::ListDisabled),
    Connection(CMD_LIST_BLOCKED_SOURCES, RequestKind::kList, false,
               &RequestHandler::ListBlockedSources),
    Connection(CMD_LIST_UNFAMILIAR, RequestKind::kList, false, &RequestHandler::ListUnfamiliar),
    // Meaningful only inside a list; elsewhere read and not answered.
    Connection(CMD_ACK, RequestKind::kList, false, &RequestHandler::IgnoreAck),
    Change(CMD_SET_FAILURE_LIMIT, AtLeastOne, Same, &Monitor::RunSetFailureLimit),
    Change(CMD_SET_RESET_TIME, AtLeastOne, MinutesToSeconds, &Monitor::RunSetResetTime),
    Change(CMD_SET_FORGIVE_TIME, AtLeastOne, Same, &Monitor::RunSetForgiveTime),
    Change(CMD_SET_NO_CLEAR_ON_LOGON, Switch, Same, &Monitor::RunSetNoClearOnLogon),
    Change(CMD_SET_LOG_VALID_LOGONS, Switch, Same, &Monitor::RunSetLogValidLogons),
    Change(CMD_CLEAR_USER, nullptr, Same, &Monitor::RunClearUser),
    Change(CMD_CLEAR_ALL, nullptr, Same, &Monitor::RunClearAll),
    Change(CMD_SET_WATCH_PERIOD, WatchPeriodRange, Same, &Monitor::RunSetWatchPeriod),
    Change(CMD_SET_NO_ALERTS, Switch, Same, &Monitor::RunSetNoAlerts),
    // An administrator's change, as the account clear: the source by name.
    Change(CMD_CLEAR_SOURCE, nullptr, Same, &Monitor::RunClearSource),
    Change(CMD_CLEAR_ALL_SOURCES, nullptr, Same, &Monitor::RunClearAllSources),
    Connection(CMD_TERMINATE, RequestKind::kTerminate, true, &RequestHandler::Terminate),
};
// The header declares kRows without a bound, so its size is known only after the definition above.
// Other files have to take the count from here.
const size_t RequestTable::kRowCount = std::size(RequestTable::kRows);

// A linear search in which the first match wins, so a second row for the same code would never be
// reached. The pointer is into the static table and stays valid for the life of the program;
// callers do not free it.
const RequestRow* FindRequest(uint32_t code) {
  for (const RequestRow& row : RequestTable::kRows) {
    if (row.code == code) return &row;
  }
  // An unknown code is an ordinary result, so callers test for null before they use the row.
  return nullptr;
}

// A view of the static table, not a copy; it is cheap to take and does not dangle.
std::span<const RequestRow> RequestRows() {
  return std::span<const RequestRow>(RequestTable::kRows, RequestTable::kRowCount);
}

}  // namespace gravelock::service
