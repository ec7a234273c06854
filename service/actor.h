// Who asked for a change: a local client as the kernel names it (its uid
// and that uid's account), or a network client as its certificate and
// address name it. Every change the service makes for a client is logged
// with its actor: the change's own line, then "Requested by ..." (ActorLine),
// and the actor's journal fields (ActorFields) on every line the change
// writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "service/log_fields.h"

namespace gravelock::service {

struct Actor {
  enum class Via : uint8_t {
    kUnknown,    // a channel that cannot say (tests, the fuzz harness): nothing logged
    kLocalPipe,  // uid and user from SO_PEERCRED
    kNetwork,    // user, subject and address from the TLS connection
  };
  Via via = Via::kUnknown;
  uint32_t uid = 0;  // kLocalPipe
  std::string
      user;  // kLocalPipe: the uid's account (empty: none); kNetwork: the certificate's account
  std::string subject;  // kNetwork: the client certificate's subject
  std::string address;  // kNetwork: the client's address (IPv4 or IPv6, whole)
};

// The line after a change's own: "Requested by root (uid 0), local pipe",
// "Requested by /CN=alice/O=Example (2001:db8::7), network". Outside text
// (names, the subject) is escaped for the log. Empty for kUnknown.
std::string ActorLine(const Actor& actor);

// The actor as journal fields: GRAVELOCK_ACTOR_VIA (local or network),
// GRAVELOCK_ACTOR_UID, GRAVELOCK_ACTOR_USER, GRAVELOCK_ACTOR_SUBJECT and
// GRAVELOCK_ACTOR_ADDRESS, those that apply. Points into actor, which must
// outlive it. None for kUnknown.
class ActorFields {
 public:
  explicit ActorFields(const Actor& actor);
  ActorFields(const ActorFields&) = delete;
  ActorFields& operator=(const ActorFields&) = delete;
  const LogField* data() const { return fields_; }
  size_t size() const { return count_; }

 private:
  char uid_[12] = {};
  LogField fields_[5];
  size_t count_ = 0;
};

}  // namespace gravelock::service
