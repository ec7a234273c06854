// The 520-byte management message, its request and reply codes and the
// binary blocks it carries. Encoding is explicit little-endian; nothing
// depends on the host's struct layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace gravelock::protocol {

constexpr size_t kMessageSize = 520;
constexpr size_t kDataSize = 512;

struct ManagementMessage {
  uint32_t code = 0;
  uint32_t value = 0;
  std::array<uint8_t, kDataSize> data{};
};

using WireMessage = std::array<uint8_t, kMessageSize>;
void Encode(const ManagementMessage& message, WireMessage* wire);
// Decodes size bytes (at most 520; missing bytes read as 0).
void Decode(const uint8_t* bytes, size_t size, ManagementMessage* message);

// Queries.
constexpr uint32_t CMD_GET_CURRENTLY_DISABLED = 1;
constexpr uint32_t CMD_GET_FAILURE_LIMIT = 2;
constexpr uint32_t CMD_GET_RESET_TIME = 3;
constexpr uint32_t CMD_GET_FORGIVE_TIME = 4;
constexpr uint32_t CMD_GET_LOG_INFO = 5;
constexpr uint32_t CMD_GET_FORGIVE_TIMEOUTS = 6;
constexpr uint32_t CMD_GET_TOTAL_DISABLED = 7;
constexpr uint32_t CMD_GET_CLEARED_EXTERNALLY = 8;
constexpr uint32_t CMD_GET_RECORDS_IN_USE = 9;
constexpr uint32_t CMD_GET_FAST_CHECK = 10;
constexpr uint32_t CMD_GET_LOG_VALID_LOGONS = 11;
constexpr uint32_t CMD_GET_ACCOUNTS_TRACKED = 12;
constexpr uint32_t CMD_GET_PASSWORD_FAILURES = 13;
constexpr uint32_t CMD_GET_CLEARED_BY_LOGON = 14;
constexpr uint32_t CMD_GET_NO_CLEAR_ON_LOGON = 15;
constexpr uint32_t CMD_GET_START_TIME = 16;
constexpr uint32_t CMD_GET_VERSION = 17;
constexpr uint32_t CMD_GET_CLEARED_BY_RESET = 18;
constexpr uint32_t CMD_GET_VALID_LOGONS = 19;
constexpr uint32_t CMD_GET_WATCH_PERIOD = 21;
constexpr uint32_t CMD_AUTHORIZE = 26;
constexpr uint32_t CMD_GET_STATISTICS = 27;
constexpr uint32_t CMD_GET_SETTINGS = 28;
constexpr uint32_t CMD_GET_BLOCKED_SOURCES = 29;
constexpr uint32_t CMD_GET_UNFAMILIAR_LOCKED = 30;
// Lists.
constexpr uint32_t CMD_LIST_WATCHED = 160;
constexpr uint32_t RSP_LIST_WATCHED_NEXT = 161;
constexpr uint32_t RSP_LIST_WATCHED_END = 162;
constexpr uint32_t CMD_LIST_DISABLED = 176;
constexpr uint32_t RSP_LIST_DISABLED_NEXT = 177;
constexpr uint32_t RSP_LIST_DISABLED_END = 178;
constexpr uint32_t CMD_LIST_BLOCKED_SOURCES = 192;
constexpr uint32_t RSP_LIST_BLOCKED_SOURCES_NEXT = 193;
constexpr uint32_t RSP_LIST_BLOCKED_SOURCES_END = 194;
constexpr uint32_t CMD_LIST_UNFAMILIAR = 208;
constexpr uint32_t RSP_LIST_UNFAMILIAR_NEXT = 209;
constexpr uint32_t RSP_LIST_UNFAMILIAR_END = 210;
constexpr uint32_t CMD_ACK = 240;
// Changes.
constexpr uint32_t CMD_SET_FAILURE_LIMIT = 256;
constexpr uint32_t CMD_SET_RESET_TIME = 257;
constexpr uint32_t CMD_SET_FORGIVE_TIME = 258;
constexpr uint32_t CMD_SET_NO_CLEAR_ON_LOGON = 259;
constexpr uint32_t CMD_SET_LOG_VALID_LOGONS = 261;
constexpr uint32_t CMD_CLEAR_USER = 262;
constexpr uint32_t CMD_CLEAR_ALL = 263;
constexpr uint32_t CMD_SET_WATCH_PERIOD = 264;
constexpr uint32_t CMD_SET_NO_ALERTS = 265;
constexpr uint32_t CMD_CLEAR_SOURCE = 266;
constexpr uint32_t CMD_CLEAR_ALL_SOURCES = 267;
constexpr uint32_t CMD_TERMINATE = 0xF1F2F3F4;

