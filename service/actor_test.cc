// The actor line and fields: local and network clients, outside text
// escaped, nothing for a client that cannot be named.
#include "service/actor.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace gravelock::service {
namespace {

// Copies each value into a string, because the views point into actor and into the local fields
// object, which ends with this call. The map makes the comparison independent of the order in
// which fields were added.
std::map<std::string, std::string> FieldsOf(const Actor& actor) {
  ActorFields fields(actor);
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < fields.size(); ++i) {
    out[fields.data()[i].name] = std::string(fields.data()[i].value);
  }
  return out;
}

TEST(Actor, LinesAndFieldsNameTheClient) {
  struct Case {
    const char* what;
    Actor actor;
    std::string line;
    std::map<std::string, std::string> fields;
  };
  // Each actor is listed as via, uid, user, subject, address, in the order the struct declares
  // them. The cases without an account or subject check that an empty value yields no field at
  // all, not an empty one.
  const Case cases[] = {
      {"local root",
       {Actor::Via::kLocalPipe, 0, "root", "", ""},
       "Requested by root (uid 0), local pipe",
       {{"GRAVELOCK_ACTOR_VIA=", "local"},
        {"GRAVELOCK_ACTOR_UID=", "0"},
        {"GRAVELOCK_ACTOR_USER=", "root"}}},
      {"local uid without an account",
       {Actor::Via::kLocalPipe, 4242, "", "", ""},
       "Requested by ? (uid 4242), local pipe",
       {{"GRAVELOCK_ACTOR_VIA=", "local"}, {"GRAVELOCK_ACTOR_UID=", "4242"}}},
      {"network client",
       {Actor::Via::kNetwork, 0, "alice", "/O=Example/CN=alice", "2001:db8:85a3::8a2e:370:7334"},
       "Requested by /O=Example/CN=alice (2001:db8:85a3::8a2e:370:7334), network",
       {{"GRAVELOCK_ACTOR_VIA=", "network"},
        {"GRAVELOCK_ACTOR_USER=", "alice"},
        {"GRAVELOCK_ACTOR_SUBJECT=", "/O=Example/CN=alice"},
        {"GRAVELOCK_ACTOR_ADDRESS=", "2001:db8:85a3::8a2e:370:7334"}}},
      {"crafted subject stays on one line",
       {Actor::Via::kNetwork, 0, "", "/CN=x\r\nGravelock Terminated", "192.0.2.7"},
       "Requested by /CN=x\\x0D\\x0AGravelock Terminated (192.0.2.7), network",
       {{"GRAVELOCK_ACTOR_VIA=", "network"},
        {"GRAVELOCK_ACTOR_SUBJECT=", "/CN=x\r\nGravelock Terminated"},
        {"GRAVELOCK_ACTOR_ADDRESS=", "192.0.2.7"}}},
      {"nobody known", {}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // In the crafted case the CR and LF must come out as the visible text \x0D\x0A; raw, they
    // would start a forged "Gravelock Terminated" line in the log.
    EXPECT_EQ(ActorLine(c.actor), c.line);
    // The field values are raw here; the journal echo escapes them.
    EXPECT_EQ(FieldsOf(c.actor), c.fields);
  }
}

}  // namespace
}  // namespace gravelock::service
