// Account events as JSON and environment entries (see account_event.h).
#include "service/account_event.h"

#include <cstdio>
#include <ctime>

#include "platform/log_escape.h"

namespace gravelock::service {
namespace {

// A JSON string of text escaped for the log (no control byte is left).
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // The order matters: control bytes become \xNN first, then that backslash is doubled for JSON. A
  // reader decoding the string gets the four characters \x0D, not a carriage return.
  for (const char c : platform::EscapedForLog(text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// These names go out in both forms, so programs that read them depend on the spelling. Having no
// default lets a compiler that checks enum switches point out a kind added without a name.
const char* KindName(AccountEvent::Kind kind) {
  switch (kind) {
    case AccountEvent::Kind::kDisable:
      return "disable";
    case AccountEvent::Kind::kEnable:
      return "enable";
    case AccountEvent::Kind::kSourceBlock:
      return "source_block";
    case AccountEvent::Kind::kSourceRelease:
      return "source_release";
    case AccountEvent::Kind::kUnfamiliarLock:
      return "unfamiliar_lock";
    case AccountEvent::Kind::kUnfamiliarRelease:
      return "unfamiliar_release";
  }
  return "";
}

const char* ViaName(Actor::Via via) {
  switch (via) {
    case Actor::Via::kLocalPipe:
      return "local";
    case Actor::Via::kNetwork:
      return "network";
    case Actor::Via::kUnknown:
      break;
  }
  return "";
}

std::string TimeText(uint32_t time) {
  const time_t t = static_cast<time_t>(time);
  struct tm tm {};
  // Events may be told from more than one thread, and gmtime_r fills the caller's own struct where
  // gmtime would share one. For example, 1700000000 gives 2023-11-14T22:13:20Z.
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The event's fields in one order for both forms: name, value, and
// whether the value is a number (JSON without quotes).
struct Field {
  const char* json;
  const char* env;
  std::string value;
  bool number = false;
};

std::vector<Field> FieldsOf(const AccountEvent& e, const std::string& host) {
  std::vector<Field> f = {
      {"event", "GRAVELOCK_EVENT", KindName(e.kind)},
      {"user", "GRAVELOCK_USER", e.user},
      {"computer", "GRAVELOCK_COMPUTER", e.computer},
      {"address", "GRAVELOCK_ADDRESS", e.address},
      {"time", "GRAVELOCK_TIME", std::to_string(e.time), true},
      {"time_text", "GRAVELOCK_TIME_TEXT", TimeText(e.time)},
      {"host", "GRAVELOCK_HOST", host},
  };
  using K = AccountEvent::Kind;
  // The kinds that end something carry a reason; the others carry the failures that led to them.
  const bool ending =
      e.kind == K::kEnable || e.kind == K::kSourceRelease || e.kind == K::kUnfamiliarRelease;
  if (ending) {
    f.push_back({"reason", "GRAVELOCK_REASON", e.reason});
  } else {
    f.push_back({"failures", "GRAVELOCK_FAILURES", std::to_string(e.failures), true});
  }
  // A plain disable gets no end time, only the two kinds that hold until a set time.
  if (e.kind == K::kSourceBlock || e.kind == K::kUnfamiliarLock) {
    f.push_back({"until", "GRAVELOCK_UNTIL", std::to_string(e.until), true});
  }
  // Without a known actor the actor fields are left out altogether rather than sent empty.
  if (e.actor.via != Actor::Via::kUnknown) {
    // Cuts the 13 characters of "Requested by ", leaving for example "root (uid 0), local pipe".
    // The number must follow the wording of ActorLine; substr throws if the line is shorter.
    f.push_back({"actor", "GRAVELOCK_ACTOR", ActorLine(e.actor).substr(13)});  // "Requested by "
    f.push_back({"actor_via", "GRAVELOCK_ACTOR_VIA", ViaName(e.actor.via)});
    if (e.actor.via == Actor::Via::kLocalPipe) {
      f.push_back({"actor_uid", "GRAVELOCK_ACTOR_UID", std::to_string(e.actor.uid), true});
    }
    f.push_back({"actor_user", "GRAVELOCK_ACTOR_USER", e.actor.user});
    if (e.actor.via == Actor::Via::kNetwork) {
      f.push_back({"actor_subject", "GRAVELOCK_ACTOR_SUBJECT", e.actor.subject});
      f.push_back({"actor_address", "GRAVELOCK_ACTOR_ADDRESS", e.actor.address});
    }
  }
  return f;
}

}  // namespace

std::string EventJson(const AccountEvent& event, const std::string& host) {
  std::string out = "{";
  bool first = true;
  for (const Field& f : FieldsOf(event, host)) {
    if (!first) out += ",";
    first = false;
    out += "\"";
    out += f.json;
    out += "\":";
    // Numbers are written bare, so a field may be marked number only if its value is plain digits.
    out += f.number ? f.value : JsonString(f.value);
  }
  return out + "}\n";
}

std::vector<std::string> EventEnvironment(const AccountEvent& event, const std::string& host) {
  std::vector<std::string> out;
  for (const Field& f : FieldsOf(event, host)) {
    // Quotes and backslashes stay as they are here; only the log's escaping applies, which keeps
    // each entry on one line.
    out.push_back(std::string(f.env) + "=" +
                  (f.number ? f.value : platform::EscapedForLog(f.value)));
  }
  return out;
}

}  // namespace gravelock::service
