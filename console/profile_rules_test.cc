// The profile keys and defaults, LogoDisplayTime, the position rules and
// the title.
#include "console/profile_rules.h"

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"

namespace gravelock::console {
namespace {

// Checks how the console's stored settings turn into state and back. Most tests fill a Profile in
// memory, pass it through the reading function with kTaskDefault as the fallback position, and
// compare the result with values worked out by hand. Where a value has to reach the disk, a second
// Profile is loaded from the same path, so that it sees the file and not the first object's
// memory. Limits are tested in pairs, the last accepted value next to the first refused one.
const FramePosition kTaskDefault{40, 30, 600, 400};

// Stores x, y, cx and cy as 16 bytes. It leaves kKeySavePositions alone, so a test that wants the
// position to be used must set that flag itself.
void PutPosition(platform::Profile& profile, const FramePosition& p) {
  int32_t words[4] = {p.x, p.y, p.cx, p.cy};
  uint8_t bytes[16];
  for (int i = 0; i < 4; ++i) {
    // Shifting puts the low byte first whatever the host's byte order: 800 is 0x320 and becomes 20
    // 03 00 00, and -5 becomes FB FF FF FF.
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<uint8_t>(words[i] >> (8 * b));
  }
  profile.WriteData(kAppConsole, kKeyPosition, bytes, sizeof bytes);
}

TEST(ProfileRules, DefaultsOfAnEmptyProfile) {
  platform::Profile profile;
  ConsoleState state;
  ReadConsoleProfile(profile, kTaskDefault, &state);
  EXPECT_EQ(kTaskDefault, state.position);
  EXPECT_EQ(10u, state.graphTime);
  EXPECT_EQ(30u, state.graphDivisions);
  EXPECT_EQ(0u, state.savePositions);
  EXPECT_EQ("", state.serverName);
  EXPECT_EQ("", state.domainName);
  EXPECT_EQ(0u, state.autoGraphOff);
}

TEST(ProfileRules, EveryKeyIsRead) {
  platform::Profile profile;
  const FramePosition saved{-5, 7, 800, 500};
  PutPosition(profile, saved);
  // Numbers take four bytes, low byte first, and flags take one. The 60 divisions are the highest
  // accepted value, as 61 counts as damaged further down.
  const uint8_t time[4] = {15, 0, 0, 0}, div[4] = {60, 0, 0, 0}, on = 1;
  profile.WriteData(kAppConsole, kKeyGraphTime, time, 4);
  profile.WriteData(kAppConsole, kKeyGraphDiv, div, 4);
  profile.WriteData(kAppConsole, kKeySavePositions, &on, 1);
  profile.WriteData(kAppConsole, kKeyAutoGraph, &on, 1);
  // Both names are longer than the state keeps: 20 characters are cut to 17, the two backslashes
  // included, and 19 are cut to 15.
  profile.WriteString(kAppConsole, kKeyServerName, "\\\\SERVER456789012345");
  profile.WriteString(kAppConsole, kKeyDomainName, "DOMAIN7890123456789");
  ConsoleState state;
  ReadConsoleProfile(profile, kTaskDefault, &state);
  EXPECT_EQ(saved, state.position);
  EXPECT_EQ(15u, state.graphTime);
  EXPECT_EQ(60u, state.graphDivisions);
  EXPECT_EQ(1u, state.savePositions);
  EXPECT_EQ(1u, state.autoGraphOff);
  EXPECT_EQ("\\\\SERVER456789012", state.serverName);  // 17 characters
  EXPECT_EQ("DOMAIN789012345", state.domainName);      // 15 characters
}

TEST(ProfileRules, SavePositionsOffIgnoresASavedPosition) {
  platform::Profile profile;
  // The position is well formed, so only the missing flag can explain why the default comes back.
  PutPosition(profile, {100, 100, 700, 500});
  ConsoleState state;
  ReadConsoleProfile(profile, kTaskDefault, &state);
  EXPECT_EQ(kTaskDefault, state.position);
}

TEST(ProfileRules, DamagedValuesCountAsAbsent) {
  struct Case {
    const char* key;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {kKeyGraphTime, {0, 0, 0, 0}},          // 0 minutes
      {kKeyGraphTime, {121, 0, 0, 0}},        // above 120
      {kKeyGraphTime, {5, 0}},                // short
      {kKeyGraphDiv, {61, 0, 0, 0}},          // above 60
      {kKeyGraphDiv, {1, 0, 0, 0, 0}},        // long
      {kKeySavePositions, {1, 1}},            // two bytes
      {kKeyPosition, {1, 2, 3, 4, 5, 6, 7}},  // short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    platform::Profile profile;
    const uint8_t on = 1;
    // Without the flag the default would come back for that reason alone, and the case would say
    // nothing about the seven-byte length.
    if (std::string(c.key) == kKeyPosition)
      profile.WriteData(kAppConsole, kKeySavePositions, &on, 1);
    profile.WriteData(kAppConsole, c.key, c.bytes.data(), c.bytes.size());
    ConsoleState state;
    ReadConsoleProfile(profile, kTaskDefault, &state);
    // All three values are checked in each case, so a damaged value must also leave the other
    // settings at their defaults.
    EXPECT_EQ(10u, state.graphTime);
    EXPECT_EQ(30u, state.graphDivisions);
    EXPECT_EQ(kTaskDefault, state.position);
  }
}

// The conversion skips leading blanks, takes one sign and stops at the first character that is no
// digit. Only the first 11 characters count: "00000001234567" is read as 00000001234, which is
// 1234. A result too large for 32 bits becomes 2147483647.
TEST(ProfileRules, LogoDisplayTimeConversion) {
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {
      {"0", 0},
      {"1500", 1500},
      {"  250ms", 250},
      {"-1", -1},
      {"00000001234567", 1234},
      {"+40", 40},
      {"abc", 0},
      {"", 0},
      {"123456789012345", 2147483647},
      {"\t 7 8", 7},
      {"--5", 0},
      {"99999999999", 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    platform::Profile system;
    system.WriteString(kAppControlPanel, kKeyLogoDisplayTime, c.text);
    EXPECT_EQ(c.value, ReadLogoDisplayTime({&system}));
  }
  // The profiles are searched in the order given and the first that has the key decides. A stored
  // -1 is a value like any other and hides the 900 behind it; with no key anywhere the result is
  // 0.
  platform::Profile empty, user, global;
  global.WriteString(kAppControlPanel, kKeyLogoDisplayTime, "900");
  EXPECT_EQ(900, ReadLogoDisplayTime({&empty, &global}));
  user.WriteString(kAppControlPanel, kKeyLogoDisplayTime, "-1");
  EXPECT_EQ(-1, ReadLogoDisplayTime({&user, &global}));
  EXPECT_EQ(0, ReadLogoDisplayTime({&empty}));
}

TEST(ProfileRules, PositionIsSavedOnlyForANormalFrame) {
  struct Case {
    FramePosition position;
    bool save;
  } cases[] = {
      {{10, 10, 800, 600}, true},      {{-9999, 10, 800, 600}, true},
      {{-10000, 10, 800, 600}, false}, {{kMinimisedX, 0, 100, 30}, false},
      {{0, 0, 1279, 1000}, true},      {{0, 0, 1280, 1000}, false},  // maximised
  };
  // x must lie above -10000 and the width must stay below the 1280 passed in: -9999 and 1279 are
  // saved, -10000 and 1280 are not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position.x);
    EXPECT_EQ(c.save, ShouldSavePosition(c.position, 1280));
  }
}

TEST(ProfileRules, WrittenPositionReadsBackAndAFailedSaveIsReported) {
  platform::TempDir dir;
  platform::Profile profile;
  profile.Load(dir.Join(kProfileName));
  const uint8_t on = 1;
  // The flag has to reach the file together with the position, or the reading from the second
  // profile would ignore the position.
  profile.WriteData(kAppConsole, kKeySavePositions, &on, 1);
  ASSERT_EQ(0u, WritePosition(profile, {-3, 44, 640, 480}));
  platform::Profile again;
  again.Load(dir.Join(kProfileName));
  ConsoleState state;
  ReadConsoleProfile(again, kTaskDefault, &state);
  EXPECT_EQ((FramePosition{-3, 44, 640, 480}), state.position);

  // The directories above this file do not exist, so the save has nowhere to go and must return a
  // code other than 0.
  platform::Profile lost;
  lost.Load(dir.Join("missing/dir/Gravedesk.INI"));
  EXPECT_NE(0u, WritePosition(lost, {1, 1, 1, 1}));
}

TEST(ProfileRules, TitleAndServerName) {
  EXPECT_EQ("Gravelock - \\\\SRV", TitleText("\\\\SRV"));
  EXPECT_EQ("Gravelock - ", TitleText(""));
  EXPECT_EQ("Gravelock - \\\\ABCDEFGHIJKLMNO", TitleText("\\\\ABCDEFGHIJKLMNO"));
  EXPECT_FALSE(ServerNameChanged("\\\\SRV", "\\\\SRV"));
  EXPECT_TRUE(ServerNameChanged("\\\\SRV", "\\\\srv"));
  // The new name is compared as it would be kept, cut to 17 characters, so the extra XYZ is no
  // change. Case does count, as the line above shows.
  EXPECT_FALSE(ServerNameChanged("\\\\ABCDEFGHIJKLMNO", "\\\\ABCDEFGHIJKLMNOXYZ"));

  platform::TempDir dir;
  ConsoleState state;
  state.hini.Load(dir.Join(kProfileName));
  ASSERT_EQ(0u, ApplyServerName(state, "\\\\OTHER"));
  EXPECT_EQ("\\\\OTHER", state.ServerNameCopy());
  // The state already holds the new name; loading the file again shows that it was stored as well.
  platform::Profile again;
  again.Load(dir.Join(kProfileName));
  EXPECT_EQ("\\\\OTHER", again.QueryString(kAppConsole, kKeyServerName, ""));
}

TEST(ProfileRules, PathsFollowXdgConfigHome) {
  platform::ScopedEnv xdg("XDG_CONFIG_HOME", std::string("/tmp/xdg-test"));
  EXPECT_EQ("/tmp/xdg-test/gravelock/Gravedesk.INI", ConsoleProfilePath());
  // The user's file comes before the machine's, which suits ReadLogoDisplayTime, where the earlier
  // profile wins.
  EXPECT_EQ((std::vector<std::string>{"/tmp/xdg-test/gravelock/OS2.INI", "/etc/gravelock/OS2.INI"}),
            SystemProfilePaths());
  // With the variable unset, the path is built from HOME and .config instead.
  platform::ScopedEnv none("XDG_CONFIG_HOME", std::nullopt);
  platform::ScopedEnv home("HOME", std::string("/home/u"));
  EXPECT_EQ("/home/u/.config/gravelock/Gravedesk.INI", ConsoleProfilePath());
}

}  // namespace
}  // namespace gravelock::console

namespace gravelock::console {
namespace {

// A queue name without driver data counts as no choice at all, so both parts come back filled or
// the name stays empty.
TEST(ProfileRules, PrinterChoiceNeedsItsJobProperties) {
  platform::Profile profile;
  profile.WriteString(kAppPrinting, kKeyPrintQueue, "LASERJET4SI");
  EXPECT_EQ("", ReadPrinterChoice(profile).queueName);  // no job properties
  const uint8_t props[3] = {1, 2, 3};
  profile.WriteData(kAppPrinting, kKeyPrintQueueDriver, props, sizeof props);
  const PrinterChoice choice = ReadPrinterChoice(profile);
  EXPECT_EQ("LASERJET4SI", choice.queueName);  // the whole name, as printing takes it
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), choice.driverData);
  EXPECT_TRUE(ReadPrinterChoice(platform::Profile()).driverData.empty());
}

}  // namespace
}  // namespace gravelock::console
