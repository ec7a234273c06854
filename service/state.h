// The service's process-wide records: settings, counters, the watch table,
// the audit marker, the main loop's state and the hand-off fields shared
// with the pipe thread.
//
// Thread rules (ServiceData):
// - The main thread alone changes settings, counters, the table, the
//   marker and the loop state. It changes settings, counters and table
//   records only while holding tableLock, a record and the counters that
//   go with it in one critical section; it reads them without the lock.
// - The pipe thread reads settings, counters and table records only while
//   holding tableLock, copying what it needs whole (Monitor offers the
//   copies). It never holds the lock across a pipe or LAN Server call.
// - fastCheck and the HandOff words are atomics, read without the lock.
// - The pipe thread writes only the HandOff fields, and only under the
//   hand-off rule in monitor.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "protocol/message.h"
#include "service/actor.h"

namespace gravelock::service {

// A record's disabledTime values that the tools read too.
using protocol::INACTIVE;
using protocol::RELEASE_PENDING;
constexpr int kWatchTableSize = 500;
constexpr uint32_t kFastPeriodMs = 5000;

// The main loop's timing rules, in seconds.
// The forgive and reset sweeps run when more than this has passed since
// the last ones.
constexpr uint32_t kSweepIntervalSeconds = 119;
// Fast checking ends when it has lasted more than this.
constexpr uint32_t kFastCheckSeconds = 600;
// A day without a log line writes the waiting line.
constexpr uint32_t kWaitingLineSeconds = 86400;
// A failure this long after the disable may show the account was enabled
// by hand; earlier ones are taken as the disable still settling.
constexpr uint32_t kExternalResetGraceSeconds = 5;
// The watch period given at start is forced into this range.
constexpr uint32_t kMinWatchPeriodSeconds = protocol::kMinWatchPeriodMs / 1000;
constexpr uint32_t kMaxWatchPeriodSeconds = protocol::kMaxWatchPeriodMs / 1000;

// The settings when none are given.
constexpr uint32_t kDefaultFailureLimit = 5;
constexpr uint32_t kDefaultWatchPeriodMs = 30000;
constexpr uint32_t kDefaultForgiveMinutes = 120;
constexpr uint32_t kDefaultResetSeconds = 86400;
constexpr size_t kLogLocationSize = 273;
constexpr size_t kClearUserNameSize = 50;
constexpr size_t kUserNameSize = 24;
constexpr size_t kComputerNameSize = 16;
// The whole source address a record keeps beside its 15-character
// computer name (IPv4 or IPv6, as the backend gives it).
constexpr size_t kSourceAddressSize = 64;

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

// 52 bytes, as it travels in list replies. A free slot has userName[0] 0.
struct WatchEntry {
  char userName[kUserNameSize];
  uint32_t failureCount;
  uint32_t lastFailure;
  uint32_t disabledTime;
  char computerName[kComputerNameSize];
};
static_assert(sizeof(WatchEntry) == 52);

// The newest audit entry of the last pass (names empty when absent or not
// read), and markerCount: how many entries of its second stood at and
// below it, itself included, down to the first entry of another time.
// markerTime 0 = no marker: every entry is new. A plain record, so it can
// be kept on disk as it is.
struct AuditMarker {
  uint32_t markerTime = 0;
  uint32_t markerType = 0;
  char markerUser[21] = {};
  char markerComputer[16] = {};
  uint32_t markerCount = 0;  // 0 reads as 1
};

// What the pipe thread hands to the main thread for one change request.
struct HandOff {
  std::atomic<int32_t> pendingCommand{0};  // 256..267 pending, 0 done, -1 refused
  std::atomic<uint32_t> pendingArgument{0};
  char clearUserName[kClearUserNameSize] = {};
  // Who asked for the pending change; written and read under the same
  // rule as clearUserName.
  Actor actor;
  std::atomic<uint32_t> terminateRequested{0};
  // Who asked for the end; written once, before terminateRequested.
  Actor terminateActor;
  // Set (async-signal-safely) by SIGTERM/SIGINT: end through ShutDown
  // without the termination-command line.
  std::atomic<uint32_t> signalShutDown{0};
  // Set (async-signal-safely) by SIGHUP: open the activity log afresh.
  std::atomic<uint32_t> signalReopenLog{0};
};
static_assert(std::atomic<int32_t>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

struct ServiceData {
  ServiceSettings settings;                // changed under tableLock
  ServiceCounters counters;                // changed under tableLock
  WatchEntry table[kWatchTableSize] = {};  // changed under tableLock
  // Per slot, the whole source address of the record's first failure
  // (empty: the backend gave none); changed under tableLock with its record.
  char sourceAddress[kWatchTableSize][kSourceAddressSize] = {};
  AuditMarker marker;          // main thread only
  uint32_t fastSince = 0;      // main thread only; 0 = normal period
  uint32_t lastSweepTime = 0;  // main thread only
  std::atomic<uint32_t> fastCheck{0};
  HandOff handOff;
  std::mutex tableLock;
};

}  // namespace gravelock::service
