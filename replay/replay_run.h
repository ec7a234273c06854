// What the service would have done with a log: the real Monitor (the
// service's own failure rule, logon rule, reset and forgive sweeps) run
// over the log's events on a clock that follows the log. The domain is the
// in-memory LAN Server (lanserver/testing/fake_lanserver.h, which answers
// as the embedded domain does) holding every account the log names; the
// events become its audit trail, and passes run when the service's would
// have: every watch period, every 5 s in the fast period, or after each
// burst of events with act_at_once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "replay/replay_log.h"
#include "service/source_blocks.h"
#include "service/state.h"

namespace gravelock::replay {

struct ReplaySettings {
  service::ServiceSettings service;  // as gravemon's options give them
  bool actAtOnce = false;
  std::vector<std::string> neverLock;  // accounts the host backend never locks
  bool passwordLock = true;            // lock_method = password: key logons go on
  std::string logPath;                 // where its activity log goes; empty: nowhere
  // The host backend's source_limit and source_allow: 0 blocks no source.
  uint32_t sourceLimit = 0;
  std::vector<std::string> sourceAllow;
};

struct Lock {
  std::string user;
  std::string computer;  // the last failure's source
  uint32_t lockedAt = 0;
  uint32_t enabledAt = 0;  // 0: still locked at the end of the log
  uint32_t failures = 0;   // the record's count when it was locked
};

struct RefusedLogon {
  std::string user;
  std::string computer;
  uint32_t time = 0;
};

struct ReplayResult {
  std::vector<Lock> locks;
  // Failures of an account counted past its limit before its lock took
  // effect (between the limit's failure and the pass that acted on it).
  uint64_t guessesPastLimit = 0;
  std::vector<RefusedLogon> refusedLogons;  // owners' logons while locked
  // Logons by key while locked under the password lock: they went on, and
  // are no logon entry (the host backend counts them apart).
  uint64_t keyLogonsWhileLocked = 0;
  uint64_t failures = 0;     // failures of real accounts
  uint64_t madeUpNames = 0;  // failures for names that are no account
  uint64_t passes = 0;
  std::map<std::string, uint64_t> failuresBySource;
  // The sources the service's source blocks would have blocked, in the
  // order they were (a source may come back after its block ended). The
  // failures stay counted as the log has them.
  std::vector<service::SourceBlocks::Block> blockedSources;
  std::vector<std::string> notProtected;  // names too long for a record, never_lock
};

// Runs the events (oldest first) through the service's counting code.
ReplayResult Replay(const std::vector<LogEvent>& events, const ReplaySettings& settings);

// A short table, and the same as one JSON document.
std::string ResultTable(const ReplayResult& result);
std::string ResultJson(const ReplayResult& result);

}  // namespace gravelock::replay
