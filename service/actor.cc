// Actor lines and fields (see actor.h).
#include "service/actor.h"

#include <cstdio>

#include "platform/log_escape.h"

namespace gravelock::service {

std::string ActorLine(const Actor& actor) {
  switch (actor.via) {
    case Actor::Via::kLocalPipe:
      // An account-less uid shows as "?", and the number still tells who asked.
      return "Requested by " +
             (actor.user.empty() ? std::string("?") : platform::EscapedForLog(actor.user)) +
             " (uid " + std::to_string(actor.uid) + "), local pipe";
    case Actor::Via::kNetwork:
      // The subject is preferred; the account stands in only when the subject is empty.
      return "Requested by " +
             platform::EscapedForLog(actor.subject.empty() ? actor.user : actor.subject) + " (" +
             platform::EscapedForLog(actor.address) + "), network";
    case Actor::Via::kUnknown:
      break;
  }
  return {};
}

// Empty values are skipped, so a uid without an account gives two fields. At most four of the five
// slots are used. The values are views, which is why the uid's text is kept in a member: a local
// buffer would be gone after the constructor. Its 12 bytes hold the longest uid, 4294967295, and
// the terminator.
ActorFields::ActorFields(const Actor& actor) {
  auto add = [this](const char* name, std::string_view value) {
    if (!value.empty()) fields_[count_++] = LogField{name, value};
  };
  switch (actor.via) {
    case Actor::Via::kLocalPipe:
      std::snprintf(uid_, sizeof uid_, "%u", static_cast<unsigned>(actor.uid));
      add("GRAVELOCK_ACTOR_VIA=", "local");
      add("GRAVELOCK_ACTOR_UID=", uid_);
      add("GRAVELOCK_ACTOR_USER=", actor.user);
      break;
    case Actor::Via::kNetwork:
      add("GRAVELOCK_ACTOR_VIA=", "network");
      add("GRAVELOCK_ACTOR_USER=", actor.user);
      add("GRAVELOCK_ACTOR_SUBJECT=", actor.subject);
      add("GRAVELOCK_ACTOR_ADDRESS=", actor.address);
      break;
    case Actor::Via::kUnknown:
      break;
  }
}

}  // namespace gravelock::service
