// The graph on/off state machine with a scripted sampler.
#include "console/graph_switch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/graph_seam.h"
#include "console/ids.h"

namespace gravelock::console {
namespace {

// Counts calls and answers as told, but posts nothing: the tests play the sampler's part by
// calling GraphStarted, GraphStopped and GraphFailed themselves.
class ScriptedSampler final : public GraphSampler {
 public:
  bool startWorks = true;
  bool wakeWorks = true;
  int starts = 0;
  int wakes = 0;
  bool Start(ConsoleState&) override {
    ++starts;
    return startWorks;
  }
  bool Wake() override {
    ++wakes;
    return wakeWorks;
  }
  // Stays true after the first start, even a refused one, as nothing here ends a thread.
  bool HasThread() const override { return starts > 0; }
  void Join() override {}
};

// Appends every call, so a test can check how often something was shown as well as what was shown
// last.
class RecordingHost final : public GraphSwitchHost {
 public:
  std::vector<std::string> texts;
  std::vector<uint32_t> errors;
  void SetGraphItemText(std::string_view text) override { texts.emplace_back(text); }
  void ShowGraphError(uint32_t code) override { errors.push_back(code); }
  void ShowGraphFailure(std::string_view text) override { failures.emplace_back(text); }
  std::vector<std::string> failures;
};

struct GraphSwitchTest : ::testing::Test {
  ConsoleState state;
  ScriptedSampler sampler;
  RecordingHost host;
  void SetUp() override { state.graphSampler = &sampler; }
};

TEST_F(GraphSwitchTest, AutostartStartsAndKeepsTheResourceTextUntilTheSamplerReports) {
  GraphAutostart(state, host);
  EXPECT_EQ(1, sampler.starts);
  EXPECT_EQ(0u, state.graphIdle);
  // Nothing touches the item text between the start and the sampler's report.
  EXPECT_TRUE(host.texts.empty());
  GraphStarted(state, host);
  EXPECT_EQ(std::vector<std::string>{kEndGraphingText}, host.texts);
  EXPECT_EQ(0u, state.graphIdle);
}

TEST_F(GraphSwitchTest, AutoGraphOffStaysIdle) {
  state.autoGraphOff = 1;
  GraphAutostart(state, host);
  EXPECT_EQ(0, sampler.starts);
  EXPECT_EQ(1u, state.graphIdle);
  EXPECT_EQ(std::vector<std::string>{kBeginGraphingText}, host.texts);
}

TEST_F(GraphSwitchTest, AThreadThatCannotBeCreatedLeavesIdleWithoutAMessage) {
  sampler.startWorks = false;
  GraphAutostart(state, host);
  EXPECT_EQ(1u, state.graphIdle);
  EXPECT_EQ(std::vector<std::string>{kBeginGraphingText}, host.texts);
  // From idle, 265 tries a fresh start, which is refused as well: two starts, still idle, and no
  // error box.
  GraphOnOff(state, host);
  EXPECT_EQ(2, sampler.starts);
  EXPECT_EQ(1u, state.graphIdle);
  EXPECT_TRUE(host.errors.empty());
}

TEST_F(GraphSwitchTest, AFailedStartShowsItsCodeThenGoesIdle) {
  GraphAutostart(state, host);
  GraphStopped(state, host, 3);
  EXPECT_EQ(std::vector<uint32_t>{3}, host.errors);
  // One text only: the start set none, so this one comes from GraphStopped.
  EXPECT_EQ(std::vector<std::string>{kBeginGraphingText}, host.texts);
  EXPECT_EQ(1u, state.graphIdle);
  // A sampler that stops by itself reports 0: no box.
  GraphOnOff(state, host);
  GraphStarted(state, host);
  GraphStopped(state, host, 0);
  EXPECT_EQ(1u, host.errors.size());
}

TEST_F(GraphSwitchTest, StoppingPostsTheStopCommandAndGoesIdleOnlyWhenThePostWorked) {
  GraphAutostart(state, host);
  GraphStarted(state, host);
  // The command word is written before the wake-up is tried, so it holds the stop even though the
  // post fails. The state and the text stay as they were, which lets the next 265 ask again.
  sampler.wakeWorks = false;
  GraphOnOff(state, host);
  EXPECT_EQ(GRAPH_COMMAND_STOP, state.graphCommand.load());
  EXPECT_EQ(0u, state.graphIdle);
  EXPECT_EQ(kEndGraphingText, host.texts.back());
  sampler.wakeWorks = true;
  GraphOnOff(state, host);
  // The failed attempt is counted too.
  EXPECT_EQ(2, sampler.wakes);
  EXPECT_EQ(1u, state.graphIdle);
  EXPECT_EQ(kBeginGraphingText, host.texts.back());
  // Stopping while still starting works the same way.
  GraphOnOff(state, host);
  EXPECT_EQ(0u, state.graphIdle);
  // No GraphStarted came after the last start, yet graphIdle is already 0, so 265 is taken as a
  // stop and not as another start.
  GraphOnOff(state, host);
  EXPECT_EQ(3, sampler.wakes);
  EXPECT_EQ(1u, state.graphIdle);
}

// A graph that fails while running says so once in the window (no box),
// and the line goes when the graph starts again.
TEST_F(GraphSwitchTest, AFailureWhileRunningIsToldInTheWindowUntilTheNextStart) {
  GraphAutostart(state, host);
  GraphStarted(state, host);
  GraphFailed(state, host, 3);
  // The stop that follows a failure carries 0, so it opens no box and leaves the failure line in
  // place.
  GraphStopped(state, host, 0);
  EXPECT_TRUE(host.errors.empty());
  EXPECT_EQ(1u, state.graphIdle);
  ASSERT_EQ(2u, host.failures.size());  // cleared at the start, then the failure
  EXPECT_EQ("Graphing stopped: 3: Unable To Open Pipe", host.failures[1]);
  GraphOnOff(state, host);
  GraphStarted(state, host);
  EXPECT_EQ("", host.failures.back());
}

TEST(GraphFailureText, TheCataloguesLineWithoutItsBlanks) {
  // Only the prefix is added here; the code number is part of the catalogue's own line.
  EXPECT_EQ("Graphing stopped: 109: Unexpected Problem", GraphFailureText(109));
  EXPECT_EQ("Graphing stopped: 3: Unable To Open Pipe", GraphFailureText(3));
}

TEST(UnavailableSamplerTest, ReportsEveryStartAsAFailedStart) {
  ConsoleState state;
  std::vector<std::pair<int, uint32_t>> posted;
  // Collects the posts without delivering them, so the test can look at the state between the
  // report being posted and being handled.
  state.client.Connect([&](int message, uint32_t param) { posted.emplace_back(message, param); },
                       nullptr);
  UnavailableSampler sampler;
  state.graphSampler = &sampler;
  RecordingHost host;
  GraphAutostart(state, host);
  ASSERT_EQ(1u, posted.size());
  EXPECT_EQ(WMU_GRAPH_STOPPED, posted[0].first);
  EXPECT_EQ(UnavailableSampler::kCode, posted[0].second);
  // The post worked, so the start counted as good. Only handling the report returns the state to
  // idle.
  EXPECT_EQ(0u, state.graphIdle);
  GraphStopped(state, host, posted[0].second);
  EXPECT_EQ(1u, state.graphIdle);
}

}  // namespace
}  // namespace gravelock::console
