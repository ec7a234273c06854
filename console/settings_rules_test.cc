// What the Config dialogs send and write: the settings reply taken into
// the state and the form, the changed settings in their order with their
// values, the stop at the first refusal, and the profile writes and the
// sampler's wake-up of the graph and workstation dialogs.
#include "console/settings_rules.h"

#include <gtest/gtest.h>

#include <vector>

#include "console/graph_seam.h"
#include "console/ids.h"
#include "console/profile_rules.h"
#include "platform/testing/temp_dir.h"

namespace gravelock::console {
namespace {

using protocol::ManagementMessage;

// Checks the dialog rules by feeding built replies into a ConsoleState and looking at the
// requests, state and profile file that result. Block and Reply build the encoded message that
// TakeSettingsReply decodes. The send callbacks then play the service: they record each request
// and, where a reply matters, overwrite the message's code with it. The graph and workstation
// tests share a fixture that joins a profile in a temporary directory to a sampler that counts its
// wake-ups.
struct Sent {
  uint32_t code;
  uint32_t value;
  bool operator==(const Sent&) const = default;
};

// The service's settings as the tests load them.
protocol::SettingsBlock Block() {
  protocol::SettingsBlock b;
  b.versionWord = (2u << 16) | 0;
  b.failureLimit = 5;
  // Milliseconds, as the service counts them; the form gets 10, the low end of the watch time
  // limits.
  b.watchPeriod = 10000;
  b.forgiveTime = 120;
  b.resetMinutes = 1440;
  b.logValidLogons = 0;
  b.datedLogs = 0;
  // The two inverted words differ on purpose in effect: 0 here loads a checked box, while noAlerts
  // at 1 loads an unchecked one.
  b.noClearOnLogon = 0;
  b.noAlerts = 1;
  std::snprintf(b.logLocation, sizeof b.logLocation, "%s", "/var/log/gravelock/GraveMON.LOG");
  return b;
}

ManagementMessage Reply(const protocol::SettingsBlock& block, uint32_t marker = 307) {
  ManagementMessage m;
  m.code = protocol::CMD_GET_SETTINGS;
  protocol::EncodeSettings(block, &m);
  // Set after EncodeSettings, so the chosen marker stands in value whatever the encoder put there.
  m.value = marker;
  return m;
}

// Passes two replies through the same state and form, so the second has to replace what the first
// left behind.
TEST(SettingsRules, TheReplyFillsTheStateAndTheForm) {
  ConsoleState state;
  SettingsForm form;
  protocol::SettingsBlock block = Block();
  SettingsTexts texts = TakeSettingsReply(Reply(block), state, &form);
  EXPECT_TRUE(texts.markerOk);
  EXPECT_EQ("2.0", texts.version);
  EXPECT_EQ("Log File", texts.logLabel);
  EXPECT_EQ("/var/log/gravelock/GraveMON.LOG", texts.logLocation);
  EXPECT_EQ(5u, state.failureLimit);
  EXPECT_EQ(10u, state.watchTime);
  EXPECT_EQ(120u, state.forgiveTime);
  EXPECT_EQ(1440u, state.resetTime);
  EXPECT_EQ(1u, state.noAlerts);
  // The initialiser follows the form's member order, watch time before failure limit, which is not
  // the order in which OK sends them.
  EXPECT_EQ((SettingsForm{10, 5, 120, 1440, true, false, false}), form);

  // Dated logs, another version, a reply without the marker, a watch
  // period of 30.5 s, and a 255-character location kept whole.
  block.datedLogs = 1;
  block.versionWord = (3u << 16) | 12;
  block.watchPeriod = 30500;
  block.logValidLogons = 1;
  block.noClearOnLogon = 1;
  block.noAlerts = 0;
  // One slash and 254 letters: with its terminator the text needs 256 bytes.
  const std::string longPath = "/" + std::string(254, 'd');
  std::snprintf(block.logLocation, sizeof block.logLocation, "%s", longPath.c_str());
  // 306 is not the marker, yet the checks below expect the settings to be taken all the same.
  texts = TakeSettingsReply(Reply(block, 306), state, &form);
  EXPECT_FALSE(texts.markerOk);
  EXPECT_EQ("3.12", texts.version);
  EXPECT_EQ("Log File Location", texts.logLabel);
  EXPECT_EQ(longPath, texts.logLocation);
  // 30500 / 1000 drops the half second.
  EXPECT_EQ(30u, state.watchTime);
  EXPECT_EQ((SettingsForm{30, 5, 120, 1440, false, true, true}), form);
}

// A loaded dialog, a change to its form, and what OK sends.
struct OkCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*change)(SettingsForm*);
  std::vector<Sent> sent;
};

