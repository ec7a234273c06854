// English date texts built from fixed name tables, so that no locale setting
// can change what the log, the pipe or the report shows.
#include "platform/time_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace gravelock::platform {
namespace {

constexpr const char* kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

const char* ZoneVariable() { return std::getenv("TZ"); }

ZoneWatch& ProcessZone() {
  static ZoneWatch watch(MonotonicMs, tzset, ZoneVariable);
  return watch;
}

// The local time in the zone the last Refresh loaded.
std::tm LocalTimeLoaded(uint32_t time) {
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) {
    std::memset(&tm, 0, sizeof tm);
    gmtime_r(&t, &tm);
  }
  return tm;
}

std::tm LocalTime(uint32_t time) {
  // localtime_r need not look at the zone again after its first call.
  ProcessZone().Refresh();
  return LocalTimeLoaded(time);
}

// Two digits of value % 100 at out; a leading zero becomes 'pad'.
void PutTwoDigits(char* out, int value, char pad) {
  const int v = ((value % 100) + 100) % 100;
  out[0] = v < 10 ? pad : static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

uint64_t ZoneWatch::Refresh() {
  const char* zone = zone_();
  const int64_t now = now_();
  std::lock_guard<std::mutex> lock(mu_);
  const bool sameZone = (zone != nullptr) == zoneSet_ && (zone == nullptr || zoneText_ == zone);
  if (loaded_ && sameZone && now - loadedAtMs_ < kZoneRecheckMs && now >= loadedAtMs_) {
    return loads_;
  }
  load_();
  ++loads_;
  loaded_ = true;
  zoneSet_ = zone != nullptr;
  zoneText_ = zone != nullptr ? zone : "";
  loadedAtMs_ = now;
  return loads_;
}

void FormatDateText(uint32_t time, char (&out)[kDateTextLength + 1]) {
  // A log writes many lines in one second: this thread's text of the last
  // second it made one for stands while the zone is the same load.
  thread_local uint64_t lastZone = 0;  // no load yet
  thread_local uint32_t lastTime = 0;
  thread_local char lastText[kDateTextLength + 1];
  const uint64_t zone = ProcessZone().Refresh();
  if (zone == lastZone && time == lastTime) {
    std::memcpy(out, lastText, sizeof out);
    return;
  }
  const std::tm tm = LocalTimeLoaded(time);
  const int wday = (tm.tm_wday >= 0 && tm.tm_wday < 7) ? tm.tm_wday : 0;
  const int mon = (tm.tm_mon >= 0 && tm.tm_mon < 12) ? tm.tm_mon : 0;
  // Fixed positions: "Www Mmm dd hh:mm:ss yyyy". The year of a 32-bit
  // unsigned time is always four digits (1970..2106).
  std::memcpy(out, kWeekdays[wday], 3);
  out[3] = ' ';
  std::memcpy(out + 4, kMonths[mon], 3);
  out[7] = ' ';
  PutTwoDigits(out + 8, tm.tm_mday, ' ');
  out[10] = ' ';
  PutTwoDigits(out + 11, tm.tm_hour, '0');
  out[13] = ':';
  PutTwoDigits(out + 14, tm.tm_min, '0');
  out[16] = ':';
  PutTwoDigits(out + 17, tm.tm_sec, '0');
  out[19] = ' ';
  const int year = tm.tm_year + 1900;
  PutTwoDigits(out + 20, year / 100, '0');
  PutTwoDigits(out + 22, year, '0');
  out[kDateTextLength] = '\0';
  std::memcpy(lastText, out, sizeof out);
  lastZone = zone;
  lastTime = time;
}

void FormatLogStamp(uint32_t time, char (&out)[kLogStampLength + 1]) {
  char date[kDateTextLength + 1];
  FormatDateText(time, date);
  std::memcpy(out, date, kLogStampLength - 1);
  out[kLogStampLength - 1] = ' ';
  out[kLogStampLength] = '\0';
}

void FormatIsoLocalTime(uint32_t time, char (&out)[kIsoTimeLength + 1]) {
  const std::tm tm = LocalTime(time);
  const long offset = tm.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  // A 32-bit unsigned time always fits the fixed width; the wider buffer
  // only keeps the compiler's worst case (any int) in bounds.
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+',
                minutes / 60, minutes % 60);
  std::memcpy(out, text, kIsoTimeLength);
  out[kIsoTimeLength] = '\0';
}

LocalDate ToLocalDate(uint32_t time) {
  const std::tm tm = LocalTime(time);
  return LocalDate{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

}  // namespace gravelock::platform
