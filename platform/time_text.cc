// English date texts built from fixed name tables, so that no locale setting
// can change what the log, the pipe or the report shows.
#include "platform/time_text.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace gravelock::platform {
namespace {

constexpr const char* kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::tm LocalTime(uint32_t time) {
  // localtime_r need not look at TZ again after the first call; tzset makes a
  // changed TZ take effect.
  tzset();
  const std::time_t t = static_cast<std::time_t>(time);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) {
    std::memset(&tm, 0, sizeof tm);
    gmtime_r(&t, &tm);
  }
  return tm;
}

}  // namespace

void FormatDateText(uint32_t time, char (&out)[kDateTextLength + 1]) {
  const std::tm tm = LocalTime(time);
  const int wday = (tm.tm_wday >= 0 && tm.tm_wday < 7) ? tm.tm_wday : 0;
  const int mon = (tm.tm_mon >= 0 && tm.tm_mon < 12) ? tm.tm_mon : 0;
  // The year of a 32-bit unsigned time is always four digits (1970..2106),
  // so the text is always exactly 24 characters.
  std::snprintf(out, sizeof out, "%s %s %2d %02d:%02d:%02d %04d", kWeekdays[wday], kMonths[mon],
                tm.tm_mday % 100, tm.tm_hour % 100, tm.tm_min % 100, tm.tm_sec % 100,
                (tm.tm_year + 1900) % 10000);
}

void FormatLogStamp(uint32_t time, char (&out)[kLogStampLength + 1]) {
  char date[kDateTextLength + 1];
  FormatDateText(time, date);
  std::memcpy(out, date, kLogStampLength - 1);
  out[kLogStampLength - 1] = ' ';
  out[kLogStampLength] = '\0';
}

LocalDate ToLocalDate(uint32_t time) {
  const std::tm tm = LocalTime(time);
  return LocalDate{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

}  // namespace gravelock::platform
