// Reading a text auth log or a journal export in place: lines are found
// with memchr and parsed as views into the text, nothing copied.
#include "replay/replay_log.h"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace gravelock::replay {
namespace {

bool Digits(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// "2027-01-01T05:00:00[.ffffff](Z|+hh:mm|-hh:mm)"
bool Rfc3339(std::string_view s, uint32_t* time) {
  int y, mo, d, h, mi, sec;
  if (!Digits(s, 0, 4, &y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s[7] != '-' || !Digits(s, 8, 2, &d) || s[10] != 'T' || !Digits(s, 11, 2, &h) ||
      s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' || !Digits(s, 17, 2, &sec)) {
    return false;
  }
  size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
  }
  int offset = 0;
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!Digits(s, at + 1, 2, &oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !Digits(s, at + 4, 2, &om)) {
      return false;
    }
    offset = (oh * 60 + om) * 60 * (s[at] == '-' ? -1 : 1);
  } else if (at >= s.size() || s[at] != 'Z') {
    return false;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  const time_t t = timegm(&tm) - offset;
  if (t < 0) return false;
  *time = static_cast<uint32_t>(t);
  return true;
}

// "Jan  2 03:04:05" in year, local time.
// The start of the last hour a syslog stamp named: local time changes
// only at whole hours, so one mktime per hour of log serves every line.
// The last stamp read, whole, is kept too: a busy log has many lines of
// one second.
struct HourCache {
  int year = -1, month = -1, day = -1, hour = -1;
  time_t start = -1;
  int stampYear = -1;  // the year lastStamp was read in; -1: none
  char lastStamp[15] = {};
  uint32_t lastTime = 0;
};

bool Syslog(std::string_view s, int year, uint32_t* time, HourCache* cache) {
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (s.size() < 15 || s[3] != ' ' || s[6] != ' ' || s[9] != ':' || s[12] != ':') return false;
  if (cache->stampYear == year && std::memcmp(s.data(), cache->lastStamp, 15) == 0) {
    *time = cache->lastTime;
    return true;
  }
  const char* m = static_cast<const char*>(memmem(kMonths, 36, s.data(), 3));
  if (m == nullptr || (m - kMonths) % 3 != 0) return false;
  int d = 0, h, mi, sec;
  const int day1 = s[4] == ' ' ? 0 : s[4] - '0';
  if (s[5] < '0' || s[5] > '9' || day1 < 0 || day1 > 3) return false;
  d = day1 * 10 + (s[5] - '0');
  if (!Digits(s, 7, 2, &h) || !Digits(s, 10, 2, &mi) || !Digits(s, 13, 2, &sec)) return false;
  if (mi > 59 || sec > 60) return false;
  const int month = static_cast<int>((m - kMonths) / 3);
  if (cache->year != year || cache->month != month || cache->day != d || cache->hour != h) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_isdst = -1;
    *cache = HourCache{year, month, d, h, mktime(&tm)};
  }
  if (cache->start < 0) return false;
  *time = static_cast<uint32_t>(cache->start + mi * 60 + sec);
  cache->stampYear = year;
  std::memcpy(cache->lastStamp, s.data(), 15);
  cache->lastTime = *time;
  return true;
}

bool TimeOf(std::string_view line, int year, uint32_t* time, HourCache* cache) {
  return Rfc3339(line, time) || Syslog(line, year, time, cache);
}

// "Accepted METHOD for ...": whether METHOD is no password.
bool ByKey(std::string_view message) {
  constexpr std::string_view kAccepted = "Accepted ";
  if (message.rfind(kAccepted, 0) != 0) return false;
  const std::string_view method = message.substr(kAccepted.size());
  return method.rfind("password ", 0) != 0 && method.rfind("keyboard-interactive", 0) != 0;
}

void Add(std::vector<LogEvent>* out, ReadFigures* figures, uint32_t time,
         const lanserver::AuthEvent& e, std::string_view message) {
  if (e.kind == lanserver::AuthKind::kNone) return;
  const bool byKey = e.kind == lanserver::AuthKind::kLogon && ByKey(message);
  out->push_back(LogEvent{time, e.kind, e.user, e.address, e.repeat, byKey, e.claimed});
  ++figures->events;
}

void ReadText(std::string_view text, int year, std::vector<LogEvent>* out, ReadFigures* figures) {
  constexpr uint32_t kHalfYear = 183 * 86400;
  uint32_t last = 0;
  HourCache cache;
  size_t at = 0;
  while (at < text.size()) {
    const char* nl =
        static_cast<const char*>(std::memchr(text.data() + at, '\n', text.size() - at));
    const size_t end = nl == nullptr ? text.size() : static_cast<size_t>(nl - text.data());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++figures->lines;
    std::string_view message;
    if (!lanserver::SshdMessageOfLine(line, &message)) continue;
    const lanserver::AuthEvent e = lanserver::ParseSshdMessage(message);
    if (e.kind == lanserver::AuthKind::kNone) continue;
    uint32_t time = 0;
    if (!TimeOf(line, year, &time, &cache)) {
      ++figures->undated;
      continue;
    }
    // A syslog stamp has no year: one that falls half a year behind the
    // last is the new year's ("Dec 31" then "Jan  1").
    if (line[0] >= 'A' && line[0] <= 'Z' && time + kHalfYear < last) {
      ++year;
      (void)TimeOf(line, year, &time, &cache);
    }
    last = std::max(last, time);
    Add(out, figures, time, e, message);
  }
}

// One field's value of an export entry; binary fields (no '=') carry a
// little-endian 64-bit length. Moves *at past the field; false at the
// entry's end (an empty line) or the text's.
bool NextField(std::string_view text, size_t* at, std::string_view* name, std::string_view* value) {
  if (*at >= text.size() || text[*at] == '\n') return false;
  const char* nl =
      static_cast<const char*>(std::memchr(text.data() + *at, '\n', text.size() - *at));
  const size_t end = nl == nullptr ? text.size() : static_cast<size_t>(nl - text.data());
  const std::string_view line = text.substr(*at, end - *at);
  const size_t eq = line.find('=');
  if (eq != std::string_view::npos) {
    *name = line.substr(0, eq);
    *value = line.substr(eq + 1);
    *at = end + 1;
    return true;
  }
  *name = line;
  uint64_t size = 0;
  if (end + 1 + 8 > text.size()) {
    *at = text.size();
    return false;
  }
  for (int i = 7; i >= 0; --i) size = (size << 8) | static_cast<uint8_t>(text[end + 1 + i]);
  const size_t start = end + 1 + 8;
  if (size > text.size() - start) {
    *at = text.size();
    return false;
  }
  *value = text.substr(start, size);
  *at = start + size + 1;  // the newline after the data
  return true;
}

void ReadExport(std::string_view text, std::vector<LogEvent>* out, ReadFigures* figures) {
  size_t at = 0;
  while (at < text.size()) {
    std::string_view name, value, message, identifier;
    uint64_t usec = 0;
    bool dated = false;
    while (NextField(text, &at, &name, &value)) {
      if (name == "MESSAGE") {
        message = value;
      } else if (name == "SYSLOG_IDENTIFIER" || (name == "_COMM" && identifier.empty())) {
        identifier = value;
      } else if (name == "__REALTIME_TIMESTAMP") {
        dated = !value.empty();
        for (char c : value) {
          if (c < '0' || c > '9') dated = false;
          usec = usec * 10 + static_cast<uint64_t>(c - '0');
        }
      }
    }
    ++at;  // the empty line that ends the entry
    ++figures->lines;
    if (identifier != "sshd" || message.empty()) continue;
    const lanserver::AuthEvent e = lanserver::ParseSshdMessage(message);
    if (e.kind == lanserver::AuthKind::kNone) continue;
    if (!dated) {
      ++figures->undated;
      continue;
    }
    Add(out, figures, static_cast<uint32_t>(usec / 1000000), e, message);
  }
}

}  // namespace

bool LineTime(std::string_view line, int year, uint32_t* time) {
  HourCache cache;
  return TimeOf(line, year, time, &cache);
}

std::vector<LogEvent> ReadAuthEvents(std::string_view text, int year, ReadFigures* figures) {
  std::vector<LogEvent> events;
  // Room for an event per 160 bytes of log (a busy server's auth log has
  // one per 300-400): the vector seldom grows, and pages of it no event
  // reaches are never touched.
  events.reserve(text.size() / 160);
  const size_t first = text.find_first_not_of('\n');
  const std::string_view start = first == std::string_view::npos ? "" : text.substr(first);
  if (start.rfind("__CURSOR=", 0) == 0 || start.rfind("__REALTIME_TIMESTAMP=", 0) == 0) {
    ReadExport(text.substr(first), &events, figures);
  } else {
    ReadText(text, year, &events, figures);
  }
  return events;
}

}  // namespace gravelock::replay
