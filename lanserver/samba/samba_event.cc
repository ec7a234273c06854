// Samba's JSON authentication events (see samba_event.h).
#include "lanserver/samba/samba_event.h"

#include <simdjson.h>

#include <algorithm>
#include <ctime>
#include <memory>

namespace gravelock::lanserver::samba {
namespace {

using simdjson::dom::element;

// A string member, or "" when it is absent, null or not a string.
std::string_view StringOf(element object, const char* key) {
  std::string_view v;
  // The view points into the parser's own document and holds until the next parse on this thread,
  // so whatever is to last must be copied.
  return object[key].get(v) == simdjson::SUCCESS ? v : std::string_view();
}

// Whether no object in the value names a key twice and no string (key or
// value) holds a NUL: such a text could say two things at once.
bool Unambiguous(element value, int depth = 0) {
  // The root is depth 0, so values down to depth 64 pass. The limit also bounds this function's
  // recursion.
  if (depth > 64) return false;
  switch (value.type()) {
    case simdjson::dom::element_type::OBJECT: {
      simdjson::dom::object object;
      if (value.get(object) != simdjson::SUCCESS) return false;
      // A fixed array avoids an allocation per object. The count is checked before each store, so
      // a 65th key refuses the text instead of running past the end.
      std::string_view keys[64];
      size_t n = 0;
      for (auto field : object) {
        if (n == std::size(keys) || field.key.find('\0') != std::string_view::npos) return false;
        keys[n++] = field.key;
        if (!Unambiguous(field.value, depth + 1)) return false;
      }
      // Sorting puts equal keys side by side, so one pass over neighbours finds a repeat. simdjson
      // itself keeps both, and a lookup gives the first.
      std::sort(keys, keys + n);
      return std::adjacent_find(keys, keys + n) == keys + n;
    }
    case simdjson::dom::element_type::ARRAY: {
      simdjson::dom::array array;
      if (value.get(array) != simdjson::SUCCESS) return false;
      for (element item : array) {
        if (!Unambiguous(item, depth + 1)) return false;
      }
      return true;
    }
    case simdjson::dom::element_type::STRING: {
      std::string_view text;
      return value.get(text) == simdjson::SUCCESS && text.find('\0') == std::string_view::npos;
    }
    default:
      return true;
  }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Gives a view into the same text, so the caller's text has to outlive it.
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
      // A bracket that is not closed gives no address, not a piece of one.
      return close == std::string_view::npos ? std::string()
                                             : std::string(rest.substr(1, close - 1));
    }
    const size_t colon = rest.rfind(':');
    // The port follows the last colon, so "fd00::1:445" is cut to "fd00::1" although the address
    // has colons of its own.
    return std::string(colon == std::string_view::npos ? rest : rest.substr(0, colon));
  }
  return std::string(remote);
}

// Success is the one status paired with 4624. Past that line the id must be 4625, and a status not
// named here gives kNone.
EventKind KindOf(std::string_view status, int64_t eventId) {
  if (status == "NT_STATUS_OK") return eventId == 4624 ? EventKind::kLogon : EventKind::kNone;
  if (eventId != 4625) return EventKind::kNone;
  if (status == "NT_STATUS_WRONG_PASSWORD") return EventKind::kBadPassword;
  if (status == "NT_STATUS_NO_SUCH_USER" || status == "NT_STATUS_NOT_FOUND") {
    return EventKind::kUnknownName;
  }
  return EventKind::kNone;
}

}  // namespace

// The fields of e are filled only after the last check that can refuse the text, so a kNone event
// is empty throughout. The cheap tests on size and first character come first and turn away plain
// log lines without a parse.
SambaEvent ParseSambaEvent(std::string_view message) {
  SambaEvent e;
  message = Trimmed(message);
  if (message.empty() || message.size() > kMaxEventText || message.front() != '{') return e;
  // One parser and one padded copy per thread: no allocation per event.
  thread_local simdjson::dom::parser parser;
  thread_local std::string padded;
  padded.assign(message);
  // simdjson may read up to SIMDJSON_PADDING bytes past the text. The padding is there for that,
  // and the false passed to parse tells it not to make a padded copy of its own. The length passed
  // leaves the padding out.
  padded.resize(message.size() + simdjson::SIMDJSON_PADDING);
  element root;
  if (parser.parse(padded.data(), message.size(), false).get(root) != simdjson::SUCCESS ||
      !root.is_object() || !Unambiguous(root)) {
    return e;
  }
  if (StringOf(root, "type") != "Authentication") return e;
  element auth;
  if (root["Authentication"].get(auth) != simdjson::SUCCESS || !auth.is_object()) return e;
  int64_t id = 0;
  // Must be a JSON integer: "4625" in quotes is refused.
  if (auth["eventId"].get(id) != simdjson::SUCCESS) return e;
  const std::string_view status = StringOf(auth, "status");
  const EventKind kind = KindOf(status, id);
  if (kind == EventKind::kNone) return e;
  std::string_view account = StringOf(auth, "mappedAccount");
  std::string_view domain = StringOf(auth, "mappedDomain");
  // Name and domain are replaced together, so a client's domain is not joined to a mapped account.
  // A mapped account that is null or a number reads as empty and falls back too.
  if (account.empty()) {
    account = StringOf(auth, "clientAccount");
    domain = StringOf(auth, "clientDomain");
  }
  if (account.empty()) return e;
  // From here the views are copied into the event's own strings, as the next parse on this thread
  // would overwrite what they show.
  e.kind = kind;
  e.account = account;
  e.domain = domain;
  e.workstation = StringOf(auth, "workstation");
  e.address = AddressOf(StringOf(auth, "remoteAddress"));
  const std::string_view how = StringOf(auth, "authDescription");
  e.service = std::string(StringOf(auth, "serviceDescription"));
  if (!how.empty()) e.service += "/" + std::string(how);
  e.status = status;
  // KindOf has let through only 4624 and 4625, so the cast loses nothing.
  e.eventId = static_cast<uint32_t>(id);
  e.timeMicros = ParseEventTime(StringOf(root, "timestamp"));
  int64_t duration = 0;
  // A fraction, a string or a negative number leaves the duration at 0, and the event still
  // stands.
  if (auth["duration"].get(duration) == simdjson::SUCCESS && duration > 0) {
    e.durationMicros = duration;
  }
  return e;
}

int64_t ParseEventTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS.ffffff+HHMM, exactly.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddddd+dddd";
  if (text.size() != kShape.size()) return 0;
  // Once this loop has passed, every position read below is known to hold a digit, so number needs
  // no checks.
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
  // timegm would carry a month 13 over into the next year without complaint, so such values are
  // refused first. A second of 60 is let through for leap seconds.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60 || number(27, 2) > 23 || number(29, 2) > 59) {
    return 0;
  }
  // The offset is how far the written time is ahead of UTC, so it is taken off: 06:14:58+0100 less
  // 3600 seconds is 05:14:58, and 04:44:58-0030 plus 1800 is the same.
  const int64_t offset = (number(27, 2) * 3600 + number(29, 2) * 60) * (text[26] == '-' ? -1 : 1);
  const int64_t seconds = static_cast<int64_t>(timegm(&tm)) - offset;
  // 0 means that there is no time, so 1970's first second and anything earlier cannot be told from
  // it and are refused as well.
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
  // Longer than 15 here, so taking 8 from the size cannot wrap. 6 + 1 + 8 gives exactly 15
  // characters.
  return e.address.substr(0, 6) + "~" + e.address.substr(e.address.size() - 8);
}

}  // namespace gravelock::lanserver::samba