// Every case starts from the same loaded reply, changes the form and compares the recorded code
// and value pairs, order included.
TEST(SettingsRules, OkSendsOnlyTheChangedSettingsInTheirOrderWithTheirValues) {
  const OkCase cases[] = {
      {"nothing changed", [](SettingsForm*) {}, {}},
      {"watch period 30 goes as 30000", [](SettingsForm* f) { f->watchTime = 30; },
       {{protocol::CMD_SET_WATCH_PERIOD, 30000}}},
      {"unchecking Clear On Valid Logon sends 1", [](SettingsForm* f) { f->clearOnLogon = false; },
       {{protocol::CMD_SET_NO_CLEAR_ON_LOGON, 1}}},
      {"checking Send Alerts sends 0", [](SettingsForm* f) { f->sendAlerts = true; },
       {{protocol::CMD_SET_NO_ALERTS, 0}}},
      {"checking Log Valid Logons sends 1", [](SettingsForm* f) { f->logValidLogons = true; },
       {{protocol::CMD_SET_LOG_VALID_LOGONS, 1}}},
      {"every setting, in the table's order",
       [](SettingsForm* f) {
         *f = SettingsForm{60, 65536, 1, 2, false, true, true};
       },
       {{protocol::CMD_SET_FAILURE_LIMIT, 65536},
        {protocol::CMD_SET_WATCH_PERIOD, 60000},
        {protocol::CMD_SET_FORGIVE_TIME, 1},
        {protocol::CMD_SET_RESET_TIME, 2},
        {protocol::CMD_SET_NO_CLEAR_ON_LOGON, 1},
        {protocol::CMD_SET_NO_ALERTS, 0},
        {protocol::CMD_SET_LOG_VALID_LOGONS, 1}}},
  };
  for (const OkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, because SendChangedSettings stores the new values in it and would hide
    // a later case's change.
    ConsoleState state;
    SettingsForm form;
    (void)TakeSettingsReply(Reply(Block()), state, &form);
    c.change(&form);
    std::vector<Sent> sent;
    const SettingsOutcome outcome =
        SendChangedSettings(state, form, [&](ManagementMessage* m) {
          // Recorded before the code is overwritten, since one message carries both the request
          // and the reply.
          sent.push_back({m->code, m->value});
          m->code = protocol::RSP_EXECUTED;
          return 0u;
        });
    EXPECT_EQ(c.sent, sent);
    EXPECT_FALSE(outcome.failed);
    // The state now holds what was sent: a second OK sends nothing.
    sent.clear();
    (void)SendChangedSettings(state, form, [&](ManagementMessage* m) {
      sent.push_back({m->code, m->value});
      m->code = protocol::RSP_EXECUTED;
      return 0u;
    });
    EXPECT_TRUE(sent.empty());
  }
}

