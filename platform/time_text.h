// English date and time texts that never depend on the locale.
// Local time follows TZ (localtime_r); weekday and month names are fixed.
//
// The local zone is loaded once and looked at again only when TZ's text
// changes or kZoneRecheckMs have passed: without TZ, loading it stats
// /etc/localtime, which would cost more than the rest of a log line. A
// change of /etc/localtime therefore shows within kZoneRecheckMs.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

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

constexpr int kIsoTimeLength = 25;  // "2025-03-05T10:07:02+01:00"

// Writes the local time as ISO 8601 with its offset from UTC, and a NUL.
void FormatIsoLocalTime(uint32_t time, char (&out)[kIsoTimeLength + 1]);

constexpr int64_t kZoneRecheckMs = 30000;

// Decides when the zone is loaded again (tzset). The functions are passed
// in so tests drive the clock and see the loads; the process-wide one uses
// the monotonic clock, tzset and getenv("TZ"). Thread-safe.
class ZoneWatch {
 public:
  using NowMs = int64_t (*)();
  using Load = void (*)();
  using ZoneText = const char* (*)();  // TZ, or null when unset
  ZoneWatch(NowMs now, Load load, ZoneText zoneText) : now_(now), load_(load), zone_(zoneText) {}

  // Loads the zone on the first call, when TZ's text differs from the
  // last load's, and when kZoneRecheckMs have passed since the last load.
  // Returns the number of loads so far: a text made under the same number
  // was made in the same zone.
  uint64_t Refresh();

 private:
  const NowMs now_;
  const Load load_;
  const ZoneText zone_;
  std::mutex mu_;
  bool loaded_ = false;     // guarded by mu_
  bool zoneSet_ = false;    // guarded by mu_: TZ was set at the last load
  std::string zoneText_;    // guarded by mu_
  int64_t loadedAtMs_ = 0;  // guarded by mu_
  uint64_t loads_ = 0;      // guarded by mu_
};

}  // namespace gravelock::platform