// Every request code a client may send, each once. The service answers
// each through one row of its request table (service/request_table.h);
// any other code is answered RSP_UNKNOWN_COMMAND.
constexpr uint32_t kRequestCodes[] = {
    CMD_GET_CURRENTLY_DISABLED,
    CMD_GET_FAILURE_LIMIT,
    CMD_GET_RESET_TIME,
    CMD_GET_FORGIVE_TIME,
    CMD_GET_LOG_INFO,
    CMD_GET_FORGIVE_TIMEOUTS,
    CMD_GET_TOTAL_DISABLED,
    CMD_GET_CLEARED_EXTERNALLY,
    CMD_GET_RECORDS_IN_USE,
    CMD_GET_FAST_CHECK,
    CMD_GET_LOG_VALID_LOGONS,
    CMD_GET_ACCOUNTS_TRACKED,
    CMD_GET_PASSWORD_FAILURES,
    CMD_GET_CLEARED_BY_LOGON,
    CMD_GET_NO_CLEAR_ON_LOGON,
    CMD_GET_START_TIME,
    CMD_GET_VERSION,
    CMD_GET_CLEARED_BY_RESET,
    CMD_GET_VALID_LOGONS,
    CMD_GET_WATCH_PERIOD,
    CMD_AUTHORIZE,
    CMD_GET_STATISTICS,
    CMD_GET_SETTINGS,
    CMD_GET_BLOCKED_SOURCES,
    CMD_GET_UNFAMILIAR_LOCKED,
    CMD_LIST_WATCHED,
    CMD_LIST_DISABLED,
    CMD_LIST_BLOCKED_SOURCES,
    CMD_LIST_UNFAMILIAR,
    CMD_ACK,
    CMD_SET_FAILURE_LIMIT,
    CMD_SET_RESET_TIME,
    CMD_SET_FORGIVE_TIME,
    CMD_SET_NO_CLEAR_ON_LOGON,
    CMD_SET_LOG_VALID_LOGONS,
    CMD_CLEAR_USER,
    CMD_CLEAR_ALL,
    CMD_SET_WATCH_PERIOD,
    CMD_SET_NO_ALERTS,
    CMD_CLEAR_SOURCE,
    CMD_CLEAR_ALL_SOURCES,
    CMD_TERMINATE,
};

// Reply codes.
constexpr uint32_t RSP_EXECUTED = 0x1000;
constexpr uint32_t RSP_DENIED = 0x1001;
constexpr uint32_t RSP_INVALID = 0x1002;
constexpr uint32_t RSP_DELAYED = 0x1003;
constexpr uint32_t RSP_AUTHORIZED = 0x1004;
constexpr uint32_t RSP_NOT_AUTHORIZED = 0x1005;
constexpr uint32_t RSP_UNKNOWN_COMMAND = 0xFFFFFFFF;

constexpr uint32_t STATISTICS_MARKER = 60;
constexpr uint32_t SETTINGS_MARKER = 307;
constexpr uint8_t kVersionMajor = 2;
constexpr uint8_t kVersionMinor = 0;
constexpr uint32_t kVersionWord = 0x00020000;

constexpr size_t kStartTimeTextSize = 26;  // 24 characters, '\n', NUL

// The pipe's OS/2 name on this computer.
inline constexpr const char* kPipeName = "\\PIPE\\GMANAGE";

// Values of a watch record's disabledTime besides 0 (not disabled) and the
// time the service disabled the account. INACTIVE: the account was found
// not enabled at its first failure, and the service takes no action on
// it. RELEASE_PENDING: the record waits for the forgive sweep to enable
// its account.
constexpr uint32_t INACTIVE = 0x7FFFFFFF;
constexpr uint32_t RELEASE_PENDING = 1;

// The watch period a change may set, in milliseconds.
constexpr uint32_t kMinWatchPeriodMs = 10000;
constexpr uint32_t kMaxWatchPeriodMs = 60000;
constexpr size_t kMaxLogLocation = 272;