// Changes two settings and lets the first one fail, either through the request's own code or
// through the reply.
TEST(SettingsRules, TheFirstFailureStopsWithItsContextAndCode) {
  struct Case {
    const char* name;
    uint32_t rc;         // the request's code
    uint32_t replyCode;  // the reply's code when rc is 0
    int32_t code;        // shown
  };
  // Where rc is 0 the expected code is the reply's; otherwise it is rc itself, so a failed pipe
  // with rc 3 shows 3.
  const Case cases[] = {
      {"a refusal", 0, protocol::RSP_DENIED, 4097},
      {"an invalid value", 0, protocol::RSP_INVALID, 4098},
      {"not authorised", protocol::RSP_NOT_AUTHORIZED, 0, 4101},
      {"the pipe failed", 3, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleState state;
    SettingsForm form;
    (void)TakeSettingsReply(Reply(Block()), state, &form);
    // Failure Limit is row 0 and Watch Time Period row 1, so a walk that went on after the failure
    // would record a second code.
    form.failureLimit = 7;
    form.watchTime = 30;
    std::vector<uint32_t> codes;
    const SettingsOutcome outcome = SendChangedSettings(state, form, [&](ManagementMessage* m) {
      codes.push_back(m->code);
      // With a nonzero rc the message still holds the command, which must not end up as the shown
      // code.
      if (c.rc == 0) m->code = c.replyCode;
      return c.rc;
    });
    // The failure limit was refused: the watch period was never looked at.
    EXPECT_EQ(std::vector<uint32_t>{protocol::CMD_SET_FAILURE_LIMIT}, codes);
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(3, outcome.context);
    EXPECT_EQ(c.code, outcome.code);
    EXPECT_EQ(7u, state.failureLimit);  // stored before it was sent
    // Still the loaded 10, not the form's 30, as its row was not reached.
    EXPECT_EQ(10u, state.watchTime);
  }
  // Each setting fails under its own context.
  std::vector<int32_t> contexts;
  for (const SettingRow& row : SettingRows()) contexts.push_back(row.context);
  EXPECT_EQ((std::vector<int32_t>{3, 4, 5, 6, 7, 8, 9}), contexts);
}

// The state holds 100000 and 0 while the form shows 65536 and 1. Comparing the form with the
// unlimited copies would send two settings that nobody touched.
TEST(SettingsRules, ACopyBeyondTheSpinLimitsIsNoChange) {
  ConsoleState state;
  SettingsForm form;
  protocol::SettingsBlock block = Block();
  block.failureLimit = 100000;  // the service's /E takes any number
  block.forgiveTime = 0;
  (void)TakeSettingsReply(Reply(block), state, &form);
  EXPECT_EQ(65536u, form.failureLimit);
  EXPECT_EQ(1u, form.forgiveTime);
  int sends = 0;
  (void)SendChangedSettings(state, form, [&](ManagementMessage*) {
    ++sends;
    return 0u;
  });
  EXPECT_EQ(0, sends);
}

// Plays the sampler without a thread: running decides what HasThread answers, and Wake notes the
// command in force at that moment, which shows whether it was set before the wake-up.
class CountingSampler final : public GraphSampler {
 public:
  bool running = false;
  int wakes = 0;
  // Holds 99 until the first Wake replaces it with the command read from the state.
  int32_t commandSeen = 99;
  // Wake reads through this pointer, so SetUp sets it before a test body runs.
  ConsoleState* state = nullptr;
  bool Start(ConsoleState&) override { return true; }
  bool Wake() override {
    ++wakes;
    commandSeen = state->graphCommand.load();
    return true;
  }
  bool HasThread() const override { return running; }
  void Join() override {}
};

// googletest builds a new fixture for each test, so the directory, the state and the wake count do
// not carry over between tests. The state and the sampler point at each other, and both belong to
// the fixture.
struct ProfileFixture : ::testing::Test {
  platform::TempDir dir;
  ConsoleState state;
  CountingSampler sampler;
  void SetUp() override {
    // Load also fixes the path that the later Save() writes to, so it is called although nothing
    // has been written there yet.
    state.hini.Load(dir.Join("Gravedesk.INI"));
    sampler.state = &state;
    state.graphSampler = &sampler;
    // A known command other than GRAPH_COMMAND_SETTINGS_CHANGED, so that a test can tell whether
    // the command was replaced.
    state.graphCommand = GRAPH_COMMAND_STOP;
  }
  std::string File() const { return platform::ReadAll(dir.Join("Gravedesk.INI")); }
};

TEST_F(ProfileFixture, GraphConfigWritesAndWakesOnlyOnAChange) {
  sampler.running = true;
  // 10 and 30 are what a fresh state holds, so this OK changes nothing, and even a running sampler
  // is left asleep.
  EXPECT_FALSE(ApplyGraphConfig(state, 10, 30));
  EXPECT_TRUE(File().empty());
  EXPECT_EQ(0, sampler.wakes);
  EXPECT_EQ(GRAPH_COMMAND_STOP, state.graphCommand.load());

  EXPECT_TRUE(ApplyGraphConfig(state, 5, 30));
  EXPECT_EQ(1, sampler.wakes);
  EXPECT_EQ(GRAPH_COMMAND_SETTINGS_CHANGED, sampler.commandSeen);
  // A second Profile reads the file itself, so the checks see what was saved and not what the
  // first one holds in memory.
  platform::Profile saved;
  saved.Load(dir.Join("Gravedesk.INI"));
  ConsoleState back;
  ReadConsoleProfile(saved, {}, &back);
  EXPECT_EQ(5u, back.graphTime);
  size_t size = 0;
  EXPECT_FALSE(saved.QuerySize(kAppConsole, kKeyGraphDiv, &size));  // unchanged: not written
  ASSERT_TRUE(saved.QuerySize(kAppConsole, kKeyGraphTime, &size));
  EXPECT_EQ(4u, size);

  // No sampler running: the word is set, nothing is woken.
  sampler.running = false;
  state.graphCommand = GRAPH_COMMAND_STOP;
  EXPECT_TRUE(ApplyGraphConfig(state, 5, 60));
  // Still the one wake-up from the earlier change.
  EXPECT_EQ(1, sampler.wakes);
  EXPECT_EQ(GRAPH_COMMAND_SETTINGS_CHANGED, state.graphCommand.load());
  saved.Load(dir.Join("Gravedesk.INI"));
  ReadConsoleProfile(saved, {}, &back);
  EXPECT_EQ(60u, back.graphDivisions);
}

// The cases share one state and one file and build on each other, so their order matters.
TEST_F(ProfileFixture, WorkstationWritesOnlyWhatChanged) {
  struct Case {
    const char* name;
    bool save;
    bool autostart;
    const char* autoGraph;      // the key's line in the file, or null when not written
    const char* savePositions;
  };
  // The second case leaves autoGraphOff at 1, which makes the third a change back to 0. The last
  // changes only SavePositions, yet still expects the AutoGraph line that the third left in the
  // file.
  const Case cases[] = {
      {"nothing changed", false, true, nullptr, nullptr},
      {"autostart unchecked writes 1", false, false, "AutoGraph=hex:01", nullptr},
      {"autostart checked again writes 0", false, true, "AutoGraph=hex:00", nullptr},
      {"save positions on", true, true, "AutoGraph=hex:00", "SavePositions=hex:01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)ApplyWorkstation(state, c.save, c.autostart);
    const std::string file = File();
    if (c.autoGraph == nullptr) {
      // Searches for the bare key name, so a line with any value would fail the check.
      EXPECT_EQ(std::string::npos, file.find("AutoGraph"));
    } else {
      EXPECT_NE(std::string::npos, file.find(c.autoGraph)) << file;
    }
    if (c.savePositions == nullptr) {
      EXPECT_EQ(std::string::npos, file.find("SavePositions"));
    } else {
      EXPECT_NE(std::string::npos, file.find(c.savePositions)) << file;
    }
  }
  EXPECT_EQ(0u, state.autoGraphOff);
  EXPECT_EQ(1u, state.savePositions);
  EXPECT_EQ(0, sampler.wakes);  // the running graph is left as it is
}

}  // namespace
}  // namespace gravelock::console
