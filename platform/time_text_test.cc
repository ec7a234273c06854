// English date texts and log stamps under several time zones and a German
// locale.
#include "platform/time_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <ctime>
#include <string>

#include "platform/testing/temp_dir.h"

namespace gravelock::platform {
namespace {

// The buffer holds one byte more than the text for the closing NUL. The conversion to std::string
// stops at that NUL, so one written too early or too late shows as a wrong size in the tests.
std::string DateText(uint32_t t) {
  char out[kDateTextLength + 1];
  FormatDateText(t, out);
  return out;
}

std::string LogStamp(uint32_t t) {
  char out[kLogStampLength + 1];
  FormatLogStamp(t, out);
  return out;
}

// The process-wide zone state outlives a test. TearDown runs after the test body has returned and
// its ScopedEnv objects have put TZ back, so this tzset loads the zone the process started with
// and not the last one tried.
class TimeTextTest : public testing::Test {
 protected:
  void TearDown() override { tzset(); }
};

TEST_F(TimeTextTest, DateTextInSeveralZones) {
  struct Case {
    const char* tz;
    uint32_t time;
    const char* text;
  };
  // 1741165622 is 09:07:02 UTC: five hours back gives 04:07:02, five and a half ahead 14:37:02. At
  // the spring change one more second moves the text from 01:59:59 to 03:00:00. The largest 32-bit
  // time must come out as 2106, which fails if it is ever taken as signed.
  const Case cases[] = {
      {"UTC", 1741165622, "Wed Mar  5 09:07:02 2025"},
      {"America/New_York", 1741165622, "Wed Mar  5 04:07:02 2025"},
      {"Asia/Kolkata", 1741165622, "Wed Mar  5 14:37:02 2025"},
      {"Europe/Zurich", 1741165622, "Wed Mar  5 10:07:02 2025"},
      // The zone moves the day back across midnight.
      {"America/New_York", 1741140000, "Tue Mar  4 21:00:00 2025"},
      // Either side of the spring and autumn changes in Zurich.
      {"Europe/Zurich", 1743296399, "Sun Mar 30 01:59:59 2025"},
      {"Europe/Zurich", 1743296400, "Sun Mar 30 03:00:00 2025"},
      {"Europe/Zurich", 1761440400, "Sun Oct 26 02:00:00 2025"},
      {"UTC", 0, "Thu Jan  1 00:00:00 1970"},
      {"America/New_York", 0, "Wed Dec 31 19:00:00 1969"},
      {"UTC", 4294967295u, "Sun Feb  7 06:28:15 2106"},
      {"UTC", 1735689599, "Tue Dec 31 23:59:59 2024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tz << " " << c.time);
    // No tzset is needed here: the formatter compares TZ's text with that of the last load and
    // loads the zone again when it differs.
    ScopedEnv tz("TZ", c.tz);
    const std::string text = DateText(c.time);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.size(), static_cast<size_t>(kDateTextLength));
  }
}

TEST_F(TimeTextTest, LogStampDropsTheYearAndEndsInABlank) {
  struct Case {
    const char* tz;
    uint32_t time;
    const char* stamp;
  };
  // The stamp is the first 19 characters of the date text plus one blank, which makes 20.
  const Case cases[] = {
      {"UTC", 1741165622, "Wed Mar  5 09:07:02 "},
      {"America/New_York", 1741165622, "Wed Mar  5 04:07:02 "},
      {"Asia/Kolkata", 1741165622, "Wed Mar  5 14:37:02 "},
      {"Europe/Zurich", 1743296400, "Sun Mar 30 03:00:00 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedEnv tz("TZ", c.tz);
    const std::string stamp = LogStamp(c.time);
    EXPECT_EQ(stamp, c.stamp);
    EXPECT_EQ(stamp.size(), static_cast<size_t>(kLogStampLength));
  }
}

TEST_F(TimeTextTest, DayBelowTenHasLeadingBlank) {
  ScopedEnv tz("TZ", "UTC");
  // 7 March 2025 12:00:00 UTC.
  const std::string stamp = LogStamp(1741348800);
  // Position 7 is the blank between month and day, and 8 and 9 hold the day, so a padded 7 gives
  // two blanks before the digit.
  EXPECT_EQ(stamp.substr(7, 3), "  7");
  EXPECT_EQ(stamp, "Fri Mar  7 12:00:00 ");
  // 17 March: two digits, no blank.
  EXPECT_EQ(LogStamp(1741348800 + 10 * 86400).substr(7, 3), " 17");
}

TEST_F(TimeTextTest, EnglishUnderGermanLocale) {
  ScopedEnv tz("TZ", "UTC");
  ScopedEnv all("LC_ALL", "de_DE.UTF-8");
  const char* set = std::setlocale(LC_ALL, "de_DE.UTF-8");
  // Stops the test here when the locale is missing. A failed setlocale changes nothing, so there
  // is nothing to put back.
  ASSERT_NE(set, nullptr) << "the de_DE.UTF-8 locale is not installed; generate it with "
                             "localedef -i de_DE -f UTF-8 de_DE.UTF-8";
  // Make sure the locale really is German: strftime must now say "Mär"/"Mi".
  std::tm tm{};
  // tm counts years from 1900, months from 0 and weekdays from Sunday, so 125, 2 and 3 mean a
  // Wednesday in March 2025.
  tm.tm_year = 125;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_wday = 3;
  char german[32];
  std::strftime(german, sizeof german, "%a %b", &tm);
  const std::string date = DateText(1741165622);
  const std::string stamp = LogStamp(1741165622);
  // Both texts were made while the German locale was active. It is put back before the
  // comparisons, since it applies to the whole process and would reach later tests.
  std::setlocale(LC_ALL, "C");
  // Without this check the test would also pass under a locale that uses the English names, and
  // prove nothing.
  EXPECT_NE(std::string(german), "Wed Mar");
  EXPECT_EQ(date, "Wed Mar  5 09:07:02 2025");
  EXPECT_EQ(stamp, "Wed Mar  5 09:07:02 ");
}

TEST_F(TimeTextTest, LocalDateFollowsZone) {
  struct Case {
    const char* tz;
    uint32_t time;
    LocalDate date;
  };
  // 1741140000 is 02:00 UTC on 5 March, still the evening of the 4th in New York. 1735689599 is
  // the last second of 2024 in UTC, so in Kolkata day, month and year all move on.
  const Case cases[] = {
      {"UTC", 1741140000, {2025, 3, 5}},
      {"America/New_York", 1741140000, {2025, 3, 4}},
      {"Asia/Kolkata", 1735689599, {2025, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedEnv tz("TZ", c.tz);
    const LocalDate d = ToLocalDate(c.time);
    EXPECT_EQ(d.year, c.date.year);
    EXPECT_EQ(d.month, c.date.month);
    EXPECT_EQ(d.day, c.date.day);
  }
}

TEST_F(TimeTextTest, IsoLocalTimeCarriesTheZonesOffset) {
  struct Case {
    const char* tz;
    uint32_t time;
    const char* text;
  };
  // The offset's sign is written apart from its size: -18000 seconds become 300 minutes, so
  // "-05:00", and 19800 become 330, so "+05:30". Zurich shows both its winter and its summer
  // offset.
  const Case cases[] = {
      {"UTC", 0, "1970-01-01T00:00:00+00:00"},
      {"UTC", 4294967295u, "2106-02-07T06:28:15+00:00"},
      {"Europe/Zurich", 1741165622, "2025-03-05T10:07:02+01:00"},
      {"Europe/Zurich", 1743296400, "2025-03-30T03:00:00+02:00"},
      {"America/New_York", 1741140000, "2025-03-04T21:00:00-05:00"},
      {"Asia/Kolkata", 1741165622, "2025-03-05T14:37:02+05:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tz << " " << c.time);
    ScopedEnv tz("TZ", c.tz);
    char out[kIsoTimeLength + 1];
    FormatIsoLocalTime(c.time, out);
    EXPECT_EQ(std::string(out), c.text);
  }
}

// A fake monotonic clock, zone variable and load counter for ZoneWatch.
int64_t g_nowMs = 0;
// ZoneWatch takes plain function pointers, which cannot carry state, so the fakes work on globals
// that the test sets before it builds the watch.
int g_loads = 0;
const char* g_zone = nullptr;
int64_t FakeNow() { return g_nowMs; }
void FakeLoad() { ++g_loads; }
const char* FakeZone() { return g_zone; }

TEST(ZoneWatch, LoadsTheZoneOnceThenOnlyOnAChangeOfTzOrAfterTheRecheckTime) {
  g_nowMs = 5000;
  g_loads = 0;
  g_zone = nullptr;
  ZoneWatch watch(FakeNow, FakeLoad, FakeZone);
  std::string zurich = "Europe/Zurich";
  struct Step {
    int64_t advanceMs;
    const char* zone;
    int calls;
    int loadsAfter;
  };
  const Step steps[] = {
      {0, nullptr, 1000, 1},                 // first use loads, the rest do not
      {kZoneRecheckMs - 1, nullptr, 10, 1},  // not yet time to look again
      {1, nullptr, 10, 2},                   // a changed /etc/localtime shows now
      {10, "UTC", 1, 3},                     // TZ set: at once
      {10, "UTC", 100, 3},
      {10, zurich.c_str(), 1, 4},  // TZ changed: at once
      {10, nullptr, 1, 5},         // TZ removed: at once
      {-1000, nullptr, 1, 6},      // a clock that went back looks again
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message()
                 << "advance " << s.advanceMs << " zone " << (s.zone ? s.zone : "(unset)"));
    g_nowMs += s.advanceMs;
    g_zone = s.zone;
    uint64_t said = 0;
    for (int i = 0; i < s.calls; ++i) said = watch.Refresh();
    EXPECT_EQ(g_loads, s.loadsAfter);
    EXPECT_EQ(said, static_cast<uint64_t>(s.loadsAfter));  // the loads so far
  }
  // The same text in another buffer is the same zone.
  std::string utc = "UTC";
  g_zone = utc.c_str();
  watch.Refresh();
  const int loads = g_loads;
  std::string utcAgain = "UTC";
  g_zone = utcAgain.c_str();
  watch.Refresh();
  EXPECT_EQ(g_loads, loads);
}

TEST_F(TimeTextTest, AChangedTzTakesEffectAtTheNextText) {
  ScopedEnv tz("TZ", "UTC");
  // The same second twice, then another: the text is kept only for its own
  // second, and (below) only in its own zone.
  EXPECT_EQ(DateText(1741165622), "Wed Mar  5 09:07:02 2025");
  EXPECT_EQ(DateText(1741165622), "Wed Mar  5 09:07:02 2025");
  EXPECT_EQ(DateText(1741165623), "Wed Mar  5 09:07:03 2025");
  EXPECT_EQ(DateText(1741165622), "Wed Mar  5 09:07:02 2025");
  setenv("TZ", "Asia/Kolkata", 1);
  EXPECT_EQ(DateText(1741165622), "Wed Mar  5 14:37:02 2025");
  setenv("TZ", "UTC", 1);
  EXPECT_EQ(DateText(1741165622), "Wed Mar  5 09:07:02 2025");
}

}  // namespace
}  // namespace gravelock::platform