struct StatisticsBlock {
  uint32_t startTime = 0;
  uint32_t recordsInUse = 0;
  uint32_t accountsTracked = 0;
  uint32_t clearedByReset = 0;
  uint32_t forgiveTimeouts = 0;
  uint32_t clearedByLogon = 0;
  uint32_t validLogons = 0;
  uint32_t passwordFailures = 0;
  uint32_t clearedExternally = 0;
  uint32_t totalDisabled = 0;
  uint32_t currentlyDisabled = 0;
};
constexpr size_t kStatisticsBlockSize = 44;

struct SettingsBlock {
  uint32_t startTime = 0;
  uint32_t versionWord = kVersionWord;
  uint32_t failureLimit = 0;
  uint32_t watchPeriod = 0;
  uint32_t forgiveTime = 0;
  uint32_t resetMinutes = 0;
  uint32_t logValidLogons = 0;
  uint32_t datedLogs = 0;
  uint32_t noClearOnLogon = 0;
  uint32_t noAlerts = 0;
  char logLocation[kMaxLogLocation + 1] = {};
};
constexpr size_t kSettingsLocationOffset = 52;

// The 52-byte watch record as it travels in list replies.
constexpr size_t kWatchRecordSize = 52;
// After the 52-byte record, in the same message: the whole source address
// (IPv4 or IPv6) that the 15-character computer name may cut, NUL-padded
// in 64 bytes; all zero when the service knows none. A client that reads
// only the record reads the list as before.
constexpr size_t kRecordSourceAddress = 52;
constexpr size_t kRecordSourceAddressSize = 64;
struct WatchRecord {
  char userName[24] = {};
  uint32_t failureCount = 0;
  uint32_t lastFailure = 0;
  uint32_t disabledTime = 0;
  char computerName[16] = {};
  char sourceAddress[kRecordSourceAddressSize] = {};
};

// One blocked source as it travels in CMD_LIST_BLOCKED_SOURCES replies:
// the source's group (an IPv4 address, an IPv6 "a:b:c:d::/64", or
// "local:NAME"), NUL-padded in 64 bytes, then when it was blocked, when the
// block ends (seconds since 1970) and how many distinct accounts had
// failed from it.
constexpr size_t kBlockRecordGroupSize = 64;
constexpr size_t kBlockRecordSize = 76;
struct BlockRecord {
  char group[kBlockRecordGroupSize] = {};
  uint32_t since = 0;
  uint32_t until = 0;
  uint32_t accounts = 0;
};

// One account followed for failures from sources it never logged on from
// (lock_scope = unfamiliar), as it travels in CMD_LIST_UNFAMILIAR replies:
// its name (lower case), NUL-padded in 64 bytes, then its failures from
// unfamiliar sources, the latest one's time, when it was locked for
// unfamiliar sources and when that lock ends (seconds since 1970; both 0
// while it is only counted, not locked).
constexpr size_t kUnfamiliarRecordNameSize = 64;
constexpr size_t kUnfamiliarRecordSize = 80;
struct UnfamiliarRecord {
  char userName[kUnfamiliarRecordNameSize] = {};
  uint32_t failureCount = 0;
  uint32_t lastFailure = 0;
  uint32_t lockedAt = 0;
  uint32_t until = 0;
};

void EncodeStatistics(const StatisticsBlock& block, ManagementMessage* message);
void DecodeStatistics(const ManagementMessage& message, StatisticsBlock* block);
void EncodeSettings(const SettingsBlock& block, ManagementMessage* message);
void DecodeSettings(const ManagementMessage& message, SettingsBlock* block);
void EncodeWatchRecord(const WatchRecord& record, ManagementMessage* message);
// Text fields come back NUL-terminated within their arrays whatever the
// bytes held.
void DecodeWatchRecord(const ManagementMessage& message, WatchRecord* record);

void EncodeBlockRecord(const BlockRecord& record, ManagementMessage* message);
// The group comes back NUL-terminated whatever the bytes held.
void DecodeBlockRecord(const ManagementMessage& message, BlockRecord* record);

void EncodeUnfamiliarRecord(const UnfamiliarRecord& record, ManagementMessage* message);
// The name comes back NUL-terminated whatever the bytes held.
void DecodeUnfamiliarRecord(const ManagementMessage& message, UnfamiliarRecord* record);

// Text in data: copies up to the first NUL within the 512 bytes (never
// beyond) into out, cut to outSize - 1, always NUL-terminated. Returns the
// length of the text in data (which may exceed what fitted).
size_t ReadText(const ManagementMessage& message, char* out, size_t outSize);
// Zero-fills data and writes text (cut to 511 bytes) with its NUL.
void WriteText(ManagementMessage* message, const char* text);

}  // namespace gravelock::protocol
