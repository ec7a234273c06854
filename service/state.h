// The service's process-wide records: settings, counters, the watch table,
// the audit marker and the hand-off fields shared with the pipe thread.
// The main thread owns and changes all of it; the pipe thread reads
// settings and counters (whole 32-bit words) and copies watch records under
// ServiceData::tableLock, and writes only the hand-off fields.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace gravelock::service {

constexpr uint32_t INACTIVE = 0x7FFFFFFF;
constexpr uint32_t RELEASE_PENDING = 1;
constexpr int kWatchTableSize = 500;
constexpr uint32_t kFastPeriodMs = 5000;
constexpr size_t kLogLocationSize = 273;
constexpr size_t kClearUserNameSize = 50;

struct ServiceSettings {
  uint32_t failureLimit = 0;
  uint32_t watchPeriod = 0;  // ms
  uint32_t forgiveTime = 0;  // minutes
  uint32_t fastPeriod = 0;   // ms
  uint32_t resetTime = 0;    // seconds
  uint32_t logValidLogons = 0;
  uint32_t noClearOnLogon = 0;
  uint32_t datedLogs = 0;
  uint32_t noAlerts = 0;
  uint32_t noRemoteTermination = 0;
  uint32_t noRemoteCommands = 0;
  uint32_t noRemoteCommunication = 0;
  char logLocation[kLogLocationSize] = {};
};

struct ServiceCounters {
  uint32_t startTime = 0;
  uint32_t accountsTracked = 0;
  uint32_t clearedByReset = 0;
  uint32_t forgiveTimeouts = 0;
  uint32_t clearedByLogon = 0;
  uint32_t clearedExternally = 0;
  uint32_t validLogons = 0;
  uint32_t passwordFailures = 0;
  uint32_t totalDisabled = 0;
  uint32_t currentlyDisabled = 0;
};

// 52 bytes, as it travels in list replies.
struct WatchEntry {
  char userName[24];
  uint32_t failureCount;
  uint32_t lastFailure;
  uint32_t disabledTime;
  char computerName[16];
};
static_assert(sizeof(WatchEntry) == 52);

struct AuditMarker {
  uint32_t markerTime = 0;
  uint32_t markerType = 0;
  char markerUser[21] = {};
  char markerComputer[16] = {};
};

// What the pipe thread hands to the main thread for one change request.
struct HandOff {
  std::atomic<int32_t> pendingCommand{0};  // 256..265 pending, 0 done, -1 refused
  std::atomic<uint32_t> pendingArgument{0};
  char clearUserName[kClearUserNameSize] = {};
  std::atomic<uint32_t> terminateRequested{0};
};

}  // namespace gravelock::service
