// An account change the service made, for whoever is told of it (the
// notification program): what happened, to which account, from where,
// and, for an enable that a clear asked for, who asked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/actor.h"

namespace gravelock::service {

struct AccountEvent {
  // kSourceBlock: a source failed for many names and is refused for every
  // account (the PAM module's blocks); its group is address, the distinct
  // names failures, the block's end until. kSourceRelease: that block
  // ended (reason as kEnable's).
  // kUnfamiliarLock: user reached the limit from sources it never logged
  // on from (lock_scope = unfamiliar) and is refused from such sources
  // until; failures, and the source of the last one. kUnfamiliarRelease:
  // that lock ended (reason as kEnable's).
  enum class Kind : uint8_t {
    kDisable,
    kEnable,
    kSourceBlock,
    kSourceRelease,
    kUnfamiliarLock,
    kUnfamiliarRelease,
  };
  Kind kind = Kind::kDisable;
  std::string user;
  std::string computer;   // the source as the record keeps it (15 characters at most)
  std::string address;    // the whole source address, when the backend gives one
  uint32_t failures = 0;  // kDisable, kUnfamiliarLock: the failures that reached the limit
  uint32_t time = 0;      // when the service made the change (Unix time)
  uint32_t until = 0;     // kSourceBlock, kUnfamiliarLock: when it ends (Unix time)
  // kEnable and the releases: "forgive" (its forgive time ended) or
  // "clear" (a clear asked for it, by actor).
  std::string reason;
  Actor actor;
};

// Receives the events; must never wait. The monitor tells it from the main
// thread, the PAM listener from its own (NotifyRunner takes both). False:
// the event was dropped (the teller logs the drops).
struct NotifyFigures {
  uint64_t runs = 0;     // runs that ended with exit code 0
  uint64_t failed = 0;   // runs that ended otherwise, were killed or did not start
  uint64_t dropped = 0;  // events dropped with the queue full
};

class AccountEventSink {
 public:
  virtual ~AccountEventSink() = default;
  virtual bool AccountChanged(const AccountEvent& event) = 0;
  // Its figures, for the metrics; false when it keeps none. Any thread.
  virtual bool Figures(NotifyFigures* out) {
    (void)out;
    return false;
  }
};

// The event as one JSON object on one line (with its newline), and as
// GRAVELOCK_* environment entries ("NAME=value"). host: this computer's
// name. Names, computers and the subject come from outside: both forms
// hold them as the log writes them (control bytes and bytes that are not
// UTF-8 as \xNN), so neither holds a line break; the JSON escapes quotes
// and backslashes besides.
std::string EventJson(const AccountEvent& event, const std::string& host);
std::vector<std::string> EventEnvironment(const AccountEvent& event, const std::string& host);

}  // namespace gravelock::service
