// English date and time texts that never depend on the locale.
// Local time follows TZ (localtime_r); weekday and month names are fixed.
#pragma once

#include <cstdint>

namespace gravelock::platform {

constexpr int kDateTextLength = 24;  // "Wed Mar  5 09:07:02 2025"
constexpr int kLogStampLength = 20;  // "Wed Mar  5 09:07:02 "

// Writes the 24-character date text and a terminating NUL.
void FormatDateText(uint32_t time, char (&out)[kDateTextLength + 1]);

// Writes the 20-character log stamp (date text without the year, ending in
// a blank) and a terminating NUL.
void FormatLogStamp(uint32_t time, char (&out)[kLogStampLength + 1]);

struct LocalDate {
  int year;   // four digits
  int month;  // 1..12
  int day;    // 1..31
};
LocalDate ToLocalDate(uint32_t time);

}  // namespace gravelock::platform
