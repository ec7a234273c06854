// The service's command line.
#include "service/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gravelock::service {
namespace {

// Checks ParseOptions through one helper, which puts a program name in argv[0], because reading
// starts at argv[1], and clears the settings before the call. A test can therefore reuse one
// settings object for several command lines without values carrying over. The tests cover the
// defaults, the rules for numbers, the switches and log location, and the two refusals.
OptionsResult Parse(std::vector<std::string> args, ServiceSettings* s) {
  std::vector<const char*> argv{"gravemon"};
  // argv only borrows the strings that args owns, so its pointers must not be used after Parse
  // returns. No null pointer ends the array; argc alone bounds it.
  for (const std::string& a : args) argv.push_back(a.c_str());
  *s = ServiceSettings{};
  return ParseOptions(static_cast<int>(argv.size()), argv.data(), s);
}

TEST(Options, NoArgumentsGiveTheDefaults) {
  ServiceSettings s;
  ASSERT_EQ(Parse({}, &s), OptionsResult::kOk);
  EXPECT_EQ(s.failureLimit, 5u);
  EXPECT_EQ(s.watchPeriod, 30000u);
  EXPECT_EQ(s.forgiveTime, 120u);
  EXPECT_EQ(s.resetTime, 86400u);
  EXPECT_EQ(s.fastPeriod, 5000u);
  EXPECT_STREQ(s.logLocation, "GraveMON.LOG");
  // A single switch left at 1 makes the sum nonzero.
  EXPECT_EQ(s.datedLogs + s.noClearOnLogon + s.logValidLogons + s.noAlerts + s.noRemoteTermination +
                s.noRemoteCommands + s.noRemoteCommunication,
            0u);
}

TEST(Options, ValueRules) {
  struct Case {
    std::vector<std::string> args;
    uint32_t limit, watch, forgive, reset;
  };
  // Expected values are in stored units: /W seconds become milliseconds, /R minutes become
  // seconds, /F stays in minutes. /W is held to 10..60 before scaling, so /W=0 gives 10000, not
  // the default 30000, and /W=-5 reads as 4294967291 and gives 60000. /R=4294967295 times 60 does
  // not fit 32 bits, so the largest value is expected.
  const Case cases[] = {
      {{"/E=3"}, 3, 30000, 120, 86400},
      {{"-e=3"}, 3, 30000, 120, 86400},
      {{"xE=3"}, 3, 30000, 120, 86400},
      {{"/E"}, 5, 30000, 120, 86400},               // no "=": ignored
      {{"/E=0"}, 5, 30000, 120, 86400},             // 0 means the default
      {{"/E=abc"}, 5, 30000, 120, 86400},           // not a number reads as 0
      {{"/E=  +7x"}, 7, 30000, 120, 86400},         // blanks, sign, digits up to a non-digit
      {{"/E=-1"}, 0xFFFFFFFFu, 30000, 120, 86400},  // stored unsigned
      {{"/E=99999999999"}, 0xFFFFFFFFu, 30000, 120, 86400},
      {{"/E=3", "/E=4"}, 4, 30000, 120, 86400},  // later overrides
      {{"/W=5"}, 5, 10000, 120, 86400},
      {{"/W=300"}, 5, 60000, 120, 86400},
      {{"/W=0"}, 5, 10000, 120, 86400},
      {{"/W=-5"}, 5, 60000, 120, 86400},  // unsigned, so far above 60
      {{"/W= +15x"}, 5, 15000, 120, 86400},
      {{"/W=4294967295"}, 5, 60000, 120, 86400},
      {{"/w=20"}, 5, 20000, 120, 86400},
      {{"/F=0"}, 5, 30000, 120, 86400},
      {{"/F=7"}, 5, 30000, 7, 86400},
      {{"/R=60"}, 5, 30000, 120, 3600},
      {{"/R=0"}, 5, 30000, 120, 86400},
      {{"/R=4294967295"}, 5, 30000, 120, 0xFFFFFFFFu},  // never wraps to a short time
      {{"/Z=9", "x", ""}, 5, 30000, 120, 86400},        // unknown and short arguments ignored
  };
  for (const Case& c : cases) {
    // Only the first argument labels a failure, so the two-argument /E=3 row shows the same label
    // as the first row.
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    ServiceSettings s;
    ASSERT_EQ(Parse(c.args, &s), OptionsResult::kOk);
    EXPECT_EQ(s.failureLimit, c.limit);
    EXPECT_EQ(s.watchPeriod, c.watch);
    EXPECT_EQ(s.forgiveTime, c.forgive);
    EXPECT_EQ(s.resetTime, c.reset);
  }
}

TEST(Options, SwitchesAndLocation) {
  ServiceSettings s;
  ASSERT_EQ(Parse({"/m", "-N", "/v", "/Q", "/i", "/S", "/h", "/L= /var/log/gv"}, &s),
            OptionsResult::kOk);
  EXPECT_EQ(s.datedLogs, 1u);
  EXPECT_EQ(s.noClearOnLogon, 1u);
  EXPECT_EQ(s.logValidLogons, 1u);
  EXPECT_EQ(s.noAlerts, 1u);
  EXPECT_EQ(s.noRemoteTermination, 1u);
  EXPECT_EQ(s.noRemoteCommands, 1u);
  EXPECT_EQ(s.noRemoteCommunication, 1u);
  EXPECT_STREQ(s.logLocation, "/var/log/gv");  // one leading blank skipped
  ASSERT_EQ(Parse({"/L=  two"}, &s), OptionsResult::kOk);
  EXPECT_STREQ(s.logLocation, " two");  // only one
  ASSERT_EQ(Parse({"/L=a=b"}, &s), OptionsResult::kOk);
  EXPECT_STREQ(s.logLocation, "a=b");  // text after the first "="
}

TEST(Options, DatedWithoutLocationIsRefused) {
  ServiceSettings s;
  EXPECT_EQ(Parse({"/M"}, &s), OptionsResult::kDatedWithoutLocation);
  // An empty location counts as none, and the default log name does not satisfy /M either.
  EXPECT_EQ(Parse({"/M", "/L="}, &s), OptionsResult::kDatedWithoutLocation);
  EXPECT_EQ(Parse({"/M", "/L=/tmp"}, &s), OptionsResult::kOk);
}

TEST(Options, ArgumentLongerThan255IsRefusedNotCut) {
  ServiceSettings s;
  // 3 + 252 = 255 characters, the longest accepted; adding "b" makes 256.
  const std::string longest = "/L=" + std::string(252, 'a');
  ASSERT_EQ(Parse({longest}, &s), OptionsResult::kOk);
  EXPECT_EQ(std::string(s.logLocation), std::string(252, 'a'));
  EXPECT_EQ(Parse({longest + "b"}, &s), OptionsResult::kArgumentTooLong);
  // The valid /E=3 before it does not prevent the refusal, and the length counts even where an
  // argument without "=" would otherwise be ignored.
  EXPECT_EQ(Parse({"/E=3", "/" + std::string(300, 'E')}, &s), OptionsResult::kArgumentTooLong);
}

}  // namespace
}  // namespace gravelock::service
