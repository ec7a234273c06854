// Samba's JSON authentication events (see samba_event.h).
#include "lanserver/samba/samba_event.h"

#include <jansson.h>

#include <ctime>
#include <memory>

namespace gravelock::lanserver::samba {
namespace {

struct JsonFree {
  void operator()(json_t* j) const { json_decref(j); }
};

// A string member, or "" when it is absent, null or not a string.
std::string StringOf(json_t* object, const char* key) {
  const char* s = json_string_value(json_object_get(object, key));
  return s == nullptr ? std::string() : std::string(s);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// "ipv4:10.0.0.7:445" -> "10.0.0.7"; "ipv6:[fd00::1]:445" or
// "ipv6:fd00::1:445" -> "fd00::1".
std::string AddressOf(std::string_view remote) {
  for (std::string_view family : {"ipv4:", "ipv6:"}) {
    if (remote.substr(0, family.size()) != family) continue;
    std::string_view rest = remote.substr(family.size());
    if (!rest.empty() && rest.front() == '[') {
      const size_t close = rest.find(']');
      return close == std::string_view::npos ? std::string()
                                             : std::string(rest.substr(1, close - 1));
    }
    const size_t colon = rest.rfind(':');
    return std::string(colon == std::string_view::npos ? rest : rest.substr(0, colon));
  }
  return std::string(remote);
}

EventKind KindOf(const std::string& status, json_int_t eventId) {
  if (status == "NT_STATUS_OK") return eventId == 4624 ? EventKind::kLogon : EventKind::kNone;
  if (eventId != 4625) return EventKind::kNone;
  if (status == "NT_STATUS_WRONG_PASSWORD") return EventKind::kBadPassword;
  if (status == "NT_STATUS_NO_SUCH_USER" || status == "NT_STATUS_NOT_FOUND") {
    return EventKind::kUnknownName;
  }
  return EventKind::kNone;
}

}  // namespace

SambaEvent ParseSambaEvent(std::string_view message) {
  SambaEvent e;
  message = Trimmed(message);
  if (message.empty() || message.size() > kMaxEventText || message.front() != '{') return e;
  json_error_t error;
  std::unique_ptr<json_t, JsonFree> root(
      json_loadb(message.data(), message.size(), JSON_REJECT_DUPLICATES, &error));
  if (!root || !json_is_object(root.get())) return e;
  if (StringOf(root.get(), "type") != "Authentication") return e;
  json_t* auth = json_object_get(root.get(), "Authentication");
  if (!json_is_object(auth)) return e;
  json_t* id = json_object_get(auth, "eventId");
  if (!json_is_integer(id)) return e;
  const std::string status = StringOf(auth, "status");
  const EventKind kind = KindOf(status, json_integer_value(id));
  if (kind == EventKind::kNone) return e;
  std::string account = StringOf(auth, "mappedAccount");
  std::string domain = StringOf(auth, "mappedDomain");
  if (account.empty()) {
    account = StringOf(auth, "clientAccount");
    domain = StringOf(auth, "clientDomain");
  }
  if (account.empty()) return e;
  e.kind = kind;
  e.account = std::move(account);
  e.domain = std::move(domain);
  e.workstation = StringOf(auth, "workstation");
  e.address = AddressOf(StringOf(auth, "remoteAddress"));
  const std::string how = StringOf(auth, "authDescription");
  e.service = StringOf(auth, "serviceDescription") + (how.empty() ? "" : "/" + how);
  e.status = status;
  e.eventId = static_cast<uint32_t>(json_integer_value(id));
  e.timeMicros = ParseEventTime(StringOf(root.get(), "timestamp"));
  json_t* duration = json_object_get(auth, "duration");
  if (json_is_integer(duration) && json_integer_value(duration) > 0) {
    e.durationMicros = json_integer_value(duration);
  }
  return e;
}

int64_t ParseEventTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS.ffffff+HHMM, exactly.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddddd+dddd";
  if (text.size() != kShape.size()) return 0;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const char want = kShape[i], c = text[i];
    const bool ok = want == 'd'   ? (c >= '0' && c <= '9')
                    : want == '+' ? (c == '+' || c == '-')
                                  : c == want;
    if (!ok) return 0;
  }
  auto number = [&](size_t at, size_t n) {
    int64_t v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = static_cast<int>(number(0, 4)) - 1900;
  tm.tm_mon = static_cast<int>(number(5, 2)) - 1;
  tm.tm_mday = static_cast<int>(number(8, 2));
  tm.tm_hour = static_cast<int>(number(11, 2));
  tm.tm_min = static_cast<int>(number(14, 2));
  tm.tm_sec = static_cast<int>(number(17, 2));
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60 || number(27, 2) > 23 || number(29, 2) > 59) {
    return 0;
  }
  const int64_t offset = (number(27, 2) * 3600 + number(29, 2) * 60) * (text[26] == '-' ? -1 : 1);
  const int64_t seconds = static_cast<int64_t>(timegm(&tm)) - offset;
  if (seconds <= 0) return 0;
  return seconds * 1000000 + number(20, 6);
}

std::string AccountNameOf(std::string_view written) {
  std::string_view name = Trimmed(written);
  const size_t backslash = name.rfind('\\');
  if (backslash != std::string_view::npos) name = Trimmed(name.substr(backslash + 1));
  return std::string(name);
}

std::string ComputerNameOf(const SambaEvent& e) {
  const std::string_view workstation = Trimmed(e.workstation);
  if (!workstation.empty() && workstation.size() <= 15) return std::string(workstation);
  if (e.address.size() <= 15) return e.address;
  return e.address.substr(0, 6) + "~" + e.address.substr(e.address.size() - 8);
}

}  // namespace gravelock::lanserver::samba
